#pragma once
// A certificate authority for tests: its certificate stands in for the system's
// trusted authorities, and it issues server certificates for host names.
#include "process.hpp"

#include <string>

namespace nv::testsupport {

class TestAuthority {
public:
    TestAuthority();
    const std::string& CaFile() const { return caCert_; }

    struct Issued {
        std::string cert, key;  // PEM files
    };
    // A server certificate for DNS name `host`, signed by this authority.
    Issued Issue(const std::string& host);

private:
    TempDir dir_;
    std::string caCert_, caKey_;
    int issued_ = 0;
};

}  // namespace nv::testsupport
