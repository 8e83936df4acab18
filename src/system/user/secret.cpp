/*
 * Turns the sync password into its stored text and back. Sealing takes the key file, making it if
 * needed, encrypts under a fresh nonce and joins the parts behind the prefix. Opening cuts the
 * same layout apart by its fixed lengths and hands the password out after the tag has verified, so
 * both functions must agree on order and sizes.
 */
#include "system/user/secret.hpp"

#include "common/paths/paths.hpp"
#include "common/utils/deleter.hpp"
#include "common/utils/files.hpp"
#include "common/utils/utils.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace nv::system::user {
namespace {

constexpr const char* kKeyFile = "sync.key";
constexpr std::size_t kKeyLen = 32;
// 12 bytes is the GCM nonce length OpenSSL assumes, so neither direction sets one; another length
// would need an extra control call in both.
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, common::utils::Deleter<EVP_CIPHER_CTX_free>>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string keyPath() { return common::paths::HomeFile(kKeyFile); }

Result<std::string> sealingKey() {
    auto key = common::utils::LoadOrMakeKeyFile(keyPath(), kKeyLen);
    if (!key) return key;
    // The cipher setup gets a bare pointer and reads 32 bytes from it, so a key of another length
    // must stop here.
    if (key->size() != kKeyLen) return Fail(keyPath() + " does not hold a key of 32 bytes");
    return key;
}

}  // namespace

Result<std::string> sealSyncPassword(std::string_view password) {
    auto key = sealingKey();
    if (!key) return std::unexpected(key.error());
    std::string nonce(kNonceLen, '\0');
    // GCM loses its protection if a nonce repeats under one key, so each call draws a new one, and
    // sealing the same password twice gives different texts.
    if (RAND_bytes(bytes(nonce), static_cast<int>(nonce.size())) != 1) return Fail("random nonce failed");

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::string sealed(password.size(), '\0');
    std::string tag(kTagLen, '\0');
    int len = 0, last = 0;
    // GCM adds no padding, so the output is as long as the password, and the tag can be fetched
    // only after the final step. An 8-byte password gives 12 + 8 + 16 = 36 bytes, or 48 Base64
    // characters after the prefix.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), bytes(sealed), &len, bytes(password), static_cast<int>(password.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes(sealed) + len, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag.data()) != 1)
        return Fail("sealing the sync password failed");
    return std::string(kSealedPrefix) + common::utils::Base64Encode(nonce + sealed + tag);
}

Result<std::string> openSyncPassword(std::string_view stored) {
    if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
    auto raw = common::utils::Base64Decode(stored.substr(kSealedPrefix.size()));
    // Only reads the key: a newly made one could not open anything sealed before.
    auto key = common::utils::ReadFile(keyPath());
    // At least 28 bytes are needed, or the length subtraction below would wrap around; exactly 28
    // is a sealed empty password.
    if (!raw || raw->size() < kNonceLen + kTagLen || !key || key->size() != kKeyLen) return Fail(kErrSyncPasswordSealed);

    const std::string_view nonce = std::string_view(*raw).substr(0, kNonceLen);
    const std::string_view sealed = std::string_view(*raw).substr(kNonceLen, raw->size() - kNonceLen - kTagLen);
    std::string tag = raw->substr(raw->size() - kTagLen);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    std::string password(sealed.size(), '\0');
    int len = 0, last = 0;
    // The update step writes plaintext before anything is verified. The final step compares the
    // tag, which must be set before it, so the password may be returned only once that has
    // succeeded.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), bytes(password), &len, bytes(sealed), static_cast<int>(sealed.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes(password) + len, &last) != 1)
        return Fail(kErrSyncPasswordSealed);
    return password;
}

}  // namespace nv::system::user
