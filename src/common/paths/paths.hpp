#pragma once
// Every fixed path of the server, under the install root taken from NV_ROOT
// (empty in production), so tests and the local run use a folder of their own.
#include <string>

namespace nv::common::paths {

// The install-root prefix, read from NV_ROOT at each call.
std::string Root();

std::string ConfigFile();      // /etc/nvserver.conf
std::string NtpConf();         // /etc/ntp.conf
std::string MachineId();       // /etc/machine-id
std::string CaBundle();        // /etc/ssl/certs/ca-certificates.crt: the trusted authorities
std::string Home();            // /home/nvserver
std::string HomeFile(const std::string& name);  // /home/nvserver/<name>
std::string LogoFile();        // /home/nvserver/logo.png
std::string FirmwareDir();     // /home/nvserver/firmware
std::string FirmwarePackage(); // /home/nvserver/firmware/update.swu
std::string Norvale();         // /usr/local/norvale
std::string WebDir();          // /usr/local/norvale/web
std::string SslDir();          // /usr/local/norvale/ssl

}  // namespace nv::common::paths
