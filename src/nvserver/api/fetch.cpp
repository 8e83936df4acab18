/*
 * Runs one HTTPS request through libcurl and computes the key pin such a request can be bound to.
 * Fetch hands its arguments to perform and logs the error if that fails. perform settles the
 * method and the headers before it touches curl, then sets up a new handle, lets setTrust choose
 * between authority checks and a pinned key, and gathers the body in a replySink that onData
 * fills. PublicKeyPin turns a certificate file into the text setTrust passes on as the pin. The
 * curl and OpenSSL objects sit in unique_ptrs, so an early return releases them.
 */
#include "nvserver/api/fetch.hpp"

#include "common/paths/paths.hpp"
#include "common/utils/deleter.hpp"
#include "common/utils/logger.hpp"
#include "common/utils/text.hpp"
#include "common/utils/utils.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

namespace nv::nvserver::api {
namespace {

using common::utils::Deleter;
using CurlPtr = std::unique_ptr<CURL, Deleter<curl_easy_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

constexpr const char* kJsonType = "application/json; charset=utf-8";

// libcurl's global setup has to be done before a handle is made; call_once makes threads that
// arrive together wait until the first has finished it.
void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The explicit length 3 keeps the NUL in the searched set, where a plain literal would end before
// it. A line break would start another header, and a NUL would cut the line short at c_str().
bool headerTextOk(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

// The request's headers: the body's type first, then each given one replacing its namesake.
Result<HeaderList> requestHeaders(const std::string& method, const HeaderList& given) {
    HeaderList out;
    if (method == "POST") out.emplace_back("Content-Type", kJsonType);
    for (const auto& [name, value] : given) {
        if (name.empty() || name.find(':') != name.npos || !headerTextOk(name) || !headerTextOk(value))
            return Fail("invalid header " + name);
        // Names are compared without letter case, so a given "content-type" drops the default
        // Content-Type. Of several given headers with one name, the last wins and stands at the
        // end.
        std::erase_if(out, [&](const auto& h) { return common::utils::EqualFold(h.first, name); });
        out.emplace_back(name, value);
    }
    return out;
}

SlistPtr curlHeaders(const HeaderList& headers) {
    // No "Expect: 100-continue" round trip before a body.
    SlistPtr list(curl_slist_append(nullptr, "Expect:"));
    for (const auto& [name, value] : headers) {
        // "Name;" is how curl sends a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        // The append returns the list's head, usually the same pointer, so the list is released
        // first; otherwise reset would free what was just extended. curl copies the text, so
        // `line` may go out of scope.
        list.reset(curl_slist_append(list.release(), line.c_str()));
    }
    return list;
}

struct replySink {
    std::string body;
    std::size_t max = 0;
    bool tooLarge = false;
};

std::size_t onData(char* data, std::size_t size, std::size_t n, void* user) noexcept {
    auto* sink = static_cast<replySink*>(user);
    const std::size_t len = size * n;
    // Tested before the append, so the body never grows past max, while one of exactly max bytes
    // passes. With max 10 and 8 bytes held, a chunk of 3 makes 11 and is dropped whole.
    if (sink->body.size() + len > sink->max) {
        sink->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    sink->body.append(data, len);
    return len;
}

void setTrust(CURL* h, const FetchOptions& opts, const std::string& caBundle) {
    if (opts.pinnedKey.empty()) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_CAINFO, caBundle.c_str());
        // Clears the default certificate directory, leaving the bundle file as the source of
        // authorities.
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        return;
    }
    // The key is the whole trust: curl checks the pin even with chain and name checks off.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, opts.pinnedKey.c_str());
}

Result<std::string> perform(const std::string& url, const std::string& method, const std::string& body,
                            const HeaderList& headers, const FetchOptions& opts) {
    if (method != "GET" && method != "POST") return Fail(kErrMethodNotSupported);
    auto list = requestHeaders(method, headers);
    if (!list) return std::unexpected(list.error());
    initCurl();
    CurlPtr h(curl_easy_init());
    if (!h) return Fail("curl_easy_init failed");
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    replySink sink;
    sink.max = opts.maxReply;
    const std::string caBundle = common::paths::CaBundle();
    const SlistPtr curlList = curlHeaders(*list);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A 3xx answer is therefore returned like any other reply, with its own body.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which would be a hazard in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kFetchConnectTimeout.count() * 1000));
    // Covers the whole request, connecting included: 30 s becomes 30000 ms in total, not 30 s on
    // top of the 10 s for the connection.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(kFetchTimeout.count() * 1000));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, curlList.get());
    setTrust(c, opts, caBundle);
    if (method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // With the size given, curl does not look for a terminating NUL, so the body may contain
        // one. curl keeps only the pointer to the data, so `body` must stay unchanged until the
        // transfer ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(c);
    // Must come before the test of rc: the refusal in onData also makes rc a write error, whose
    // general text would hide the real cause.
    if (sink.tooLarge)
        return Fail(method + " " + url + ": the reply is larger than " + std::to_string(opts.maxReply) + " bytes");
    if (rc != CURLE_OK) {
        std::string text = method + " " + url + ": " + curl_easy_strerror(rc);
        if (errbuf[0]) text += std::string(" (") + errbuf + ")";
        return Fail(std::move(text));
    }
    return std::move(sink.body);
}

}  // namespace

Result<std::string> Fetch(const std::string& url, const std::string& method, const std::string& body,
                          const HeaderList& headers, const FetchOptions& opts) {
    auto reply = perform(url, method, body, headers, opts);
    if (!reply) common::utils::StdLog("fetch failed: " + reply.error().msg);
    return reply;
}

Result<std::string> PublicKeyPin(const std::string& pemFile) {
    BioPtr bio(BIO_new_file(pemFile.c_str(), "r"));
    if (!bio) return Fail("open " + pemFile + ": no such file or directory");
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) return Fail("read " + pemFile + ": no certificate");
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself. It encodes the key with its
    // algorithm identifier, the form curl hashes when it compares a pin. The key from
    // X509_get0_pubkey still belongs to the certificate and is not freed here.
    const int len = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
    if (len <= 0) return Fail("read " + pemFile + ": no public key");
    const std::unique_ptr<unsigned char, decltype([](unsigned char* p) { OPENSSL_free(p); })> owned(der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(der, static_cast<std::size_t>(len), digest, &digestLen, EVP_sha256(), nullptr) != 1)
        return Fail("digest failed");
    // The digest is 32 raw bytes that may include zeros, hence the view with an explicit length.
    return "sha256//" + common::utils::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), digestLen));
}

}  // namespace nv::nvserver::api
