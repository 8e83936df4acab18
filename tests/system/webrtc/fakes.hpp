/*
 * Stands in for both ends of a stream, so that a test can script what comes in and read back what
 * goes out. Packages fed to FakeSource wait in a channel until GetPackage takes them, and FakeSink
 * keeps the wire bytes put to it. FakeClient joins a recording track to a command channel that its
 * own thread drains until the channel closes. Counters are atomic and recordings sit behind
 * mutexes, so a test may look while other threads write.
 */
#pragma once
// Endpoints and tracks under the test's control.
#include "common/utils/chan.hpp"
#include "system/webrtc/channel.hpp"
#include "system/webrtc/stream/stream.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace nv::system::webrtc::testing {

// GetPackage hands out what the test feeds; a fed none is a broken stream.
class FakeSource : public stream::ISource {
public:
    FakeSource(std::uint8_t audio, std::uint8_t video) : audio_(audio), video_(video) {}

    std::uint8_t AudioPayloadType() override { return audio_; }
    void Close() override { ++closes; }
    bool Connect(const std::string&) override {
        ++connects;
        return connectOk;
    }
    // Pop yields an optional around an optional: the outer one is empty once the channel has
    // closed, the inner one after Break(). Both reach the reader as none.
    std::optional<stream::Package> GetPackage() override {
        auto next = packages.Pop();
        return next ? *next : std::nullopt;
    }
    void PutAFarendPacket(std::span<const std::int16_t>) override {}
    std::uint8_t VideoPayloadType() override { return video_; }

    void Feed(bool video, std::uint8_t byte) { Feed(video, std::vector<std::uint8_t>{byte}); }
    void Feed(bool video, std::vector<std::uint8_t> frame) {
        // Every frame lasts 960, which is 20 ms on a 48 kHz clock; video frames get the same
        // figure.
        packages.Post(stream::Package{{std::move(frame), 960}, video});
    }
    void Break() { packages.Post(std::nullopt); }

    std::atomic<int> connects{0}, closes{0};
    std::atomic<bool> connectOk{true};
    common::utils::Chan<std::optional<stream::Package>> packages{64};

private:
    const std::uint8_t audio_, video_;
};

class FakeSink : public stream::ISink {
public:
    void Close() override { ++closes; }
    bool Connect(const std::string&) override { return true; }
    void PutAPacket(const stream::RtpPacket& p) override {
        std::scoped_lock lk(mu);
        audio.push_back(p.Wire);
    }
    void PutVPacket(const stream::RtpPacket& p) override {
        std::scoped_lock lk(mu);
        video.push_back(p.Wire);
    }
    // The MIME type must match exactly, case included. A refused codec is counted too, and offers
    // is shared with SetVCodec.
    bool SetACodec(const stream::RemoteCodec& c) override {
        ++offers;
        return c.MimeType == "audio/opus";
    }
    void SetSource(std::shared_ptr<stream::ISource>) override {}
    bool SetVCodec(const stream::RemoteCodec& c) override {
        ++offers;
        return c.MimeType == "video/h264";
    }

    std::atomic<int> closes{0}, offers{0};
    // Guards audio and video; a test that reads them while packets may still arrive has to hold
    // it.
    std::mutex mu;
    std::vector<std::string> audio, video;
};

// A client's end of a source: the samples written to its track and the commands handed over.
class FakeClient {
public:
    explicit FakeClient(bool failWrites = false)
        : track_(std::make_shared<Track>(failWrites)),
          channel(std::make_shared<ClientChannel>(
              ClientChannel{track_, std::make_shared<common::utils::Chan<CtrlStreamCmd>>(0)})) {
        waiter_ = std::thread([this] {
            while (auto cmd = channel->ctrlStream->Pop()) {
                std::scoped_lock lk(mu_);
                commands_.push_back(*cmd);
            }
        });
    }
    // Closing the channel is what ends the waiter's Pop loop, so it has to come before the join.
    ~FakeClient() {
        channel->ctrlStream->Close();
        waiter_.join();
    }
    std::vector<CtrlStreamCmd> Commands() {
        std::scoped_lock lk(mu_);
        return commands_;
    }
    std::vector<std::uint8_t> Samples() { return track_->Written(); }

private:
    struct Track : LocalTrack {
        explicit Track(bool fail) : fail(fail) {}
        Status WriteSample(const stream::MediaSample& s) override {
            if (fail) return Fail("track closed");
            std::scoped_lock lk(mu);
            // Only the first byte is kept, enough to tell apart frames made by the one-byte Feed;
            // an empty sample makes at() throw.
            written.push_back(s.Data.at(0));
            return {};
        }
        std::vector<std::uint8_t> Written() {
            std::scoped_lock lk(mu);
            return written;
        }
        const bool fail;
        std::mutex mu;
        std::vector<std::uint8_t> written;
    };
    // Stays declared above channel: members are initialised in declaration order, and channel's
    // initialiser copies this pointer.
    std::shared_ptr<Track> track_;

public:
    const std::shared_ptr<ClientChannel> channel;

private:
    std::mutex mu_;
    std::vector<CtrlStreamCmd> commands_;
    std::thread waiter_;
};

}  // namespace nv::system::webrtc::testing
