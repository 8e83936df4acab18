#pragma once
// The built server for the catalogue's tests: one for this binary, trusting the
// certificate authority of the test's git servers (SSL_CERT_FILE), with helpers for its
// routes and for the collection "model" as pymongo sees it.
#include "api_env.hpp"
#include "gitserver.hpp"

#include <boost/json.hpp>

#include <string>

namespace nv::testsupport {

struct IotEnv {
    TestCa ca;  // before the server, which is started trusting it
    ApiServer api;
    std::string token;

    IotEnv();
    // Points the "model-repo" setting at `url` ("" leaves it unset).
    void SetModelRepo(const std::string& url);
    // Calls /api<path> with the login token and returns the parsed reply (HTTP 200 expected).
    boost::json::value Call(const std::string& method, const std::string& path, const std::string& body = "",
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

IotEnv& Iot();

// pymongo's view of the collection (object ids as {"$oid": hex}).
boost::json::array StoredModels();
void ClearModels();
// Inserts the documents of the JSON list as they are; returns their ids.
std::vector<std::string> InsertModels(const std::string& docsJson);

}  // namespace nv::testsupport
