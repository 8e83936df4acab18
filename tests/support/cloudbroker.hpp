#pragma once
// The cloud's MQTT broker for tests: mosquitto with a TLS listener (a certificate for
// "localhost" from the test authority), a password file, and an ACL that lets the
// agent's user read the request topics of its own client id only (%c) and write under
// "norvale/local/". A plain listener serves the test's own peer, which may do anything.
#include "authority.hpp"
#include "servers.hpp"

#include <memory>
#include <string>

namespace nv::testsupport {

class CloudBroker {
public:
    static constexpr const char* kAgentUser = "school-7";
    static constexpr const char* kAgentPassword = "br0ker-Pa55-7f3e9a";
    static constexpr const char* kPeerUser = "cloud";
    static constexpr const char* kPeerPassword = "cloud-peer-pw";

    explicit CloudBroker(TestAuthority& ca);
    int TlsPort() const { return tlsPort_; }
    int PeerPort() const { return mq_->Port(); }
    // The address a grant names, e.g. "mqtts://localhost:<tls port>".
    std::string Address(const std::string& scheme = "mqtts", const std::string& host = "localhost") const;
    // The cloud server's reply that grants this broker at that address to the agent's user.
    std::string Grant(const std::string& scheme = "mqtts", const std::string& host = "localhost") const;
    Mosquitto& Mq() { return *mq_; }
    std::string Log() const;

private:
    TempDir dir_;
    int tlsPort_;
    std::unique_ptr<Mosquitto> mq_;
};

}  // namespace nv::testsupport
