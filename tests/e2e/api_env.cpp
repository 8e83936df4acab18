/*
 * Starts a real server for the API tests and talks to it over HTTPS. Construction writes the
 * configuration, starts the process and returns only once a logged-in request succeeds, so callers
 * never have to wait themselves; a restart goes through the same wait. Login is built on Post, and
 * the start-up wait in turn uses Login and Get. Beside the server stand helpers that sign tokens
 * by hand and run Python scripts for their JSON output.
 */
#include "api_env.hpp"

#include "timescale.hpp"

#include <openssl/hmac.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace nv::testsupport {
namespace {

// Collects bytes in `val` and emits a character for every six bits, with `bits` counting those not
// yet emitted. "Hi" gives 18, 6 and a remainder of 1001, which is filled up to 100100 = 36: "SGk".
std::string base64url(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned val = 0;
    int bits = 0;
    for (unsigned char c : in) {
        // Old bits are never cleared: they shift out of the top of the unsigned value, and the
        // mask of 63 hides the rest.
        val = (val << 8) | c;
        bits += 8;
        while (bits >= 6) out.push_back(kAlphabet[(val >> (bits -= 6)) & 63]);
    }
    if (bits > 0) out.push_back(kAlphabet[(val << (6 - bits)) & 63]);
    return out;
}

}  // namespace

std::string SignToken(const std::string& claimsJson, const std::string& key) {
    const std::string input = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claimsJson);
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    return input + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

boost::json::value ParseJson(const std::string& body) { return boost::json::parse(body); }

boost::json::value RunPeek(const std::string& script, const std::vector<std::string>& args) {
    TempDir dir;
    const std::string out = dir.Path() + "/out.json";
    const char* source = std::getenv("NV_SOURCE_DIR");
    // Checked before use, since building a std::string from a null pointer is undefined.
    if (!source) throw std::runtime_error("NV_SOURCE_DIR is not set");
    std::vector<std::string> argv{"/usr/bin/python3", std::string(source) + "/tests/e2e/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    Process py(argv, out);
    // A failing script's captured output becomes the exception text, so its error shows in the
    // test report.
    if (py.Wait() != 0) throw std::runtime_error(script + " " + (args.empty() ? "" : args[0]) + ": " + ReadFile(out));
    return ParseJson(ReadFile(out));
}

ApiServer::ApiServer(std::vector<std::string> env) : env_(std::move(env)) {
    // `mq_` is declared before `server_`, so the broker exists when its port is read here and is
    // destroyed after the server.
    server_ = std::make_unique<NvServer>(SharedFerretDb().Port(), mq_.Port());
    server_->WriteConfig(std::string(R"("admin-password":")") + kAdminPassword + R"(","token-key":")" + kTokenKey + "\"");
    startAndWait();
}

void ApiServer::startAndWait() {
    server_->Start(env_);
    if (!server_->WaitForLog("nvserver started", std::chrono::seconds(30)) || !WaitForPort(Https(), 10000))
        throw std::runtime_error("nvserver did not start: " + ReadFile(server_->LogFile()));
    // The main sequence mounts the system service's routes about two seconds later.
    const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(15));
    // The deadline is already running, so the time this login takes counts against it.
    const std::string token = Login("admin", kAdminPassword);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Get("/api/server/version", token).status == 200) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the system service's routes never came up");
}

// The configuration is not written again; the stored environment is passed once more.
void ApiServer::Restart() {
    server_->Stop();
    startAndWait();
}

HttpReply ApiServer::Get(const std::string& target, const std::string& token, const HttpCall::HeaderList& headers) {
    HttpCall::HeaderList h = headers;
    if (!token.empty()) h.emplace_back("token", token);
    return Fetch(Https(), {"GET", target, h});
}

HttpReply ApiServer::Post(const std::string& target, const std::string& body, const std::string& token,
                          const std::string& contentType) {
    HttpCall::HeaderList h{{"Content-Type", contentType}};
    if (!token.empty()) h.emplace_back("token", token);
    return Fetch(Https(), {"POST", target, h, body});
}

std::string ApiServer::Login(const std::string& alias, const std::string& password) {
    boost::json::object body{{"username", alias}, {"password", password}};
    auto reply = Post("/login", boost::json::serialize(body));
    auto v = ParseJson(reply.body);
    // The outcome is read from the JSON `status` field, not the HTTP code, and before `data`,
    // where a missing token would throw a less helpful error.
    if (v.at("status").as_int64() != 0) throw std::runtime_error("login failed: " + reply.body);
    return std::string(v.at("data").at("token").as_string());
}

ApiServer& Api() {
    static ApiServer* api = new ApiServer();  // lives until exit, like the shared database
    // Constructed only after the server is up, so it is destroyed before any static object that
    // start-up created, and the server goes first.
    static struct Stopper {
        ~Stopper() { delete api; }
    } stopper;
    return *api;
}

}  // namespace nv::testsupport
