#pragma once
// A locked first-in-first-out list of dynamically typed items.
#include <any>
#include <cstddef>
#include <deque>
#include <mutex>

namespace nv::common::utils {

class Queue {
public:
    void Push(std::any item) {
        std::scoped_lock lk(locker_);
        container_.push_back(std::move(item));
    }
    // The head item, or an empty value when the queue is empty.
    std::any Pop() {
        std::scoped_lock lk(locker_);
        if (container_.empty()) return {};
        std::any head = std::move(container_.front());
        container_.pop_front();
        return head;
    }
    std::size_t Len() const {
        std::scoped_lock lk(locker_);
        return container_.size();
    }

private:
    std::deque<std::any> container_;
    mutable std::mutex locker_;
};

inline Queue NewQueue() { return {}; }

}  // namespace nv::common::utils
