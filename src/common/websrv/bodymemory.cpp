/*
 * Limits the memory that request bodies hold at one time across the process. A BodyMemory owns a
 * share of the atomic total gHeld, taken by Reserve, raised by Cover and given back on
 * destruction; moving a share empties the source, so it is returned once.
 */
#include "common/websrv/limits_internal.hpp"

#include "common/websrv/server.hpp"

#include <atomic>
#include <utility>

namespace nv::common::websrv::internal {
namespace {

std::atomic<std::uint64_t> gHeld{0};

bool take(std::uint64_t bytes) {
    std::uint64_t held = gHeld.load();
    do {
        // The total never passes the limit, so this subtraction cannot wrap, while held + bytes
        // could. A failed exchange reloads held and the check runs again.
        if (bytes > kMaxBodyMemory - held) return false;
    } while (!gHeld.compare_exchange_weak(held, held + bytes));
    return true;
}

}  // namespace

std::optional<BodyMemory> BodyMemory::Reserve(std::uint64_t bytes) {
    if (!take(bytes)) return std::nullopt;
    BodyMemory share;
    share.bytes_ = bytes;
    return share;
}

// Takes only the difference: growing from 10 to 30 asks for 20. On false the share keeps its 10.
bool BodyMemory::Cover(std::uint64_t bytes) {
    if (bytes <= bytes_) return true;
    if (!take(bytes - bytes_)) return false;
    bytes_ = bytes;
    return true;
}

BodyMemory::BodyMemory(BodyMemory&& o) noexcept : bytes_(std::exchange(o.bytes_, 0)) {}

BodyMemory& BodyMemory::operator=(BodyMemory&& o) noexcept {
    if (this != &o) {
        release();
        bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
}

BodyMemory::~BodyMemory() { release(); }

void BodyMemory::release() { gHeld.fetch_sub(std::exchange(bytes_, 0)); }

}  // namespace nv::common::websrv::internal
