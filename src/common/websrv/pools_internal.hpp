#pragma once
// The threads of the route classes other than Inline, made once at start-up.
#include "common/websrv/routeclass.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace nv::common::websrv::internal {

inline constexpr const char* kStorageThreadName = "nv-storage";
inline constexpr const char* kBusThreadName = "nv-bus";
inline constexpr const char* kHashingThreadName = "nv-hash";
inline constexpr const char* kLongJobThreadName = "nv-job";

// Queues `job` on the threads of `cls` (not Inline); false, with the job dropped,
// when the class holds all it may, or `address` (the client's) holds its share.
// Hashing's share is kHashingPerAddress, at most half its threads; an empty address
// (127.0.0.1, the cloud relay for all its users) counts only in the class's bound.
// `job` learns whether it waited past kMaxQueueWait (Storage and Bus only): such a job
// answers 503 instead of running. What it returns hands its reply on, and runs once the
// job's place in the class is free again, so the client's next request finds it free.
using Delivery = std::move_only_function<void()>;
bool Offload(RouteClass cls, const std::string& address, std::move_only_function<Delivery(bool late)> job);
// Requests the class holds, running and queued.
int Held(RouteClass cls);
// The threads the class runs on.
int Threads(RouteClass cls);
// What one client address may hold of the class; 0 when it is not shared out.
int Share(RouteClass cls);

}  // namespace nv::common::websrv::internal
