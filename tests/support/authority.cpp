/*
 * Builds a small certificate authority by running the openssl command line tool. The constructor
 * makes a self-signed root in a temporary folder, and each Issue makes a key and a request, then
 * signs the request with that root. The files go when the object does.
 */
#include "authority.hpp"

#include <stdexcept>

namespace nv::testsupport {
namespace {

// Waits for the command to end; argv[1], the openssl subcommand, must exist because the error text
// names it.
void run(const std::vector<std::string>& argv) {
    Process p(argv);
    if (p.Wait() != 0) throw std::runtime_error("openssl failed: " + argv[1]);
}

// With -nodes the key is written without a passphrase, so nothing prompts for one.
const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

TestAuthority::TestAuthority() : caCert_(dir_.Path() + "/ca.crt"), caKey_(dir_.Path() + "/ca.key") {
    run(with({"openssl", "req", "-x509"},
             with(kEcKey, {"-days", "2", "-subj", "/CN=nvserver test authority", "-keyout", caKey_, "-out", caCert_})));
}

TestAuthority::Issued TestAuthority::Issue(const std::string& host) {
    // The counter gives each certificate its own files, even when a host is asked for twice.
    const std::string base = dir_.Path() + "/leaf" + std::to_string(++issued_);
    Issued out{base + ".crt", base + ".key"};
    run(with({"openssl", "req"}, with(kEcKey, {"-subj", "/CN=" + host, "-keyout", out.key, "-out", base + ".csr"})));
    WriteFile(base + ".ext", "subjectAltName=DNS:" + host +
                                 "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", caCert_, "-CAkey", caKey_, "-CAcreateserial", "-days",
         "2", "-extfile", base + ".ext", "-out", out.cert});
    return out;
}

}  // namespace nv::testsupport
