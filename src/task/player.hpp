#pragma once
// The player of one running task. A background loop walks the scheduled playlist: it
// sleeps until an item is due, has scenario items switched, runs a media pipeline per
// media item, and obeys play, pause and stop. The pacer sends each pipeline's samples to
// the task's areas at their time (pacer.hpp).
// Each change of state and of item goes to the task service (playerHost) and, as a
// control packet, to the devices. A player runs once; a new start makes a new player.
#include "common/gst/element.hpp"
#include "common/utils/chan.hpp"
#include "common/utils/error.hpp"
#include "task/mcast.hpp"
#include "task/model.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace nv::task {

// What a player asks of the task service; called on the player's threads, never with the
// player's lock held.
class playerHost {
public:
    virtual ~playerHost() = default;
    virtual void OnState(const std::string& taskId, const std::string& state) = 0;
    virtual void OnMedia(const std::string& taskId, const std::string& name) = 0;
    virtual void setRecevierStream(const std::string& taskId) = 0;
    virtual void setRecevierCtrl(const std::string& taskId) = 0;
    // The loop's last call, after its last re-evaluation of the devices.
    virtual void OnEnded(const std::string& taskId) = 0;
};

// The paging console's received RTP packets, handed over one by one (capacity 0).
using sourceChan = common::utils::Chan<std::string>;

class player : public std::enable_shared_from_this<player> {
public:
    static constexpr const char* kStop = "stop";
    static constexpr const char* kPlay = "play";
    static constexpr const char* kPause = "pause";
    static constexpr const char* kSleep = "sleep";
    static constexpr std::size_t kEventCapacity = 16;

    player(const player&) = delete;
    player& operator=(const player&) = delete;
    ~player();

    const std::string& TaskId() const { return TaskId_; }
    MCastList& Transmitter() { return Transmitter_; }

    // Only while the state is "stop": "player is busy" otherwise. The list is scheduled
    // (resolved on the bus) first.
    Status setPlayList(const std::vector<taskItem>& items);
    void setPlayListImmediately(const std::vector<taskItem>& items);
    // Makes this a paging-console player; set before play.
    void setSourceChan(std::shared_ptr<sourceChan> source);
    std::shared_ptr<sourceChan> getSourceChan() const;

    // Starts the loop the first time (an error when its thread cannot start, and the
    // player then never reports); afterwards resumes a paused player. None of the three
    // waits once the loop has ended, and then they do nothing.
    Status play();
    void stop();
    void pause();

    // State, current item's name, and the task record's volume and mute flag. The task
    // service changes those two under its own lock, which it holds while it calls this.
    playStateT GetState() const;
    // The item the loop is on, for the scenario switch of a control item.
    std::optional<taskItem> currentItem() const;

    void AddDevice(const taskReceiver& receiver);
    void RemoveDevice(const std::string& deviceID);

private:
    friend std::shared_ptr<player> newPlayer(std::string taskId, int port, std::shared_ptr<mTask> task,
                                             std::shared_ptr<playerHost> host);
    struct pipelineRun;
    struct pipelineFault;
    // An item of List, told apart from equal ones by its place in one version of List.
    struct listItem {
        taskItem item;
        std::size_t index = 0;
        std::uint64_t listVersion = 0;
    };
    enum class loopState { ready, next, play, pause, sleep };
    using steadyClock = std::chrono::steady_clock;

    player(std::string taskId, int port, std::shared_ptr<mTask> task, std::shared_ptr<playerHost> host);

    std::optional<listItem> GetNextItem(const listItem* current);
    std::optional<listItem> firstDueLocked(std::size_t from) const;
    bool PlayShouldContinue() const;
    bool PlayShouldBreak() const;
    void PlayerMediaRandom();
    void PlayerFilterCtrlItem();
    void setState(const char* state);
    void setItem(const std::optional<listItem>& item);
    // The published state with the current item's name and type.
    controlPacket announcement() const;
    loopState execTaskItem(const taskItem& item);
    void PlaySrv();
    // On the pacer's thread. A sample is framed as it is taken from the sink, in place
    // behind the kPacketHeader bytes left free for it, so that its send at its time
    // copies nothing; false, the sample dropped, when it does not fit one datagram.
    bool frameSample(std::vector<std::uint8_t>& datagram);
    void transmitControl(const std::string& state, const std::string& name, const std::string& type);

    std::unique_ptr<pipelineRun> startPipeline(const taskItem& item);
    void endRun();
    void countTime();
    void onStreamEnded();
    // When the loop must look again without news: the next control packet, the end of
    // the item's play length or of the task's duration.
    steadyClock::time_point nextWake(steadyClock::time_point nextTick) const;
    void onEvent(const std::string& event);
    void startSleeper(std::chrono::nanoseconds wait);
    void sendControlLater();
    void finish();

    const std::string TaskId_;
    const std::shared_ptr<mTask> task_;
    const std::shared_ptr<playerHost> host_;
    // The task's playlist, random flag and duration as they were when play began.
    std::vector<taskItem> playlist_;
    const bool random_;
    const RandomTag randomTag_;
    const std::int64_t duration_;  // seconds; 0 plays the list once
    MCastList Transmitter_;

    const std::shared_ptr<common::utils::Chan<std::string>> eventChan_;
    // Wakes the loop when a pipeline fails or its stream ends.
    const std::shared_ptr<common::utils::Chan<int>> wakeChan_;

    mutable std::mutex lock_;  // guards the members below up to the loop's own ones
    std::condition_variable endCv_;
    std::vector<taskItem> List_;
    std::uint64_t listVersion_ = 0;
    std::shared_ptr<sourceChan> srcChan_;
    std::string State_ = kStop;
    std::optional<taskItem> item_;
    bool started_ = false;
    bool ended_ = false;

    // The loop's own state, touched by the loop thread only.
    std::chrono::nanoseconds TotalDuration_{0};
    std::chrono::nanoseconds itemPlayed_{0};
    steadyClock::time_point mark_;
    loopState loopState_ = loopState::ready;
    std::optional<listItem> current_;
    std::unique_ptr<pipelineRun> run_;
    bool progressSinceRefill_ = false;
    bool callerUnplayable_ = false;
    std::mt19937_64 shuffler_;
    // The pacer thread's own.
    std::uint64_t droppedSamples_ = 0;
};

// How a player's loop gets its thread: runs `loop` on a thread of its own, or throws
// std::system_error as std::thread does when none can start. Tests put in one that
// fails; empty is std::thread.
using loopSpawner = std::function<void(std::function<void()> loop)>;
void SetLoopSpawner(loopSpawner spawner);

// A player in the state "stop" for the task, sending to an empty area list at `port`.
// The player keeps its host, and calls it, for as long as it lives.
std::shared_ptr<player> newPlayer(std::string taskId, int port, std::shared_ptr<mTask> task,
                                  std::shared_ptr<playerHost> host);

}  // namespace nv::task
