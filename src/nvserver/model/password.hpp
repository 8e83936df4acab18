#pragma once
// Login passwords are stored as "$pbkdf2-sha256$<iterations>$<salt>$<hash>" (PBKDF2-HMAC-SHA256,
// random 16-byte salt, standard Base64). The older form, 32 hex digits of the MD5 of alias
// then password, is still recognised so that login can replace it.
#include "common/utils/error.hpp"

#include <string>
#include <string_view>

namespace nv::nvserver::model {

inline constexpr int kPbkdf2Iterations = 60000;

// The stored form of a password, with a fresh salt.
Result<std::string> HashPassword(std::string_view password);

enum class PasswordMatch {
    kNo,
    kYes,
    kLegacy,  // right password, stored in the old form: store HashPassword's instead
};

// Compares in constant time; an empty or unreadable stored hash matches nothing.
PasswordMatch CheckPassword(std::string_view stored, std::string_view alias, std::string_view password);

}  // namespace nv::nvserver::model
