/*
 * Makes throwaway certificates and bare git repositories by running the openssl and git command
 * lines, then serves the repositories from a child Python process. TestCa must exist before it can
 * sign a server's certificate, and a server takes the paths of the certificate files when it is
 * started. MakeBareRepo commits in a temporary work tree and leaves just the bare clone below the
 * root that a GitServer is given. A failed step throws, and a GitServer is handed out once the
 * wait for its port has succeeded.
 */
#include "gitserver.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace nv::testsupport {
namespace {

namespace fs = std::filesystem;

// Blocks until the command exits, so its output files can be used by the next step. A non-zero
// status becomes an exception that names the step through `what`.
void run(const std::vector<std::string>& argv, const std::string& what) {
    Process p(argv);
    if (p.Wait() != 0) throw std::runtime_error(what + " failed");
}

std::string sourcePath(const std::string& relative) {
    const char* dir = std::getenv("NV_SOURCE_DIR");
    // getenv returns null for an unset variable, and a std::string may not be built from null.
    if (!dir) throw std::runtime_error("NV_SOURCE_DIR is not set");
    return std::string(dir) + "/" + relative;
}

}  // namespace

// Both paths derive from dir_, which is declared before them and so is initialised first. CA:TRUE
// and keyCertSign let a verifier accept this certificate as the issuer of others.
TestCa::TestCa() : cert_(dir_.Path() + "/ca.crt"), key_(dir_.Path() + "/ca.key") {
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=nv test authority",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
         "-keyout", key_, "-out", cert_},
        "openssl (authority)");
}

CertFiles TestCa::Issue(const std::string& dnsName) {
    // Issue and SelfSigned share the counter, so Issue followed by SelfSigned gives server1 and
    // then self2, and earlier files stay in place.
    const std::string base = dir_.Path() + "/server" + std::to_string(++issued_);
    CertFiles files{base + ".crt", base + ".key"};
    // The signing step takes its extensions from this file, because openssl x509 -req does not by
    // default copy them from the request. Clients match the host name against subjectAltName.
    WriteFile(base + ".ext", "subjectAltName=DNS:" + dnsName + "\nextendedKeyUsage=serverAuth\n");
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + dnsName, "-keyout", files.key, "-out",
         base + ".csr"},
        "openssl (request)");
    run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", cert_, "-CAkey", key_, "-CAcreateserial", "-days", "30",
         "-extfile", base + ".ext", "-out", files.cert},
        "openssl (signing)");
    return files;
}

CertFiles TestCa::SelfSigned() {
    const std::string base = dir_.Path() + "/self" + std::to_string(++issued_);
    CertFiles files{base + ".crt", base + ".key"};
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost", "-keyout", files.key, "-out", files.cert},
        "openssl (self-signed)");
    return files;
}

void MakeBareRepo(const std::string& root, const std::string& name, const std::vector<RepoEntry>& entries) {
    TempDir work;
    const std::string tree = work.Path() + "/tree";
    fs::create_directories(tree);
    for (const auto& e : entries) {
        // An entry's path must be relative: joining an absolute path would drop `tree` and write
        // outside the work folder.
        const fs::path path = fs::path(tree) / e.path;
        fs::create_directories(path.parent_path());
        // A link's target is stored as given and need not exist. A second link at the same path
        // throws.
        if (e.link) fs::create_symlink(e.content, path);
        else WriteFile(path.string(), e.content);
    }
    // The identity is passed on the command line, so the commit works on a machine without a git
    // configuration.
    const std::vector<std::string> git = {"git", "-C", tree, "-c", "user.name=nv test", "-c", "user.email=test@localhost"};
    auto gitArgs = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = git;
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    run(gitArgs({"init", "-q", "-b", "main"}), "git init");
    run(gitArgs({"add", "-A"}), "git add");
    // An empty entry list still gives a commit, so the main branch exists in the clone.
    run(gitArgs({"commit", "-q", "--allow-empty", "-m", "models"}), "git commit");
    const std::string bare = root + "/" + name + ".git";
    // git clone refuses a destination folder that is not empty. Making the same name again
    // therefore replaces the repository, history included.
    fs::remove_all(bare);
    run({"git", "clone", "-q", "--bare", tree, bare}, "git clone --bare");
}

GitServer::GitServer(std::string scheme, std::vector<std::string> args) : scheme_(std::move(scheme)), port_(FreePort()) {
    std::vector<std::string> argv = {"/usr/bin/python3", sourcePath("tests/support/git_http.py"), args.at(0),
                                     std::to_string(port_)};
    // The first argument is the script's mode and the port goes in behind it: {"serve", root}
    // becomes git_http.py serve <port> root. at(0) has already thrown on an empty list, so begin()
    // + 1 is valid here.
    argv.insert(argv.end(), args.begin() + 1, args.end());
    proc_ = Process(argv, dir_.Path() + "/git_http.log");
    if (!WaitForPort(port_, 10000)) throw std::runtime_error("git_http.py did not start");
}

bool GitServer::WaitAccepted(std::size_t count, std::chrono::milliseconds timeout) const {
    const std::string log = dir_.Path() + "/git_http.log";
    return WaitUntil(
        [&] {
            const std::string text = ReadFile(log);
            std::size_t n = 0;
            // Counts over the whole log at each check, so `count` is a total since the server
            // started and not since this call.
            for (auto at = text.find("accepted\n"); at != std::string::npos; at = text.find("accepted\n", at + 1)) ++n;
            return n >= count;
        },
        timeout);
}

std::unique_ptr<GitServer> GitServer::Serve(const std::string& root, const CertFiles* tls) {
    // The constructor is private, which make_unique could not call.
    if (!tls) return std::unique_ptr<GitServer>(new GitServer("http", {"serve", root}));
    return std::unique_ptr<GitServer>(new GitServer("https", {"serve", root, tls->cert, tls->key}));
}

std::unique_ptr<GitServer> GitServer::Redirect(const std::string& locationBase, const CertFiles& tls) {
    return std::unique_ptr<GitServer>(new GitServer("https", {"redirect", locationBase, tls.cert, tls.key}));
}

std::unique_ptr<GitServer> GitServer::Silent() { return std::unique_ptr<GitServer>(new GitServer("https", {"silent"})); }

std::string GitServer::Url(const std::string& path) const {
    return scheme_ + "://localhost:" + std::to_string(port_) + "/" + path;
}

// Members are initialised in their declared order: the certificate and the folder must come before
// the server, which uses both.
GitHost::GitHost(TestCa& ca) : localhost(ca.Issue("localhost")), server(GitServer::Serve(repos.Path(), &localhost)) {}

}  // namespace nv::testsupport
