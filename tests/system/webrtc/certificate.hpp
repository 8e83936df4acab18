#pragma once
// A DTLS peer's certificate for the tests, and the offer line that names it.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace nv::system::webrtc::testing {

// A self-signed certificate in PEM, as a DTLS peer shows it, and its DER digests.
struct Certificate {
    std::string pem;
    std::vector<std::uint8_t> sha256, sha1;

    Certificate() {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        X509_set_pubkey(cert.get(), key.get());
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("peer"), -1, -1, 0);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
        X509_sign(cert.get(), key.get(), EVP_sha256());
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_X509(bio.get(), cert.get());
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio.get(), &data);
        pem.assign(data, static_cast<std::size_t>(len));
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        X509_digest(cert.get(), EVP_sha256(), d, &n);
        sha256.assign(d, d + n);
        X509_digest(cert.get(), EVP_sha1(), d, &n);
        sha1.assign(d, d + n);
    }
};

// "a=fingerprint:sha-256 <the certificate's digest>", as an offer names it.
inline std::string FingerprintLine(const Certificate& c) {
    std::string line = "a=fingerprint:sha-256 ";
    for (std::size_t i = 0; i < c.sha256.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", c.sha256[i]);
        line += hex;
    }
    return line + "\r\n";
}

}  // namespace nv::system::webrtc::testing
