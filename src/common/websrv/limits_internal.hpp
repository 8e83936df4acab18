#pragma once
// What a client can make the front hold: a connection slot for every connection,
// within the total and its address's bound, and a share of the memory that request
// bodies may take across all connections.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace nv::common::websrv::internal {

// Held by a connection for as long as it is open, WebSocket included.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    // nullopt when kMaxConnections are open, or kMaxConnectionsPerAddress from `remote`.
    static std::optional<ConnectionSlot> Take(const boost::asio::ip::address& remote);
    ConnectionSlot(ConnectionSlot&& o) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&& o) noexcept;
    ~ConnectionSlot();
    // The client's address as its bound counts it; empty for 127.0.0.1.
    const std::string& Address() const { return address_; }

private:
    void release();
    bool held_ = false;
    std::string address_;  // empty for the address that is not bounded on its own
};

// A share of kMaxBodyMemory, held while a body is read into memory and handled.
class BodyMemory {
public:
    BodyMemory() = default;
    // nullopt while the bodies held already leave no room for `bytes`.
    static std::optional<BodyMemory> Reserve(std::uint64_t bytes);
    // Grows the share to `bytes` when it is smaller; false when there is no room.
    bool Cover(std::uint64_t bytes);
    BodyMemory(BodyMemory&& o) noexcept;
    BodyMemory& operator=(BodyMemory&& o) noexcept;
    ~BodyMemory();

private:
    void release();
    std::uint64_t bytes_ = 0;
};

}  // namespace nv::common::websrv::internal
