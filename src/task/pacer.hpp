#pragma once
// The pacer: a few threads that send the samples of every running pipeline at the
// moment each is due. A pipeline runs ahead of the wire, its sink holding up to
// kSinkAhead samples; the pacer takes them in batches, so the pipeline's streaming
// thread sleeps once per batch rather than once per datagram, and a pacer thread wakes
// once per due time of its streams, whatever their number.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace nv::task {

// Samples a pipeline's sink holds before its streaming thread waits, and the batch the
// pacer takes at once.
inline constexpr std::size_t kSinkAhead = 64;
inline constexpr std::chrono::milliseconds kFirstListenerWait{25};

class pacedStream {
public:
    // On the pacer's thread, without waiting: the next sample's bytes as Send will send
    // them, and its PTS (ns), or false when the sink holds none now.
    using Pull = std::function<bool(std::vector<std::uint8_t>& bytes, std::uint64_t& pts)>;
    // On the pacer's thread: the pipeline's base time (ns on the steady clock); a sample
    // is due at base time + PTS.
    using BaseTime = std::function<std::uint64_t()>;
    // On the pacer's thread, one sample at a time; it must not wait.
    using Send = std::function<void(std::span<const std::uint8_t> sample)>;
    // Once, after End, when the last sample went out; it must not wait.
    using Drained = std::function<void()>;
    // On the pacer's thread, without waiting: someone hears what is sent now.
    using Heard = std::function<bool()>;
    // Pull, Send, Drained and Heard run with the pacer's lock held, which Ready, End,
    // Hold, Go and Close take: none of them may call back into a stream.

    // The first sample waits until it is heard, at most kFirstListenerWait: a device told
    // to start just before the pipeline did then hears the media from its start. Every
    // later sample keeps its distance to the first.
    static std::shared_ptr<pacedStream> Open(Pull pull, BaseTime base, Send send, Drained drained, Heard heard);
    virtual ~pacedStream() = default;

    // From the sink, on the streaming thread: a sample can be pulled.
    virtual void Ready() = 0;
    // From the sink, on the streaming thread: no sample follows those it holds.
    virtual void End() = 0;
    // Nothing goes out from the return of Hold until Go.
    virtual void Hold() = 0;
    virtual void Go() = 0;
    // Nothing goes out from the return of Close, and nothing more is pulled: before the
    // pipeline is set to NULL.
    virtual void Close() = 0;
    // A sample went out.
    virtual bool Sent() const = 0;
};

}  // namespace nv::task
