#pragma once
// HTTP and HTTPS listeners that serve an Engine. Connections are read and written
// on a pool of I/O threads; a route's handler runs where its class says
// (RouteClass): on the I/O thread, or on its class's threads, its reply then
// written from the connection's strand.
#include "common/utils/error.hpp"
#include "common/websrv/body.hpp"
#include "common/websrv/router.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nv::common::websrv {

inline constexpr std::size_t kMaxHeaderSize = 64 * 1024;
// For a request's header (or the TLS handshake), and the longest a body may pause.
inline constexpr std::chrono::seconds kReadTimeout{30};
// A body must come at kMinBodyRate on average once kBodyGrace has passed since its
// header (bytes a second): a body of up to 320 KiB has kBodyGrace in all, a 512 MiB
// upload at 1 MB/s goes through, and a client that trickles loses its connection.
inline constexpr std::uint64_t kMinBodyRate = 32 * 1024;
inline constexpr std::chrono::seconds kBodyGrace{10};
// The bodies read into memory, over all connections at once; a body that finds no
// room waits up to kBodyMemoryWait for it, then gets 503.
inline constexpr std::uint64_t kMaxBodyMemory = 64ull * 1024 * 1024;
inline constexpr std::chrono::seconds kBodyMemoryWait{2};
// Connections open at once over all listeners, WebSockets included, and from one
// client address; 127.0.0.1 (the cloud relay, for all its users) counts only in
// the total. A connection past either is closed at once.
inline constexpr int kMaxConnections = 2048;
inline constexpr int kMaxConnectionsPerAddress = 256;
// A listener whose accept failed (out of descriptors) waits this long before the next.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};
// For each chunk of a reply written, so long downloads are not cut.
inline constexpr std::chrono::seconds kWriteTimeout{30};
inline constexpr int kIoThreads = 16;
// The threads of each route class and the requests it holds, running and queued; a
// request past its class's bound is answered 503 at once, and no other class sees it.
// Storage: as many threads as the storage pool has connections.
inline constexpr int kStorageThreads = 32;
inline constexpr int kStorageHeld = 1024;
inline constexpr int kBusThreads = 8;
inline constexpr int kBusHeld = 256;
// Hashing: one thread for each core the process may run on, four requests held for
// each, at most kHashingPerAddress of them (and half the threads) from one client
// address.
inline constexpr int kHashingHeldPerThread = 4;
inline constexpr int kHashingPerAddress = 4;
inline constexpr int kLongJobThreads = 4;
inline constexpr int kLongJobHeld = 16;
// A Storage or Bus request that has waited this long in its class's queue is answered
// 503 when a thread takes it, without running: each of its storage calls may take the
// 5 s deadline, so it is answered within 6 s of its arrival even while every thread
// waits on a frozen database.
inline constexpr std::chrono::seconds kMaxQueueWait{1};

// PEM certificate (chain) and key files.
struct TlsFiles {
    std::string CertFile;
    std::string KeyFile;
};

class Listener {
public:
    virtual ~Listener() = default;
    virtual int Port() const = 0;
    // Stops accepting; open connections finish on their own.
    virtual void Close() = 0;
};

// Binds `address`:`port` and serves `engine` there, over TLS when `tls` is given.
// An empty address listens on every address (IPv6 and IPv4). The error says why
// the socket could not be bound or the certificate not loaded.
Result<std::shared_ptr<Listener>> Listen(std::shared_ptr<const Engine> engine, const std::string& address, int port,
                                         const std::optional<TlsFiles>& tls = std::nullopt);

}  // namespace nv::common::websrv
