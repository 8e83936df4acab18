#pragma once
// Git repositories over HTTPS for tests: certificates made at test time, bare
// repositories made with the git command line, and git http-backend behind a small
// Python server (git_http.py) on 127.0.0.1. Clients reach it as https://localhost:<port>,
// since the certificates name localhost.
#include "process.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace nv::testsupport {

struct CertFiles {
    std::string cert;
    std::string key;
};

// A certificate authority of the test's own; its certificate is what SSL_CERT_FILE names.
class TestCa {
public:
    TestCa();
    const std::string& CertFile() const { return cert_; }
    // A server certificate for the DNS name, signed by this authority.
    CertFiles Issue(const std::string& dnsName);
    // A certificate for localhost that signs itself, so no client trusts it.
    CertFiles SelfSigned();

private:
    TempDir dir_;
    std::string cert_, key_;
    int issued_ = 0;
};

// One file or symbolic link of a repository; a link's content is its target.
struct RepoEntry {
    std::string path;
    std::string content;
    bool link = false;
};

// Commits the entries to a fresh repository and puts its bare copy at <root>/<name>.git.
void MakeBareRepo(const std::string& root, const std::string& name, const std::vector<RepoEntry>& entries);

class GitServer {
public:
    // git http-backend for the repositories below `root`; plain HTTP without `tls`.
    static std::unique_ptr<GitServer> Serve(const std::string& root, const CertFiles* tls);
    // Answers every request with a 301 to `locationBase` followed by the request's path.
    static std::unique_ptr<GitServer> Redirect(const std::string& locationBase, const CertFiles& tls);
    // Accepts connections and never answers.
    static std::unique_ptr<GitServer> Silent();

    int Port() const { return port_; }
    // Waits until the server has accepted `count` connections; for Silent only.
    bool WaitAccepted(std::size_t count, std::chrono::milliseconds timeout) const;
    // "<scheme>://localhost:<port>/<path>"
    std::string Url(const std::string& path) const;

private:
    GitServer(std::string scheme, std::vector<std::string> args);
    std::string scheme_;
    int port_;
    TempDir dir_;
    Process proc_;
};

// git http-backend over HTTPS on localhost for the repositories below a folder of
// its own, with a certificate that `ca` signed.
struct GitHost {
    explicit GitHost(TestCa& ca);
    CertFiles localhost;
    TempDir repos;
    std::unique_ptr<GitServer> server;
};

}  // namespace nv::testsupport
