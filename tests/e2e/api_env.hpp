#pragma once
// One built nvserver for the black-box API tests of this binary, on the shared FerretDB
// and a mosquitto of its own, with a known administrator password and token key.
#include "nvserver.hpp"
#include "servers.hpp"
#include "webclient.hpp"

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace nv::testsupport {

inline constexpr const char* kAdminPassword = "Adm1n-e2e-pw";
inline constexpr const char* kTokenKey = "e2e-token-key";

class ApiServer {
public:
    // `env` is added to the server's environment at every start (e.g. "TZ=Europe/Berlin").
    explicit ApiServer(std::vector<std::string> env = {});
    NvServer& Server() { return *server_; }
    int Https() const { return server_->Ports().listen; }
    Mosquitto& Broker() { return mq_; }
    // Stops and starts the server on the same folder and database.
    void Restart();

    HttpReply Get(const std::string& target, const std::string& token = "",
                  const HttpCall::HeaderList& headers = {});
    HttpReply Post(const std::string& target, const std::string& body, const std::string& token = "",
                   const std::string& contentType = "application/json");
    // Logs in and returns the token; throws when the login fails.
    std::string Login(const std::string& alias, const std::string& password);

private:
    void startAndWait();
    std::vector<std::string> env_;
    Mosquitto mq_;
    std::unique_ptr<NvServer> server_;
};

ApiServer& Api();

boost::json::value ParseJson(const std::string& body);

// Runs tests/e2e/<script> with Debian's python3 (which has pymongo) and reads the JSON it prints.
boost::json::value RunPeek(const std::string& script, const std::vector<std::string>& args);

// An HS256 token over `claims` signed with `key`, built by hand, so tests can make
// tokens the server must refuse.
std::string SignToken(const std::string& claimsJson, const std::string& key);

}  // namespace nv::testsupport
