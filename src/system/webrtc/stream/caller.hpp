#pragma once
// The paging-console sink "caller://<task id>": the browser's Opus packets go undecoded
// onto the bus for the task service, which runs the task while the sink is fed.
#include "system/webrtc/stream/stream.hpp"

#include <mutex>
#include <string>

namespace nv::system::webrtc::stream {

class sSinkCaller : public ISink {
public:
    explicit sSinkCaller(std::string task) : task_(std::move(task)) {}

    // Stops the task when this sink started it.
    void Close() override;
    // Starts nothing yet: the task starts once a codec is accepted.
    bool Connect(const std::string& address) override;
    // Publishes the packet as "system:AvPackage"; waits while the task's queue is full.
    void PutAPacket(const RtpPacket& packet) override;
    void PutVPacket(const RtpPacket& packet) override;
    // Opus at 48000 Hz, whatever payload number the browser gave it; the first accepted
    // codec starts the task, and a failed start refuses the codec.
    bool SetACodec(const RemoteCodec& codec) override;
    void SetSource(std::shared_ptr<ISource> source) override;
    bool SetVCodec(const RemoteCodec& codec) override;

private:
    const std::string task_;
    std::mutex mu_;
    bool started_ = false;
};

}  // namespace nv::system::webrtc::stream
