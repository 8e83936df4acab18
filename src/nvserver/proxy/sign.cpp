/*
 * Recomputes the signature from the text and the configured salt, and compares it with the one
 * received.
 */
#include "nvserver/proxy/sign.hpp"

#include "common/config.hpp"
#include "common/utils/utils.hpp"

#include <openssl/crypto.h>

namespace nv::nvserver::proxy {
namespace {

// Skips UTF-8 continuation bytes, so eight two-byte letters count as 8, not 16, and are too short
// as a salt.
std::size_t characters(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

}  // namespace

std::string Signature(std::string_view text, std::string_view salt) {
    std::string signedText(text);
    signedText += salt;
    return common::utils::GetMd5Sum(signedText);
}

bool SignatureValid(std::string_view text, std::string_view sign) {
    const std::string salt = common::GetSetting(common::kSettingCloudSalt);
    if (characters(salt) < kMinSaltLength) return false;
    const std::string want = Signature(text, salt);
    // The sizes must match first, as CRYPTO_memcmp reads want.size() bytes from both.
    return sign.size() == want.size() && CRYPTO_memcmp(sign.data(), want.data(), want.size()) == 0;
}

}  // namespace nv::nvserver::proxy
