/*
 * Sets up a password file, an access list and a server certificate, then starts mosquitto on them
 * and waits for its TLS port. Tests hand the agent the text from Grant, while their own peer comes
 * in through the plain port.
 */
#include "cloudbroker.hpp"

#include <stdexcept>

namespace nv::testsupport {
namespace {

// The -c option starts a new file and discards an old one, so only the first user may be added
// with `create`.
void addUser(const std::string& file, const std::string& user, const std::string& password, bool create) {
    std::vector<std::string> argv{"mosquitto_passwd", "-b"};
    if (create) argv.push_back("-c");
    argv.insert(argv.end(), {file, user, password});
    if (Process(argv).Wait() != 0) throw std::runtime_error("mosquitto_passwd failed");
}

}  // namespace

CloudBroker::CloudBroker(TestAuthority& ca) : tlsPort_(FreePort()) {
    const std::string passwd = dir_.Path() + "/passwd", acl = dir_.Path() + "/acl";
    addUser(passwd, kPeerUser, kPeerPassword, true);
    addUser(passwd, kAgentUser, kAgentPassword, false);
    // The pattern lines hold for every user, with %c replaced by the client id: client "a1" may
    // read norvale/server/rpc/request/a1 but not .../a2.
    WriteFile(acl, std::string("user ") + kPeerUser + "\ntopic readwrite #\n\nuser " + kAgentUser +
                       "\ntopic write norvale/local/#\ntopic read norvale/cloud/server/online\n\n"
                       "pattern read norvale/server/rpc/request/%c\npattern read norvale/cloud/server/boot/%c\n");
    const auto leaf = ca.Issue("localhost");
    // Started as root, mosquitto would drop to its own user, which can't read the test's
    // private folder; as any other user the line does nothing.
    mq_ = std::make_unique<Mosquitto>("user root\nallow_anonymous false\npassword_file " + passwd + "\nacl_file " + acl +
                                      "\nlistener " + std::to_string(tlsPort_) + " 127.0.0.1\ncertfile " + leaf.cert +
                                      "\nkeyfile " + leaf.key + "\n");
    if (!WaitForPort(tlsPort_, 10000)) throw std::runtime_error("the TLS listener did not start");
}

std::string CloudBroker::Address(const std::string& scheme, const std::string& host) const {
    // The host only goes into the text. The certificate names "localhost", so another host gives
    // an address whose name doesn't match it.
    return scheme + "://" + host + ":" + std::to_string(tlsPort_);
}

std::string CloudBroker::Grant(const std::string& scheme, const std::string& host) const {
    // The values are pasted in without JSON escaping, so none may contain a quote or a backslash.
    return R"({"status":0,"msg":"","data":{"broker":")" + Address(scheme, host) + R"(","user":")" + kAgentUser +
           R"(","password":")" + kAgentPassword + "\"}}";
}

std::string CloudBroker::Log() const { return ReadFile(mq_->Dir() + "/mosquitto.log"); }

}  // namespace nv::testsupport
