/*
 * Makes hex digests, random hex tags and Base64 text, and decodes Base64 strictly. Both digest
 * functions pass their algorithm to one helper, which runs OpenSSL's init, update and final steps
 * in order and hands the raw bytes to the hex encoder. Encoding relies on OpenSSL's block
 * function, while decoding is done by hand so that bad characters and misplaced padding are
 * refused.
 */
#include "common/utils/utils.hpp"
#include "common/utils/deleter.hpp"

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace nv::common::utils {
namespace {

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

Result<std::string> digest(const EVP_MD* md, std::string_view text) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A null context stops the chain before OpenSSL sees it, and the owner frees the context on
    // each return.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
        return Fail("digest failed");
    // Only the first len bytes were filled: 16 for MD5, 32 for SHA-256.
    return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // Taken as unsigned, so a byte above 0x7f cannot give a negative index; 0xaf becomes "af".
    for (unsigned char c : bytes) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 0xf]);
    }
    return hex;
}

// A failure comes back as an empty string, which differs from any real sum of 32 characters.
std::string GetMd5Sum(std::string_view text) { return digest(EVP_md5(), text).value_or(""); }

Result<std::string> GetSHA256FromString(std::string_view text) { return digest(EVP_sha256(), text); }

std::string NewConfigTag() {
    uuid_t id;
    uuid_generate_random(id);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(id), sizeof id));
}

std::string Base64Encode(std::string_view bytes) {
    // Four characters for each started group of three bytes: 4 bytes need 8. The terminator that
    // EVP_EncodeBlock adds falls on the string's own.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the last group; once one is seen, any
            // other character after it is refused.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || (v[k] = value(c)) < 0) {
                return std::nullopt;
            }
        }
        // "TQ==" gives the values 19, 16, 0, 0, so n is 0x4d0000; with two pads only the top byte,
        // "M", is kept.
        const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    }
    return out;
}

Result<std::string> GetFileB64(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("open " + path + ": no such file or directory");
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail("read " + path + ": input/output error");
    return Base64Encode(data);
}

}  // namespace nv::common::utils
