#pragma once
// HTTP(S) and WebSocket clients for tests of the web servers, on 127.0.0.1. TLS
// certificates are not checked (the servers under test use self-signed ones).
// Every call has a deadline and throws std::runtime_error when it passes.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nv::testsupport {

struct HttpCall {
    using HeaderList = std::vector<std::pair<std::string, std::string>>;
    HttpCall(std::string m = "GET", std::string t = "/", HeaderList h = {}, std::string b = {})
        : method(std::move(m)), target(std::move(t)), headers(std::move(h)), body(std::move(b)) {}
    std::string method;
    std::string target;  // sent as written, so tests can send unnormalised paths
    HeaderList headers;
    std::string body;
    std::function<void()> sent;  // called once the request is written, after connect and handshake
};

struct HttpReply {
    int status = 0;
    // When the request was written: the server's part of the exchange goes from here on.
    std::chrono::steady_clock::time_point sent;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string Header(const std::string& lowerName) const;
};

HttpReply Fetch(int port, const HttpCall& call, bool tls = true,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends the call's header with the length of its whole body over TLS, then only the
// first `bodyBytes` of the body, and drops the connection without reading: an upload
// that was cut.
void SendCut(int port, const HttpCall& call, std::size_t bodyBytes);

// A client of wss://127.0.0.1:port<target>. A reader thread collects what arrives;
// `reading` false leaves the socket unread, as a browser that stopped reading.
class WsClient {
public:
    WsClient(int port, const std::string& target, bool reading = true);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    void Write(const std::string& text);
    struct Event {
        bool closed = false;  // the connection ended; `text` holds the error
        std::string text;
    };
    // The next message or the close; nullopt when nothing came within `timeout`.
    std::optional<Event> Next(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace nv::testsupport
