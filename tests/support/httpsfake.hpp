#pragma once
// A small HTTPS server on 127.0.0.1 for tests that play a peer of the server (the cloud
// server, or a web front): it answers each request through a handler and records
// every connection and request. Connections are served one after another.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nv::testsupport {

class HttpsFake {
public:
    using Clock = std::chrono::steady_clock;
    struct Request {
        std::string method, target, body;
        std::map<std::string, std::string> headers;  // names in lower case
        Clock::time_point at;
    };
    struct Answer {
        int status = 200;
        std::string contentType = "application/json";
        std::string body;
    };
    using Handler = std::function<Answer(const Request&)>;

    HttpsFake(std::string certFile, std::string keyFile, Handler handler);
    ~HttpsFake();
    HttpsFake(const HttpsFake&) = delete;
    HttpsFake& operator=(const HttpsFake&) = delete;

    int Port() const { return port_; }
    // Later connections show this certificate.
    void SetCertificate(std::string certFile, std::string keyFile);
    void SetHandler(Handler handler);

    std::vector<Request> Requests();
    // When each connection was accepted, whether a request followed or not.
    std::vector<Clock::time_point> Connections();
    // Waits until `n` requests have come, at most `timeout`; the requests so far.
    std::vector<Request> WaitRequests(std::size_t n, std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace nv::testsupport
