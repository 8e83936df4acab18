/*
 * Builds each path as the install root plus a fixed suffix. Nothing is cached, so a changed
 * NV_ROOT shows in the next call.
 */
#include "common/paths/paths.hpp"

#include <cstdlib>

namespace nv::common::paths {
namespace {
std::string under(const char* fixed) { return Root() + fixed; }
}  // namespace

// Trailing slashes go because each suffix starts with one: "/tmp/x//" leads to
// "/tmp/x/etc/ntp.conf", and a root of "/" becomes empty, the same as unset.
std::string Root() {
    const char* root = std::getenv("NV_ROOT");
    // A std::string must not be built from a null pointer.
    std::string r = root ? root : "";
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}

std::string ConfigFile() { return under("/etc/nvserver.conf"); }
std::string NtpConf() { return under("/etc/ntp.conf"); }
std::string MachineId() { return under("/etc/machine-id"); }
std::string CaBundle() { return under("/etc/ssl/certs/ca-certificates.crt"); }
std::string Home() { return under("/home/nvserver"); }
std::string HomeFile(const std::string& name) { return Home() + "/" + name; }
std::string LogoFile() { return HomeFile("logo.png"); }
std::string FirmwareDir() { return HomeFile("firmware"); }
std::string FirmwarePackage() { return FirmwareDir() + "/update.swu"; }
std::string Norvale() { return under("/usr/local/norvale"); }
std::string WebDir() { return Norvale() + "/web"; }
std::string SslDir() { return Norvale() + "/ssl"; }

}  // namespace nv::common::paths
