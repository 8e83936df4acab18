#pragma once
// Where a route's handler runs. Each class has threads and a bound of its own, so a
// class that is busy or full makes no other class wait or fail.
namespace nv::common::websrv {

enum class RouteClass {
    // On the I/O thread that read the request: files, pages, the socket upgrade, and
    // routes that read only the login cache.
    Inline,
    // Handlers that read storage or call the bus: as many threads as storage connections.
    Storage,
    // Handlers that only steer a running task over the bus, never reading storage: a
    // frozen database, which holds every Storage thread, never holds them up.
    Bus,
    // Password hashing: one thread a core, and a small share for each client address.
    Hashing,
    // Git syncs, the MS SQL sync, the XLSX export, upload checks.
    LongJob,
};

}  // namespace nv::common::websrv
