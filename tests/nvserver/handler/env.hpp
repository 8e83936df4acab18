#pragma once
// An install root of its own (NV_ROOT) and stub commands (NV_CMD_DIR) for the
// handlers under test, which are called with a Context and no server.
#include "common/websrv/context.hpp"
#include "process.hpp"

#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace nv::nvserver::handler::testing {

class HandlerEnv {
public:
    HandlerEnv() {
        std::filesystem::create_directories(root_.Path() + "/etc");
        std::filesystem::create_directories(root_.Path() + "/home/nvserver/firmware");
        ::setenv("NV_ROOT", root_.Path().c_str(), 1);
        ::setenv("NV_CMD_DIR", stubs_.Path().c_str(), 1);
        Stub("service", "exit 0");
    }
    ~HandlerEnv() {
        ::unsetenv("NV_ROOT");
        ::unsetenv("NV_CMD_DIR");
    }
    std::string Path(const std::string& rel) const { return root_.Path() + rel; }
    // A stub command that logs its arguments, then runs `body`.
    void Stub(const std::string& name, const std::string& body) {
        const std::string path = stubs_.Path() + "/" + name;
        testsupport::WriteFile(path, "#!/bin/sh\necho \"" + name + " $*\" >> \"" + CommandLog() + "\"\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
    std::string CommandLog() const { return stubs_.Path() + "/commands.log"; }
    std::string Commands() const {
        return std::filesystem::exists(CommandLog()) ? testsupport::ReadFile(CommandLog()) : "";
    }

private:
    testsupport::TempDir root_, stubs_;
};

// Runs the handler on a request and returns the reply.
template <class Handler>
common::websrv::Reply Call(Handler handler, std::string body, std::string contentType = "application/json") {
    common::websrv::Request req;
    req.Method = "POST";
    req.Header.emplace("Content-Type", std::move(contentType));
    req.Body = std::move(body);
    common::websrv::Context c(std::move(req));
    handler(c);
    return std::move(c.Rep());
}

inline boost::json::value Json(const common::websrv::Reply& rep) { return boost::json::parse(rep.Body); }

}  // namespace nv::nvserver::handler::testing
