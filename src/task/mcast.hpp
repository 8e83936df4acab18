#pragma once
// The multicast areas of one running task: area 0 is reached through the group
// 231.10.5.84, every other area through one of its devices, the proxy. Every datagram of
// the task goes to each area at the task's port.
#include "task/packet.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nv::task {

// A room device as its state reports describe it.
struct taskReceiver {
    std::optional<IpAddr> addr;  // none until a report gives one
    std::string revTask;         // the task it last reported receiving
    std::string deviceID;
    std::uint32_t mcastID = 0;  // its multicast area
};

struct MCastDev {
    std::optional<IpAddr> Addr;
    std::int64_t UpdateTime = 0;  // Unix seconds: joined the area or changed its address
};

struct MCastNet {
    std::map<std::string, MCastDev> Dev;
    std::string ProxyDev;            // empty in area 0
    std::optional<IpAddr> dstAddr;  // the group in area 0, else the proxy's address

    // Makes the device with the latest UpdateTime the proxy (the first met among equals);
    // its id, empty when the area has no device. The port is not used.
    std::string ChooseNewProxy(int port);
};

class MCastList {
public:
    explicit MCastList(int port) : Port_(port) {}
    MCastList(const MCastList&) = delete;
    MCastList& operator=(const MCastList&) = delete;

    int Port() const { return Port_; }

    // Puts the device into its area (moving it out of another one).
    void AddDev(const taskReceiver& receiver);
    void RemoveDev(const std::string& deviceID);
    // The area number and a copy of the area holding the device, or 0 and none.
    std::pair<std::uint32_t, std::optional<MCastNet>> FindSubNetByDevID(const std::string& deviceID) const;

    // No area: nobody hears a datagram.
    bool Empty() const;
    // Sends the datagram once to every area. Sends of one task may run side by side.
    void Transmit(std::span<const std::uint8_t> datagram) const;

private:
    // Where Transmit sends: each area's dstAddr, kept beside Net_ so that a send walks
    // one short array rather than the tree.
    struct destination {
        IpAddr addr;
        bool group;  // area 0
    };

    std::map<std::uint32_t, MCastNet>::iterator findArea(const std::string& deviceID);
    void addDev(const taskReceiver& receiver);
    void removeDev(const std::string& deviceID);
    void refreshDestinations();

    std::map<std::uint32_t, MCastNet> Net_;
    std::vector<destination> destinations_;
    const int Port_;
    mutable std::shared_mutex RwMutex_;  // over Net_ and all it holds, and destinations_
};

}  // namespace nv::task
