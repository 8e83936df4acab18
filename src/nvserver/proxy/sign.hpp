#pragma once
// Signatures of the cloud's requests: the lower-case hex MD5 of the signed text
// directly followed by the shared salt (the "cloud-salt" setting).
#include <cstddef>
#include <string>
#include <string_view>

namespace nv::nvserver::proxy {

// A shorter salt, an empty one included, refuses every signed request.
inline constexpr std::size_t kMinSaltLength = 16;  // characters

inline constexpr const char* kErrSignatureInvalid = "the signature is invalid";

std::string Signature(std::string_view text, std::string_view salt);

// True when `sign` is the signature of `text` under the salt of the settings, read anew;
// compared in constant time.
bool SignatureValid(std::string_view text, std::string_view sign);

}  // namespace nv::nvserver::proxy
