#pragma once
// A pipeline's bus and the messages taken from it.
#include "common/gst/caps.hpp"
#include "common/gst/enums.hpp"
#include "common/gst/handle.hpp"
#include "common/utils/error.hpp"

#include <chrono>
#include <string>

namespace nv::common::gst {

struct StateChange {
    StateOptions oldState = StateVoidPending;
    StateOptions newState = StateVoidPending;
    StateOptions pending = StateVoidPending;
};

class Message {
public:
    Message() = default;
    explicit Message(Handle<GstMessage> h) : h_(std::move(h)) {}
    GstMessage* Native() const { return h_.get(); }
    explicit operator bool() const { return bool(h_); }

    MessageType GetType() const;
    // GStreamer's short name of the type, e.g. "eos".
    std::string GetName() const;
    // Borrowed from this message; empty when it has none.
    Structure GetStructure() const;
    // For state-changed messages; all StateVoidPending for any other.
    StateChange ParseStateChanged() const;

private:
    Handle<GstMessage> h_;
};

class Bus {
public:
    Bus() = default;
    explicit Bus(Handle<GstBus> h) : h_(std::move(h)) {}
    GstBus* Native() const { return h_.get(); }
    explicit operator bool() const { return bool(h_); }

    // Does not wait: empty when nothing is pending.
    Message Pop() const;
    // Waits without limit; "no message in bus" when GStreamer gives none.
    Result<Message> PopTimed() const;
    // Waits without limit for a message of one of the types.
    Message Pull(MessageType types) const;
    // Empty when the time-out passes first.
    Message TimedPopFiltered(std::chrono::nanoseconds timeout, MessageType types) const;
    bool HavePending() const;

private:
    Handle<GstBus> h_;
};

}  // namespace nv::common::gst
