#pragma once
// The Beast side of the servers, shared by the HTTP sessions, the replies and the
// WebSocket sessions. Nothing outside this package includes it.
#include "common/websrv/context.hpp"
#include "common/websrv/limits_internal.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <optional>
#include <string>

namespace nv::common::websrv::internal {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The handlers' view of a request (the body moves over); nullopt for a target that
// is not an absolute path with valid percent-encoding.
std::optional<Request> ToRequest(BeastRequest& req, const std::string& remoteAddr, bool tls);
// The decoded path of a request target, as ToRequest gives it.
std::optional<std::string> TargetPath(std::string_view target);

// Routes the request through `engine`; anything a handler throws past the engine's
// own middleware becomes a plain 500.
Reply Run(const class Engine& engine, Request req);
// The answer to a request whose route class holds all it may.
Reply Unavailable();
// The reply when the engine refuses a request on its header (Engine::Admit), before
// its body is read; nullopt when the body may be read.
std::optional<Reply> Refusal(const class Engine& engine, Request req);

// The reply on the wire: a string body, or a file streamed from disk with ranges,
// HEAD and If-Modified-Since answered.
boost::beast::http::message_generator MakeResponse(const BeastRequest& req, Reply rep);
// A short text reply of the server itself (errors before any handler ran), after
// which the connection closes.
boost::beast::http::message_generator SimpleResponse(unsigned version, int status, std::string text);

// Takes the connection over as a WebSocket, with its slot: accepts the handshake in
// `req`, then calls the handlers.
void StartWebSocket(TlsStream stream, BeastRequest req, std::shared_ptr<const WebSocketHandlers> handlers,
                    ConnectionSlot slot);

}  // namespace nv::common::websrv::internal
