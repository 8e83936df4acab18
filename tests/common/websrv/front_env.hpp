/*
 * Sets up and starts the web front on the first call of Front(), then hands tests its ports,
 * folder and captured log lines. The constructor's order matters: folders, certificate,
 * configuration and web files come first, then NV_ROOT, then the log sinks and token parser, and
 * only then the Init calls that use them. It returns once the HTTPS port answers. Tests in the
 * binary share this one instance, so a file or route added by one stays visible to those after it.
 */
#pragma once
// The web front of this test binary: started once, in-process, on a runtime folder
// of its own (NV_ROOT) with free ports, a self-signed certificate, web files and a
// token parser for tests. Log lines of "common/websrv" and "wsocket" are kept.
#include "common/utils/logger.hpp"
#include "common/websrv/websrv.hpp"
#include "common/websrv/wsocket/wsocket.hpp"
#include "process.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace nv::testsupport {

// Test tokens: "exp:<unix seconds>" is valid until then; anything else is malformed.
inline Result<std::int64_t> ParseTestToken(const std::string& token) {
    if (!token.starts_with("exp:")) return Fail("token is malformed");
    const std::int64_t exp = std::stoll(token.substr(4));
    // A token is already expired in its own second: exp:100 is accepted at 99 and refused at 100.
    if (exp <= std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count())
        return Fail("token is expired");
    return exp;
}

// Makes a token for ParseTestToken; a zero or negative lifetime gives one already expired. The
// clock is cut to whole seconds, so a token for 1 s made at 100.9 ends at 101, after a tenth of a
// second.
inline std::string TokenFor(std::chrono::seconds lifetime) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return "exp:" + std::to_string((now + lifetime).count());
}

// Members are built in the order written and before the constructor body, so the folder, the ports
// and the log sink are ready when it starts.
struct FrontEnv {
    TempDir root;
    int https = FreePort(), http = FreePort(), firmware = FreePort();
    // Keeps the newest 2000 lines and drops older ones. It is shared because the loggers hold the
    // sink too.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> logs = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);

    std::string Path(const std::string& rel) const { return root.Path() + rel; }
    // Joins the kept lines without a separator, since each formatted line ends with its own line
    // break.
    std::string Logs() const {
        std::string out;
        for (const auto& line : logs->last_formatted()) out += line;
        return out;
    }

    FrontEnv() {
        namespace fs = std::filesystem;
        // Absolute paths of an installed system, placed beneath the temporary root; Path simply
        // joins the two, so its argument starts with a slash.
        const std::string web = Path("/usr/local/norvale/web"), ssl = Path("/usr/local/norvale/ssl");
        for (const auto& dir : {web + "/static/sub", ssl, Path("/home/nvserver/firmware/v2"), Path("/etc")})
            fs::create_directories(dir);
        // The -nodes option leaves the key unencrypted, so nothing asks for a passphrase. The
        // configuration below names no certificate, so these files have to carry the default
        // names.
        Process gen({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                     "/CN=localhost", "-keyout", ssl + "/server.key", "-out", ssl + "/server.crt"});
        if (gen.Wait() != 0) throw std::runtime_error("openssl could not make a certificate");
        WriteFile(Path("/etc/nvserver.conf"), "{\"listen-port\":" + std::to_string(https) + ",\"http-port\":" +
                                                  std::to_string(http) + ",\"firmware-port\":" +
                                                  std::to_string(firmware) + "}");
        WriteFile(web + "/index.html", "<p>desktop</p>");
        WriteFile(web + "/index1.html", "<p>mobile</p>");
        // This file and the secret.txt further down lie beside served content, not in it. Their
        // text contains the word the traversal tests search for, so keep it there.
        WriteFile(web + "/secret.txt", "web secret");
        WriteFile(web + "/favicon.png", "png");
        WriteFile(web + "/static/app.css", "body { color: #123456; }");
        WriteFile(web + "/static/sub/a&b.js", "let x = 1;");
        WriteFile(Path("/home/nvserver/logo.png"), "logo");
        WriteFile(Path("/home/nvserver/secret.txt"), "home secret");
        WriteFile(Path("/home/nvserver/firmware/fw.bin"), std::string(100000, 'F'));
        WriteFile(Path("/home/nvserver/firmware/v2/fw2.bin"), "v2");
        ::setenv("NV_ROOT", root.Path().c_str(), 1);

        // Level and message without a time, as in "info: text", so that tests can compare lines.
        logs->set_pattern("%l: %v");
        // The sink is added before the servers start, as spdlog does not guard a logger's sink
        // list against use by other threads.
        for (const char* name : {"common/websrv", "wsocket"}) common::utils::NewLogger(name)->sinks().push_back(logs);
        common::websrv::wsocket::SetTokenParser(ParseTestToken);
        common::websrv::wsocket::Init();
        common::websrv::Init();
        common::websrv::Handle("GET", "/socket", common::websrv::wsocket::RequestSocket, common::websrv::kApiBody,
                               common::websrv::RouteClass::Inline);
        // Tests connect right after Front() returns, so the constructor holds them back until the
        // port accepts, for at most 5 seconds.
        if (!WaitForPort(https, 5000)) throw std::runtime_error("the front did not start");
    }
};

// The servers run until the test binary ends; the folder goes at its exit.
inline FrontEnv& Front() {
    // Built at the first call and, as the function is inline, one object for every source file
    // that includes this header. If the constructor throws, the next call runs it again.
    static FrontEnv env;
    return env;
}

}  // namespace nv::testsupport
