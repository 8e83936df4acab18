#pragma once
// The TLS side of the HTTPS front.
#include "common/utils/error.hpp"
#include "common/websrv/server.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace nv::common::websrv::internal {

// TLS 1.2 and 1.3; on 1.2 only ECDHE key exchange with AEAD ciphers, so every
// session has forward secrecy and no CBC or SHA-1 suite is offered.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kTlsGroups = "X25519:prime256v1:secp384r1";

// The server context with the certificate chain and key loaded; the error names
// the file that could not be read.
Result<std::shared_ptr<boost::asio::ssl::context>> TlsContext(const TlsFiles& files);

}  // namespace nv::common::websrv::internal
