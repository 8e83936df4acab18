/*
 * Ties a task's life to the audio codec: SetACodec starts the task through the task service,
 * PutAPacket publishes packets under its id, and Close stops it. started_, guarded by mu_, records
 * whether there is a task to stop.
 */
#include "system/webrtc/stream/caller.hpp"

#include "srvmagn/srvmagn.hpp"
#include "system/webrtc/stream/stream_internal.hpp"

#include <utility>

namespace nv::system::webrtc::stream {
namespace {

constexpr std::string_view kOpus = "audio/opus";
constexpr std::uint32_t kOpusClockRate = 48000;

}  // namespace

void sSinkCaller::Close() {
    bool started = false;
    {
        std::scoped_lock lk(mu_);
        // Clearing the flag in the same step as reading it lets only one of several Close calls
        // send the stop.
        started = std::exchange(started_, false);
    }
    if (!started) return;
    if (auto r = srvmagn::CallServiceApi(srvmagn::TaskSrv, "stop", task_); !r)
        logger()->warn("stop caller task {} failed: {}", task_, r.error().msg);
}

bool sSinkCaller::Connect(const std::string&) { return true; }

void sSinkCaller::PutAPacket(const RtpPacket& packet) {
    srvmagn::PublishMessage("system", "AvPackage", srvmagn::TaskStreamPackage{task_, packet.Wire});
}

void sSinkCaller::PutVPacket(const RtpPacket&) {}

bool sSinkCaller::SetACodec(const RemoteCodec& codec) {
    std::scoped_lock lk(mu_);
    if (codec.MimeType != kOpus || codec.ClockRate != kOpusClockRate) return false;
    if (started_) return true;
    // Called under the lock, so two offers at once cannot start the task twice. On failure
    // started_ stays false, and Close then sends no stop.
    if (auto r = srvmagn::CallServiceApi(srvmagn::TaskSrv, "start", task_); !r) {
        logger()->warn("start caller task {} failed: {}", task_, r.error().msg);
        return false;
    }
    started_ = true;
    return true;
}

void sSinkCaller::SetSource(std::shared_ptr<ISource>) {}

// Sink::setSrc closes a sink that refuses video while it has no audio source, so audio has to be
// set first.
bool sSinkCaller::SetVCodec(const RemoteCodec&) { return false; }

}  // namespace nv::system::webrtc::stream
