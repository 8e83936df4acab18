// Area membership, proxy choice and sending to every area.
#include "task/mcast.hpp"

#include "common/utils/date.hpp"

#include <mutex>

namespace nv::task {
namespace {

// Keeps a map from area number to member devices and, derived from it, the flat address list that
// a send walks. AddDev and RemoveDev take the lock exclusively, let the lower-case helper change
// the map, then rebuild the list before unlocking, so Transmit never meets a half-built one. A
// device sits in at most one area, and an area is erased with its last device, which is why Empty
// only tests the map.
constexpr std::uint32_t kGroupArea = 0;

}  // namespace

std::string MCastNet::ChooseNewProxy(int /*port*/) {
    const std::pair<const std::string, MCastDev>* best = nullptr;
    for (const auto& entry : Dev)
        if (!best || entry.second.UpdateTime > best->second.UpdateTime) best = &entry;
    if (!best) return {};
    ProxyDev = best->first;
    // Copied even when unset: the area then drops out of destinations_ until its proxy reports an
    // address or another device takes over.
    dstAddr = best->second.Addr;
    return ProxyDev;
}

std::map<std::uint32_t, MCastNet>::iterator MCastList::findArea(const std::string& deviceID) {
    for (auto it = Net_.begin(); it != Net_.end(); ++it)
        if (it->second.Dev.contains(deviceID)) return it;
    return Net_.end();
}

void MCastList::AddDev(const taskReceiver& receiver) {
    std::unique_lock lk(RwMutex_);
    addDev(receiver);
    refreshDestinations();
}

void MCastList::RemoveDev(const std::string& deviceID) {
    std::unique_lock lk(RwMutex_);
    removeDev(deviceID);
    refreshDestinations();
}

// The caller holds RwMutex_ exclusively.
void MCastList::refreshDestinations() {
    destinations_.clear();
    for (const auto& [id, net] : Net_)
        if (net.dstAddr) destinations_.push_back({*net.dstAddr, id == kGroupArea});  // a proxy may have no address yet
}

void MCastList::addDev(const taskReceiver& receiver) {
    const std::uint32_t target = receiver.mcastID;
    auto current = findArea(receiver.deviceID);
    if (current != Net_.end() && current->first == target) {
        MCastNet& net = current->second;
        MCastDev& dev = net.Dev[receiver.deviceID];
        // A repeated report with the same address leaves UpdateTime alone, so it does not make the
        // device look newer to ChooseNewProxy.
        if (dev.Addr != receiver.addr) {
            dev.Addr = receiver.addr;
            dev.UpdateTime = common::utils::UnixNow();
            // A proxy that moved is reached at its new address; a report without one
            // must not silence the area.
            if (target != kGroupArea && net.ProxyDev == receiver.deviceID && receiver.addr)
                net.dstAddr = receiver.addr;
        }
        return;
    }
    if (current != Net_.end()) {
        MCastNet& old = current->second;
        old.Dev.erase(receiver.deviceID);
        if (old.Dev.empty())
            Net_.erase(current);
        else if (current->first != kGroupArea && old.ProxyDev == receiver.deviceID)
            old.ChooseNewProxy(Port_);
    }
    MCastNet& net = Net_[target];
    net.Dev[receiver.deviceID] = MCastDev{receiver.addr, common::utils::UnixNow()};
    if (target == kGroupArea) {
        net.ProxyDev.clear();
        net.dstAddr = mcastGroupAddr();
    } else {
        // The latest arrival becomes proxy at once, displacing the one before.
        net.ProxyDev = receiver.deviceID;
        net.dstAddr = receiver.addr;
    }
}

void MCastList::removeDev(const std::string& deviceID) {
    auto area = findArea(deviceID);
    if (area == Net_.end()) return;
    MCastNet& net = area->second;
    // Erased before a new proxy is chosen, otherwise the leaving device could be picked again.
    net.Dev.erase(deviceID);
    if (net.Dev.empty())
        Net_.erase(area);
    else if (area->first != kGroupArea && net.ProxyDev == deviceID)
        net.ChooseNewProxy(Port_);
}

std::pair<std::uint32_t, std::optional<MCastNet>> MCastList::FindSubNetByDevID(const std::string& deviceID) const {
    std::shared_lock lk(RwMutex_);
    for (const auto& [id, net] : Net_)
        if (net.Dev.contains(deviceID)) return {id, net};
    // 0 is also a real area number, so callers must test the optional, not the number.
    return {0, std::nullopt};
}

bool MCastList::Empty() const {
    std::shared_lock lk(RwMutex_);
    return Net_.empty();
}

void MCastList::Transmit(std::span<const std::uint8_t> datagram) const {
    // Held for the whole pass: a device joining or leaving waits until the last send returns.
    std::shared_lock lk(RwMutex_);
    for (const destination& to : destinations_) {
        if (to.group)
            sendMulticastPkt(datagram, to.addr, Port_);
        else
            sendUnicastPkt(datagram, to.addr, Port_);
    }
}

}  // namespace nv::task
