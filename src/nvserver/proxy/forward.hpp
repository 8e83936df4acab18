#pragma once
// The WebSocket messages waiting to go to the cloud. The hub's broadcaster posts every
// message here without waiting; the queue takes it only once the agent has its identity
// and while fewer than kWsChanCapacity wait, so the browsers are never held up.
#include "common/json/json.hpp"
#include "common/utils/chan.hpp"

#include <atomic>
#include <cstddef>
#include <optional>

namespace nv::nvserver::proxy {

inline constexpr std::size_t kWsChanCapacity = 100;

class WsForwardQueue {
public:
    // From here on messages are taken.
    void Open() { open_.store(true, std::memory_order_release); }
    // False when the message was dropped.
    bool Post(const common::json::Value& msg) { return open_.load(std::memory_order_acquire) && chan_.TryPost(msg); }
    // The next message; nullopt once closed.
    std::optional<common::json::Value> Pop() { return chan_.Pop(); }
    void Close() { chan_.Close(); }

private:
    std::atomic<bool> open_{false};
    common::utils::Chan<common::json::Value> chan_{kWsChanCapacity};
};

}  // namespace nv::nvserver::proxy
