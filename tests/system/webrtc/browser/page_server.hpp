#pragma once
// The browser's side of the paging console on 127.0.0.1: GET / serves the page, POST
// /offer hands the Base64 offer in the body to the given handler and answers its text
// (500 with the error text when it fails).
#include "common/utils/error.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace nv::system::webrtc::testing {

class PageServer {
public:
    using OfferHandler = std::function<Result<std::string>(const std::string& offer)>;

    PageServer(std::string page, OfferHandler onOffer)
        : page_(std::move(page)), onOffer_(std::move(onOffer)),
          acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    // A blocked accept does not wake when its socket closes: a last connection ends it.
    ~PageServer() {
        stopping_ = true;
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

private:
    void serve() {
        namespace http = boost::beast::http;
        for (;;) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> req;
            http::read(socket, buffer, req, ec);
            if (ec) continue;
            http::response<http::string_body> res{http::status::ok, req.version()};
            if (req.method() == http::verb::post && req.target() == "/offer") {
                auto answer = onOffer_(req.body());
                res.result(answer ? http::status::ok : http::status::internal_server_error);
                res.body() = answer ? *answer : answer.error().msg;
                res.set(http::field::content_type, "text/plain");
            } else if (req.target() == "/") {
                res.body() = page_;
                res.set(http::field::content_type, "text/html");
            } else {
                res.result(http::status::not_found);
            }
            res.keep_alive(false);
            res.prepare_payload();
            http::write(socket, res, ec);
            socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        }
    }

    const std::string page_;
    const OfferHandler onOffer_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace nv::system::webrtc::testing
