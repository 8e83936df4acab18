/*
 * Passes events from the posting threads to one reader under a single mutex. Post fills the
 * connection slot or the message queue and signals after unlocking; Next sleeps until something
 * waits, then has take pick it under the same lock. Once closed, Next returns nullopt even if
 * events still wait.
 */
#include "nvserver/proxy/inbox.hpp"

#include <utility>

namespace nv::nvserver::proxy {

bool LinkEvents::Post(LinkEvent ev) {
    {
        std::scoped_lock lk(mu_);
        if (closed_) return false;
        if (ev.kind != LinkEvent::Message) {
            connection_ = std::move(ev);
        } else {
            if (messages_.size() >= kLinkEventCapacity) return false;
            messages_.push_back(std::move(ev));
        }
    }
    ready_.notify_one();
    return true;
}

std::optional<LinkEvent> LinkEvents::Next(std::optional<Clock::time_point> deadline) {
    std::unique_lock lk(mu_);
    const auto waiting = [&] { return closed_ || connection_ || !messages_.empty(); };
    if (deadline) ready_.wait_until(lk, *deadline, waiting);
    else ready_.wait(lk, waiting);
    if (closed_) return std::nullopt;
    return take();
}

void LinkEvents::Close() {
    {
        std::scoped_lock lk(mu_);
        closed_ = true;
    }
    ready_.notify_all();
}

bool LinkEvents::Closed() const {
    std::scoped_lock lk(mu_);
    return closed_;
}

// Needs mu_ held by the caller. After a timeout both stores are empty, which gives Next its
// nullopt.
std::optional<LinkEvent> LinkEvents::take() {
    if (connection_) return std::exchange(connection_, std::nullopt);
    if (messages_.empty()) return std::nullopt;
    LinkEvent ev = std::move(messages_.front());
    messages_.pop_front();
    return ev;
}

}  // namespace nv::nvserver::proxy
