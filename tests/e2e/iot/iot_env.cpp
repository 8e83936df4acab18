/*
 * Runs the built server for the catalogue's tests and gives them two ways to its models. Requests
 * go over HTTPS with the admin's token, while the stored documents are read, cleared and inserted
 * by a Python script that connects to the shared database itself, so a test can compare what the
 * server says with what is stored. Iot() builds the one environment on first use.
 */
#include "iot_env.hpp"

#include <cstdlib>
#include <stdexcept>

namespace nv::testsupport {
namespace {

// The script has to print one JSON value even for "clear": its output is parsed after exit code 0
// and becomes the error text otherwise.
boost::json::value peek(const std::vector<std::string>& args) {
    TempDir dir;
    const std::string out = dir.Path() + "/out.json";
    const char* source = std::getenv("NV_SOURCE_DIR");
    if (!source) throw std::runtime_error("NV_SOURCE_DIR is not set");
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(source) + "/tests/e2e/iot/model_peek.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process py(argv, out);
    if (py.Wait() != 0) throw std::runtime_error("model_peek.py " + args.at(0) + ": " + ReadFile(out));
    return ParseJson(ReadFile(out));
}

std::string dbPort() { return std::to_string(SharedFerretDb().Port()); }

std::string baseConfig() {
    return std::string(R"("admin-password":")") + kAdminPassword + R"(","token-key":")" + kTokenKey + "\"";
}

}  // namespace

IotEnv::IotEnv() : api({"SSL_CERT_FILE=" + ca.CertFile()}), token(api.Login("admin", kAdminPassword)) {}

void IotEnv::SetModelRepo(const std::string& url) {
    // The base settings are repeated here because the call writes the configuration anew.
    api.Server().WriteConfig(baseConfig() + (url.empty() ? "" : R"(,"model-repo":")" + url + "\""));
}

boost::json::value IotEnv::Call(const std::string& method, const std::string& path, const std::string& body,
                                std::chrono::milliseconds timeout) {
    HttpCall call(method, "/api" + path, {{"token", token}, {"Content-Type", "application/json"}}, body);
    const HttpReply reply = Fetch(api.Https(), call, true, timeout);
    // The routes report their own errors in the body under HTTP 200, so another code is thrown as
    // a failure of the call itself.
    if (reply.status != 200) throw std::runtime_error(method + " " + path + ": HTTP " + std::to_string(reply.status));
    return ParseJson(reply.body);
}

IotEnv& Iot() {
    static IotEnv* env = new IotEnv();  // lives until exit, like the shared database
    // The raw pointer wouldn't be deleted by itself at exit; this object's destructor does it.
    static struct Stopper {
        ~Stopper() { delete env; }
    } stopper;
    return *env;
}

boost::json::array StoredModels() { return peek({"stored", dbPort()}).as_array(); }

void ClearModels() { peek({"clear", dbPort()}); }

std::vector<std::string> InsertModels(const std::string& docsJson) {
    std::vector<std::string> ids;
    const boost::json::value inserted = peek({"insert", dbPort(), docsJson});
    for (const auto& id : inserted.as_array()) ids.emplace_back(id.as_string());
    return ids;
}

}  // namespace nv::testsupport
