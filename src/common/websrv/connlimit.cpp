/*
 * Counts open connections, in total and by remote address, and refuses new ones past either limit.
 * Take raises the counts and hands back a slot; the slot's destructor lowers them, so it has to
 * live as long as the connection. One mutex guards both counts, which change together.
 */
#include "common/websrv/limits_internal.hpp"

#include "common/websrv/server.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace nv::common::websrv::internal {
namespace {

struct Connections {
    std::mutex mu;
    int total = 0;
    std::unordered_map<std::string, int> byAddress;
};

Connections& connections() {
    static Connections* c = new Connections;  // sessions may end while the process exits
    return *c;
}

// The cloud relay connects from 127.0.0.1 for every user it carries.
std::string boundedAddress(const boost::asio::ip::address& remote) {
    // An IPv4 client seen as a mapped IPv6 address is counted under its plain IPv4 form, so both
    // share one count. The empty result marks a connection that counts in the total alone.
    const auto addr = remote.is_v6() && remote.to_v6().is_v4_mapped()
                          ? boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                                                                       remote.to_v6()))
                          : remote;
    if (addr.is_v4() && addr.to_v4() == boost::asio::ip::address_v4::loopback()) return "";
    return addr.to_string();
}

}  // namespace

std::optional<ConnectionSlot> ConnectionSlot::Take(const boost::asio::ip::address& remote) {
    ConnectionSlot slot;
    slot.address_ = boundedAddress(remote);
    auto& c = connections();
    std::scoped_lock lk(c.mu);
    if (c.total >= kMaxConnections) return std::nullopt;
    if (!slot.address_.empty()) {
        int& n = c.byAddress[slot.address_];
        if (n >= kMaxConnectionsPerAddress) return std::nullopt;
        ++n;
    }
    ++c.total;
    // Set only once the counts are raised, so a slot dropped on a refusal above gives nothing
    // back.
    slot.held_ = true;
    return slot;
}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& o) noexcept
    : held_(std::exchange(o.held_, false)), address_(std::move(o.address_)) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& o) noexcept {
    if (this != &o) {
        // Must run before address_ is replaced, as it looks up the old address.
        release();
        held_ = std::exchange(o.held_, false);
        address_ = std::move(o.address_);
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::release() {
    // A moved-from slot stops here, so a connection is given back once.
    if (!std::exchange(held_, false)) return;
    auto& c = connections();
    std::scoped_lock lk(c.mu);
    --c.total;
    if (address_.empty()) return;
    auto it = c.byAddress.find(address_);
    // Dropping the entry at zero keeps the map from growing with every address ever seen.
    if (it != c.byAddress.end() && --it->second == 0) c.byAddress.erase(it);
}

}  // namespace nv::common::websrv::internal
