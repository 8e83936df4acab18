#pragma once
// Storage deadlines. Every storage call ends by SelectTimeout after it was asked
// for, whatever it waited on first: a pooled connection, or the service lock that
// a service holds across its storage calls (StorageLock).
#include "common/utils/error.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace nv::common::db {

inline constexpr std::chrono::seconds SelectTimeout{5};
// What an operation under a deadline that has passed fails with.
inline constexpr const char* kErrDeadlineExceeded = "context deadline exceeded";

using Deadline = std::chrono::steady_clock::time_point;

namespace detail {
// The deadline that the next storage call on this thread keeps, set while a
// StorageLock is held and taken by that call.
std::optional<Deadline>& pendingDeadline();
}  // namespace detail

// The deadline of a storage call asked for now: SelectTimeout from now, or the one
// its StorageLock began with, for the first call made under that lock.
Deadline CallDeadline();

// A service lock held for a call that goes to storage. Waiting for the lock counts
// against the storage deadline: the first storage call under it keeps the deadline
// that began when the lock was asked for, and a lock that doesn't come by then is
// the deadline error, without any storage call.
template <class Mutex>
class StorageLock {
public:
    StorageLock(std::unique_lock<Mutex> lock, Deadline deadline)
        : lock_(std::move(lock)), previous_(std::exchange(detail::pendingDeadline(), deadline)) {}
    StorageLock(StorageLock&& o) noexcept : lock_(std::move(o.lock_)), previous_(o.previous_), active_(o.active_) {
        o.active_ = false;
    }
    StorageLock& operator=(StorageLock&&) = delete;
    ~StorageLock() {
        if (active_) detail::pendingDeadline() = previous_;
    }
    // For a caller that releases the lock early.
    std::unique_lock<Mutex>& Held() { return lock_; }

private:
    std::unique_lock<Mutex> lock_;
    std::optional<Deadline> previous_;  // of an enclosing lock, restored at the end
    bool active_ = true;
};

template <class Mutex>
Result<StorageLock<Mutex>> LockForStorage(Mutex& mu) {
    const Deadline deadline = std::chrono::steady_clock::now() + SelectTimeout;
    std::unique_lock lock(mu, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return Fail(kErrDeadlineExceeded);
    return StorageLock<Mutex>(std::move(lock), deadline);
}

}  // namespace nv::common::db
