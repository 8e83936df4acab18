/*
 * Builds the server-side TLS context in a fixed order: options, protocol floor, ciphers and groups
 * first, then the certificate chain and its key, with the first step that fails ending the build
 * in an error.
 */
#include "common/websrv/tls_internal.hpp"

#include <fmt/format.h>

#include <openssl/ssl.h>

namespace nv::common::websrv::internal {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>> TlsContext(const TlsFiles& files) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::single_dh_use);
    SSL_CTX* native = ctx->native_handle();
    // An idle connection (a WebSocket between pushes) hands its record buffers back.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    // Each of these calls returns 1 on success, so a list OpenSSL rejects stops the build here and
    // not at the first handshake.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1 ||
        SSL_CTX_set1_groups_list(native, kTlsGroups) != 1)
        return Fail("tls: cipher suites not supported by this OpenSSL");
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(files.CertFile, ec);
    if (ec) return Fail(fmt::format("open {}: {}", files.CertFile, ec.message()));
    // Loaded after the chain, because OpenSSL checks a key against a certificate of its type
    // already in the context; a mismatch is reported with the key file's name.
    ctx->use_private_key_file(files.KeyFile, ssl::context::pem, ec);
    if (ec) return Fail(fmt::format("open {}: {}", files.KeyFile, ec.message()));
    return ctx;
}

}  // namespace nv::common::websrv::internal
