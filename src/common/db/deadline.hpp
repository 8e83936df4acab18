#pragma once
// Storage deadlines. Every storage call ends by its deadline: SelectTimeout after it was
// asked for, whatever it waited on first (a pooled connection, or the service lock that
// a service holds across its storage calls, StorageLock, whose deadline the service
// passes to the calls it makes under it).
#include "common/utils/error.hpp"

#include <chrono>
#include <mutex>
#include <utility>

namespace nv::common::db {

inline constexpr std::chrono::seconds SelectTimeout{5};
// What an operation under a deadline that has passed fails with.
inline constexpr const char* kErrDeadlineExceeded = "context deadline exceeded";

using Deadline = std::chrono::steady_clock::time_point;

// The deadline of a storage call asked for now.
inline Deadline CallDeadline() { return std::chrono::steady_clock::now() + SelectTimeout; }

// A service lock held for a call that goes to storage. Waiting for the lock counts
// against the storage deadline: the service passes the deadline that began when the
// lock was asked for (Deadline()) to the storage calls it makes under it, and a lock
// that doesn't come by then is the deadline error, without any storage call.
template <class Mutex>
class StorageLock {
public:
    StorageLock(std::unique_lock<Mutex> lock, ::nv::common::db::Deadline deadline)
        : lock_(std::move(lock)), deadline_(deadline) {}
    ::nv::common::db::Deadline Deadline() const { return deadline_; }
    // For a caller that releases the lock early.
    std::unique_lock<Mutex>& Held() { return lock_; }

private:
    std::unique_lock<Mutex> lock_;
    ::nv::common::db::Deadline deadline_;
};

template <class Mutex>
Result<StorageLock<Mutex>> LockForStorage(Mutex& mu) {
    const Deadline deadline = CallDeadline();
    std::unique_lock lock(mu, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return Fail(kErrDeadlineExceeded);
    return StorageLock<Mutex>(std::move(lock), deadline);
}

}  // namespace nv::common::db
