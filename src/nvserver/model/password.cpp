/*
 * Makes the stored form of a login password and checks a password against it. HashPassword draws a
 * salt, derives the hash and joins both with the iteration count into one string. CheckPassword
 * chooses by shape: 32 lowercase hex digits take the MD5 path, all else goes to checkStrong, which
 * derives again with the count and salt it reads back. Since these travel in the string, raising
 * kPbkdf2Iterations leaves existing hashes usable.
 */
#include "nvserver/model/password.hpp"

#include "common/utils/utils.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <optional>
#include <vector>

namespace nv::nvserver::model {
namespace {

namespace utils = common::utils;

// Part of the stored format: with another name here, checkStrong would refuse the hashes already
// stored.
constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltLen = 16;
// The output size of SHA-256, so PBKDF2 needs just one block.
constexpr std::size_t kHashLen = 32;
// A stored count beyond this is corrupt; it must not stall a login.
constexpr int kMaxIterations = 10'000'000;

std::optional<std::string> derive(std::string_view password, std::string_view salt, int iterations) {
    std::string out(kHashLen, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        return std::nullopt;
    return out;
}

bool sameBytes(std::string_view a, std::string_view b) {
    // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Uppercase digits do not count; such a string goes on to checkStrong, which refuses it.
bool isLegacy(std::string_view stored) {
    if (stored.size() != 32) return false;
    for (char c : stored)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The parts are views into s, which must outlive them. Empty parts are kept: "$a$b" gives "", "a"
// and "b", and a text without a dollar sign gives itself as the one part.
std::vector<std::string_view> splitDollar(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = s.find('$', start);
        parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool checkStrong(std::string_view stored, std::string_view password) {
    const auto parts = splitDollar(stored);  // "", scheme, iterations, salt, hash
    if (parts.size() != 5 || !parts[0].empty() || parts[1] != kScheme) return false;
    int iterations = 0;
    // The number must fill its whole part: "60000x" reads as 60000 but stops before the end and is
    // refused, and an overflowing count sets ec.
    const auto [end, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), iterations);
    if (ec != std::errc() || end != parts[2].data() + parts[2].size() || iterations < 1 || iterations > kMaxIterations)
        return false;
    const auto salt = utils::Base64Decode(parts[3]);
    const auto want = utils::Base64Decode(parts[4]);
    // A wanted hash of any size but the 32 bytes derive makes could not match, so it is refused
    // before the costly derivation.
    if (!salt || !want || want->size() != kHashLen) return false;
    const auto got = derive(password, *salt, iterations);
    return got && sameBytes(*got, *want);
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
    std::string salt(kSaltLen, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
        return Fail("random salt failed");
    const auto hash = derive(password, salt, kPbkdf2Iterations);
    if (!hash) return Fail("password hashing failed");
    return "$" + std::string(kScheme) + "$" + std::to_string(kPbkdf2Iterations) + "$" + utils::Base64Encode(salt) +
           "$" + utils::Base64Encode(*hash);
}

PasswordMatch CheckPassword(std::string_view stored, std::string_view alias, std::string_view password) {
    if (isLegacy(stored)) {
        // The alias is part of the hashed text, so an old hash stops matching when the alias
        // changes; the newer form does not use the alias.
        const std::string legacy = utils::GetMd5Sum(std::string(alias) + std::string(password));
        return sameBytes(legacy, stored) ? PasswordMatch::kLegacy : PasswordMatch::kNo;
    }
    return checkStrong(stored, password) ? PasswordMatch::kYes : PasswordMatch::kNo;
}

}  // namespace nv::nvserver::model
