#pragma once
// One request and its reply, as the handlers see them. The web servers fill the
// request, run the chain of handlers, then write the reply; handlers never touch a
// socket, so a Context can be made and inspected in tests without any server.
#include "common/json/json.hpp"
#include "common/utils/error.hpp"
#include "common/websrv/body.hpp"
#include "common/websrv/websocket.hpp"

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::common::websrv {

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// Case-insensitive header names, as HTTP has them.
struct HeaderLess {
    bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

struct Request {
    std::string Method;      // upper case: "GET", "POST", ...
    std::string Target;      // path and query as received
    std::string Path;        // decoded path, without the query
    std::string RawQuery;    // after '?', still encoded
    Headers Header;
    std::string Body;        // empty when the route spools its body
    std::shared_ptr<const SpooledBody> Spooled;  // the body of a route that spools it
    bool BodyOverLimit = false;  // the body passed the route's limit and was dropped
    std::string RemoteAddr;  // "ip:port"
    bool Tls = false;
};

// A file to send as the body: the server streams it and honours ranges, HEAD and
// If-Modified-Since.
struct FileReply {
    std::string Path;
    std::string ContentType;          // guessed from the name when empty
    std::string AttachmentName;       // sets Content-Disposition when not empty
};

struct Reply {
    int Status = 200;
    Headers Header;
    std::string Body;
    std::optional<FileReply> File;
    // Set by a handler that takes the connection over as a WebSocket.
    std::shared_ptr<const WebSocketHandlers> Upgrade;
    bool Written = false;
};

class Context {
public:
    explicit Context(Request req) : req_(std::move(req)) {}

    // --- request
    const Request& Req() const { return req_; }
    const std::string& Method() const { return req_.Method; }
    const std::string& Path() const { return req_.Path; }
    std::string GetHeader(std::string_view name) const;
    // The first value of a query parameter, decoded; "" when absent.
    std::string Query(std::string_view key) const;
    std::optional<std::string> QueryOpt(std::string_view key) const;
    // Parameters of the matched route (":id" segments), set by the router.
    std::string Param(std::string_view key) const;
    void SetParam(std::string key, std::string value) { params_[std::move(key)] = std::move(value); }
    const std::string& Body() const { return req_.Body; }
    // The body's bytes, whether they were read into memory or spooled to a file.
    std::string_view BodyView() const { return req_.Spooled ? req_.Spooled->View() : std::string_view(req_.Body); }
    bool BodyOverLimit() const { return req_.BodyOverLimit; }

    // Reads the JSON body into `out` by its field table.
    template <class T>
    Status BindJSON(T& out) const {
        return json::Unmarshal(req_.Body, out);
    }

    // --- request keys ("user", "alias", "claims")
    void Set(const std::string& key, std::any value) { keys_[key] = std::move(value); }
    const std::any* Get(const std::string& key) const;
    template <class T>
    const T* GetAs(const std::string& key) const {
        const std::any* v = Get(key);
        return v ? std::any_cast<T>(v) : nullptr;
    }
    std::string GetString(const std::string& key) const;

    // --- reply
    void SetHeader(std::string name, std::string value);
    void JSON(int status, const json::Value& body);
    template <class T>
        requires(!std::is_convertible_v<const T&, const json::Value&>)
    void JSON(int status, const T& record) {
        JSON(status, json::ToValue(record));
    }
    void String(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
    void Data(int status, std::string contentType, std::string body);
    void File(FileReply file);
    void Status(int status);
    // Upgrades the connection to a WebSocket once the chain has run (TLS listeners
    // only); a request that is not a WebSocket handshake gets 400 instead.
    void Upgrade(WebSocketHandlers handlers);
    Reply& Rep() { return rep_; }
    const Reply& Rep() const { return rep_; }

    // --- chain
    // Runs the remaining handlers of the chain; a handler that does not call Next
    // lets the chain go on after it returns, unless it called Abort.
    void Next();
    void Abort() { aborted_ = true; }
    bool IsAborted() const { return aborted_; }
    void SetChain(HandlersChain chain, std::string fullPath);
    // The route's pattern, e.g. "/api/media/list"; empty when no route matched.
    const std::string& FullPath() const { return fullPath_; }

private:
    Request req_;
    Reply rep_;
    std::map<std::string, std::any> keys_;
    std::map<std::string, std::string> params_;
    HandlersChain chain_;
    std::size_t index_ = 0;
    bool aborted_ = false;
    std::string fullPath_;
};

}  // namespace nv::common::websrv
