#pragma once
// What the link thread takes from paho's threads, which post without waiting.
// Messages wait in arrival order, and those beyond kLinkEventCapacity are dropped. A
// connection event is never dropped: the link acts on the connection's present state,
// so only the latest one waits, replacing one not taken yet, and it is taken first.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace nv::nvserver::proxy {

inline constexpr std::size_t kLinkEventCapacity = 256;

struct LinkEvent {
    enum Kind { Connected, Lost, ConnectFailed, Message } kind = Message;
    std::string topic;
    std::string payload;  // the payload of a message; the reason of a failed connect
};

class LinkEvents {
public:
    using Clock = std::chrono::steady_clock;

    // False when the event was dropped: a message beyond the capacity, or anything
    // once closed.
    bool Post(LinkEvent ev);
    // The next event, waiting until `deadline` (without one, for as long as it takes);
    // nullopt on timeout or once closed.
    std::optional<LinkEvent> Next(std::optional<Clock::time_point> deadline = std::nullopt);
    // Wakes the reader; later posts are dropped.
    void Close();
    bool Closed() const;

private:
    std::optional<LinkEvent> take();

    mutable std::mutex mu_;
    std::condition_variable ready_;
    std::optional<LinkEvent> connection_;
    std::deque<LinkEvent> messages_;
    bool closed_ = false;
};

}  // namespace nv::nvserver::proxy
