#pragma once
// What joins a source to one client: the client's local track, which the source's
// reader writes samples to, and a hand-over of control commands to the client.
#include "common/utils/chan.hpp"
#include "common/utils/error.hpp"
#include "system/webrtc/stream/stream.hpp"

#include <memory>

namespace nv::system::webrtc {

enum CtrlStreamCmd : int {
    CmdSourceEnded = 1,         // the client closes itself
    CmdSourceReconnecting = 2,  // the client ignores it
};

// A track that sends media to the browser.
class LocalTrack {
public:
    virtual ~LocalTrack() = default;
    virtual Status WriteSample(const stream::MediaSample& sample) = 0;
};

struct ClientChannel {
    std::shared_ptr<LocalTrack> dataStream;
    // Capacity 0: a command is handed over only when the client's waiter takes it; once
    // the client has closed it, commands are dropped.
    std::shared_ptr<common::utils::Chan<CtrlStreamCmd>> ctrlStream;

    Status SendStreamData(const stream::MediaSample& sample) const { return dataStream->WriteSample(sample); }
    // False when the client has closed: the command is dropped.
    bool SendCtrlData(CtrlStreamCmd cmd) const { return ctrlStream->Post(cmd); }
};

}  // namespace nv::system::webrtc
