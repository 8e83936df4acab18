#pragma once
// The sync password at rest: "enc:v1:" and the Base64 of nonce, AES-256-GCM ciphertext
// and tag, under the key file /home/nvserver/sync.key (32 random bytes, mode 0600, made
// at the first save). A stored value without the prefix is an old one in clear text.
#include "common/utils/error.hpp"

#include <string>
#include <string_view>

namespace nv::system::user {

inline constexpr const char* kErrSyncPasswordSealed = "同步密码无法解密,请重新输入密码";
inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// The stored form of a password.
Result<std::string> sealSyncPassword(std::string_view password);
// The password of a stored form; kErrSyncPasswordSealed when it cannot be opened.
Result<std::string> openSyncPassword(std::string_view stored);

}  // namespace nv::system::user
