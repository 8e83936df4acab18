#pragma once
// The TCP link to an intercom device: raw 16-bit PCM both ways. Reads block the reader
// thread only (2 s without a byte fail the read); writes go through a short queue that
// the link's own writer drains, so a device that stops reading never holds its callers.
#include "common/utils/chan.hpp"
#include "common/utils/error.hpp"
#include "common/utils/posix.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nv::system::webrtc::stream {

class DeviceLink {
public:
    // `hostPort` is "host:port" ("[v6 address]:port" too).
    static Result<std::shared_ptr<DeviceLink>> Dial(std::string_view hostPort, std::chrono::milliseconds timeout);

    explicit DeviceLink(common::utils::Fd fd);
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;
    ~DeviceLink();

    // Fills `block` whole; fails on a read error, a closed link or a silent device.
    Status ReadFull(std::span<std::uint8_t> block);
    // Queues one whole block for the device; false when it was dropped (queue full or
    // link closed).
    bool Send(std::vector<std::uint8_t> block);
    // Wakes a blocked read and ends the writer; the socket is freed with the last owner.
    void Close();

private:
    void writeLoop();

    common::utils::Fd fd_;
    common::utils::Chan<std::vector<std::uint8_t>> outgoing_;
    std::thread writer_;
};

}  // namespace nv::system::webrtc::stream
