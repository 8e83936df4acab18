// The TLS profile of the HTTPS front: which clients complete a handshake.
#include "front_env.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

namespace nv::common::websrv {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;

struct TlsClientCase {
    const char* name;
    int version;          // the one protocol version the client offers
    const char* ciphers;  // its TLS 1.2 cipher list (ignored on 1.3)
    const char* agreed;   // the cipher the handshake ends with; empty when refused
};

// The cipher the front agreed on, or empty when the handshake failed.
std::string handshake(int port, const TlsClientCase& tc) {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), tc.version);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), tc.version);
    // Level 0 lets the client offer old suites, so the refusal is the server's.
    SSL_CTX_set_security_level(ctx.native_handle(), 0);
    if (SSL_CTX_set_cipher_list(ctx.native_handle(), tc.ciphers) != 1) return "";
    ssl::stream<net::ip::tcp::socket> stream(ioc, ctx);
    stream.lowest_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) return "";
    return SSL_get_cipher_name(stream.native_handle());
}

TEST(Tls, OnlyModernClientsCompleteTheHandshake) {
    const TlsClientCase cases[] = {
        {"1.2 RSA key exchange, CBC, SHA-1", TLS1_2_VERSION, "AES128-SHA", ""},
        {"1.2 RSA key exchange, CBC, SHA-256", TLS1_2_VERSION, "AES256-SHA256", ""},
        {"1.2 RSA key exchange, GCM", TLS1_2_VERSION, "AES128-GCM-SHA256", ""},
        {"1.2 ECDHE, CBC, SHA-1", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", ""},
        {"1.2 ECDHE, CBC, SHA-384", TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384", ""},
        {"1.2 DHE, GCM", TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", ""},
        {"1.1", TLS1_1_VERSION, "ALL", ""},
        {"1.2 ECDHE, AES-128-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"1.2 ECDHE, AES-256-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
        {"1.2 ECDHE, ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
        {"1.2 offering old and new", TLS1_2_VERSION, "AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256",
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"1.3", TLS1_3_VERSION, "ALL", "TLS_AES_256_GCM_SHA384"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(handshake(testsupport::Front().https, tc), tc.agreed);
    }
}

}  // namespace
}  // namespace nv::common::websrv
