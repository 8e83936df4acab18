/*
 * Lists, as text, the IPv4 and IPv6 addresses of the network interfaces that are up, loopback
 * included, one entry for each address.
 */
#include "system/webrtc/webrtc_internal.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

namespace nv::system::webrtc {

std::vector<std::string> LocalAddresses() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return {};
    // Takes ownership only after getifaddrs succeeded, since the pointer means nothing on failure;
    // the one call of freeifaddrs releases every node.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);
    std::vector<std::string> out;
    for (const ifaddrs* i = list.get(); i; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so this test must come before
        // sa_family is read.
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            // A link-local address needs its interface, which a candidate cannot carry.
            if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        out.emplace_back(text);
    }
    return out;
}

}  // namespace nv::system::webrtc
