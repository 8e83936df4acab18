// The player's loop, its pipelines, and its requests.
#include "task/player.hpp"

#include "common/json/json.hpp"
#include "common/utils/select.hpp"
#include "task/log.hpp"
#include "task/pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <mutex>
#include <thread>
#include <utility>

namespace nv::task {
namespace {

namespace gst = common::gst;
using namespace std::chrono_literals;

// The interval at which PlaySrv repeats the current announcement. It also bounds the loop's wait,
// since nextWake starts from the next tick.
constexpr auto kTick = 5s;
constexpr auto kControlRepeat = 200ms;
constexpr const char* kEventPlay = "play";
constexpr const char* kEventStop = "stop";
constexpr const char* kEventPause = "pause";
constexpr const char* kEventWakeup = "wakeup";

// A duration of whole seconds has passed when it is strictly less than the time counted.
bool passed(std::int64_t seconds, std::chrono::nanoseconds counted) { return std::chrono::seconds(seconds) < counted; }

// Process-wide, and guarded by its own mutex because players may start on different threads.
struct spawnerHook {
    std::mutex mu;
    loopSpawner spawner;
};
spawnerHook& loopSpawnerHook() {
    static spawnerHook hook;
    return hook;
}

// Returns a copy, so the spawner is called without the hook's mutex held.
loopSpawner currentLoopSpawner() {
    auto& hook = loopSpawnerHook();
    std::scoped_lock lk(hook.mu);
    return hook.spawner;
}

// Without a spawner the body gets a detached thread, so it must itself keep alive what it uses;
// the callers here capture a shared_ptr to the player. A thread that cannot start is logged and
// returned as a failure, not thrown.
template <class F>
Status spawn(const char* what, F&& body, const loopSpawner& start = {}) {
    try {
        if (start) start(std::function<void()>(std::forward<F>(body)));
        else std::thread(std::forward<F>(body)).detach();
        return {};
    } catch (const std::system_error& e) {
        const std::string text = std::string("start ") + what + " failed: " + e.what();
        logger()->error(text);
        return Fail(text);
    }
}

std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Applies to loops started later; an empty spawner brings back the detached thread. The spawner
// must hand the body to another thread: play() calls it with lock_ held, and PlaySrv takes that
// lock and returns only when play is over.
void SetLoopSpawner(loopSpawner spawner) {
    auto& hook = loopSpawnerHook();
    std::scoped_lock lk(hook.mu);
    hook.spawner = std::move(spawner);
}

// Set by the bus watch on a GStreamer thread, read by the loop.
struct player::pipelineFault {
    // Set after the message is stored, so a loop that sees the flag finds the text. The flag is
    // read without mu, the message under it.
    std::atomic<bool> failed{false};
    std::mutex mu;
    std::string message;
};

// One started pipeline with the paced stream that sends its samples. Members go in
// reverse order: the sink's feed and the bus watch are removed before the pipeline is
// released, and by then the stream is closed and the pipeline NULL.
struct player::pipelineRun {
    gst::Pipeline pipeline;
    gst::Element sink;
    gst::Element source;  // the caller pipeline's application source
    // Shared with the watch's handler, which can therefore still write to it while the run is
    // being taken down.
    std::shared_ptr<pipelineFault> fault = std::make_shared<pipelineFault>();
    pipelineErrorWatch watch;
    std::atomic<bool> ended{false};  // the last sample went out
    std::shared_ptr<pacedStream> stream;
    sinkFeed feed;
};

// The player has to live in a shared_ptr, because its threads keep it alive through
// shared_from_this.
std::shared_ptr<player> newPlayer(std::string taskId, int port, std::shared_ptr<mTask> task,
                                  std::shared_ptr<playerHost> host) {
    return std::shared_ptr<player>(new player(std::move(taskId), port, std::move(task), std::move(host)));
}

// Works on its own copy of the playlist, so shuffling leaves the task's order alone. A null task
// gives an empty list and a duration of 0. One slot is enough for wakeChan_: a wake carries no
// data, the loop rereads the flags.
player::player(std::string taskId, int port, std::shared_ptr<mTask> task, std::shared_ptr<playerHost> host)
    : TaskId_(std::move(taskId)),
      task_(std::move(task)),
      host_(std::move(host)),
      playlist_(task_ ? task_->Playlist : std::vector<taskItem>{}),
      random_(task_ && task_->Random),
      randomTag_(task_ ? GetRandomTaskSetting(*task_) : RandomListEmptyTag),
      duration_(task_ ? task_->Duration : 0),
      Transmitter_(port),
      eventChan_(std::make_shared<common::utils::Chan<std::string>>(kEventCapacity)),
      wakeChan_(std::make_shared<common::utils::Chan<int>>(1)) {}

// Defined here, where pipelineRun is a complete type, as destroying run_ requires.
player::~player() = default;

// ---- requests from the service ----

Status player::setPlayList(const std::vector<taskItem>& items) {
    const auto busy = [this] {
        std::scoped_lock lk(lock_);
        return State_ != kStop;
    };
    // Checked early to spare the scheduling work, and again under the lock below, since the player
    // may have started while the lock was free.
    if (busy()) return Fail("player is busy");
    std::vector<taskItem> scheduled = GetScheduledTaskList(items);  // bus calls: not under the lock
    std::scoped_lock lk(lock_);
    if (State_ != kStop) return Fail("player is busy");
    List_ = std::move(scheduled);
    // Outdates the index the loop holds, so GetNextItem starts at the top of the new list.
    ++listVersion_;
    return {};
}

// Has no busy check: the loop refills its own list through this while it plays.
void player::setPlayListImmediately(const std::vector<taskItem>& items) {
    std::vector<taskItem> scheduled = GetScheduledTaskList(items);
    std::scoped_lock lk(lock_);
    List_ = std::move(scheduled);
    ++listVersion_;
}

// Set the channel before play(): PlaySrv registers it with its inputs once, at the start.
void player::setSourceChan(std::shared_ptr<sourceChan> source) {
    std::scoped_lock lk(lock_);
    srcChan_ = std::move(source);
}

std::shared_ptr<sourceChan> player::getSourceChan() const {
    std::scoped_lock lk(lock_);
    return srcChan_;
}

// The first call starts the loop and later ones only resume a pause. After the loop has ended a
// call does nothing and still returns success.
Status player::play() {
    bool resume = false;
    {
        std::scoped_lock lk(lock_);
        if (!started_) {
            started_ = true;
            // The thread keeps the player alive until the loop has ended.
            auto st = spawn("player loop", [self = shared_from_this()] { self->PlaySrv(); }, currentLoopSpawner());
            // A loop that could not start counts as ended: stop() and pause() then do nothing, and
            // a second play() does not try again.
            if (!st) ended_ = true;
            return st;
        }
        resume = !ended_ && State_ == kPause;
    }
    if (resume) eventChan_->Post(kEventPlay);
    return {};
}

void player::stop() {
    bool running = false;
    {
        std::scoped_lock lk(lock_);
        running = started_ && !ended_;
    }
    if (running) eventChan_->Post(kEventStop);
}

// The state may change before the loop reads the event; onEvent checks it again and ignores a
// pause that no longer fits.
void player::pause() {
    bool playing = false;
    {
        std::scoped_lock lk(lock_);
        playing = !ended_ && State_ == kPlay;
    }
    if (playing) eventChan_->Post(kEventPause);
}

playStateT player::GetState() const {
    std::scoped_lock lk(lock_);
    return playStateT{State_, item_ ? item_->Name : std::string(), task_ ? task_->Volume : 0,
                      task_ ? task_->Mute : false};
}

std::optional<taskItem> player::currentItem() const {
    std::scoped_lock lk(lock_);
    return item_;
}

void player::AddDevice(const taskReceiver& receiver) { Transmitter_.AddDev(receiver); }

void player::RemoveDevice(const std::string& deviceID) { Transmitter_.RemoveDev(deviceID); }

// ---- the playlist ----

std::optional<player::listItem> player::firstDueLocked(std::size_t from) const {
    // A negative ScheTime marks an item to pass over: times of -1, 0 and 5 searched from index 0
    // give index 1. The caller holds lock_.
    for (std::size_t i = from; i < List_.size(); ++i)
        if (List_[i].ScheTime >= 0) return listItem{List_[i], i, listVersion_};
    return std::nullopt;
}

std::optional<player::listItem> player::GetNextItem(const listItem* current) {
    if (getSourceChan()) {
        // A caller pipeline that cannot even be built would be tried again at once, for
        // ever: the console's play ends instead.
        if (callerUnplayable_) return std::nullopt;
        // A source channel takes precedence over the list. The made-up item is due at once and
        // comes back after each run, until play is stopped, its pipeline cannot be started or the
        // duration is over.
        taskItem caller;
        caller.Type = kItemCaller;
        caller.Url = kCallerUrl;
        caller.ScheTime = 0;
        return listItem{std::move(caller)};
    }
    {
        std::scoped_lock lk(lock_);
        if (List_.empty()) return std::nullopt;
        // An index counts only for the list version it was taken from. After item 2 of version 5,
        // an unchanged list goes on at 3, while version 6 starts at 0.
        const bool inList = current && current->listVersion == listVersion_ && current->index < List_.size();
        if (auto next = firstDueLocked(inList ? current->index + 1 : 0)) return next;
    }
    // The list is used up. A task without a duration plays it once; one with a duration gets
    // another pass until that time is over.
    if (!PlayShouldContinue()) return std::nullopt;
    // A pass in which nothing could play would be repeated at once, again and again,
    // until the task's duration is over: play ends instead.
    if (!progressSinceRefill_) {
        logger()->warn("task {}: nothing in its playlist can play, play ends", TaskId_);
        return std::nullopt;
    }
    progressSinceRefill_ = false;
    if (random_ && randomTag_ == RandomListValidTag)
        PlayerMediaRandom();
    else
        PlayerFilterCtrlItem();
    // Taken only now, because the refill above takes lock_ itself.
    std::scoped_lock lk(lock_);
    return firstDueLocked(0);
}

// At exactly 60 s of a 60 s duration play still continues, and PlayShouldBreak turns true just
// after. With a duration of 0 both are false.
bool player::PlayShouldContinue() const { return duration_ != 0 && !passed(duration_, TotalDuration_); }

bool player::PlayShouldBreak() const { return duration_ != 0 && passed(duration_, TotalDuration_); }

// Seeds from the current time and shuffles playlist_ in place, so each pass reorders the previous
// one.
void player::PlayerMediaRandom() {
    shuffler_.seed(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    std::shuffle(playlist_.begin(), playlist_.end(), shuffler_);
    setPlayListImmediately(playlist_);
}

// Builds the next pass from playlist_, not from the shifted list, so offsets do not add up over
// passes. After 95.7 s a Start of 10 becomes 105, while a Start of 0 stays. Control items are left
// out of repeats.
void player::PlayerFilterCtrlItem() {
    const auto played = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(TotalDuration_).count());
    std::vector<taskItem> items;
    items.reserve(playlist_.size());
    for (const taskItem& item : playlist_) {
        if (item.Type == kItemControl) continue;
        items.push_back(item);
        if (items.back().Start > 0) items.back().Start += played;
    }
    setPlayListImmediately(items);
}

// ---- publishing ----

controlPacket player::announcement() const {
    std::scoped_lock lk(lock_);
    return item_ ? controlPacket{State_, item_->Name, item_->Type} : controlPacket{State_, "", ""};
}

// Stores the state first, so the host and the receivers hear of one that GetState already reports.
// The host is called without lock_, which leaves it free to ask the player back.
void player::setState(const char* state) {
    {
        std::scoped_lock lk(lock_);
        State_ = state;
    }
    host_->OnState(TaskId_, state);
    if (std::string_view(state) == kPlay) sendControlLater();
    const controlPacket now = announcement();  // only this thread changes state and item
    transmitControl(now.State, now.MediaName, now.MediaType);
}

// Reads the announcement after the delay, not before: if play stops within the 200 ms, the repeat
// says stop instead of reviving an old state.
void player::sendControlLater() {
    spawn("control sender", [self = shared_from_this()] {
        std::this_thread::sleep_for(kControlRepeat);
        const controlPacket now = self->announcement();
        self->transmitControl(now.State, now.MediaName, now.MediaType);
    });
}

void player::setItem(const std::optional<listItem>& item) {
    {
        std::scoped_lock lk(lock_);
        item_ = item ? std::optional<taskItem>(item->item) : std::nullopt;
    }
    host_->OnMedia(TaskId_, item ? item->item.Name : std::string());
}

// Expects the sample behind 4 free bytes, as PullFrom leaves it, and writes the header into them,
// sparing a second copy. A sample of 300 bytes gets D5 01 2C 01. One above 65503 bytes is counted,
// logged and refused.
bool player::frameSample(std::vector<std::uint8_t>& datagram) {
    const auto sample = std::span<const std::uint8_t>(datagram).subspan(kPacketHeader);
    const auto frame = newPacket(kPacketSample, sample);
    if (!frame) {
        ++droppedSamples_;
        logger()->error("task {}: sample of {} bytes does not fit one datagram, dropped ({} so far)", TaskId_,
                        sample.size(), droppedSamples_);
        return false;
    }
    const auto header = frame->header();
    std::copy(header.begin(), header.end(), datagram.begin());
    return true;
}

void player::transmitControl(const std::string& state, const std::string& name, const std::string& type) {
    const std::string json = common::json::Marshal(controlPacket{state, name, type});
    const auto frame = newPacket(kPacketControl, bytesOf(json));
    // An announcement too large for one datagram is left out without a log entry.
    if (!frame) return;
    std::vector<std::uint8_t> datagram;
    frame->serialize(datagram);
    Transmitter_.Transmit(datagram);
}

// ---- items and pipelines ----

std::unique_ptr<player::pipelineRun> player::startPipeline(const taskItem& item) {
    auto pipeline = createPipeline(item.Url);
    if (!pipeline) {
        logger()->error("task {}: pipeline for {} failed: {}", TaskId_, item.Url, pipeline.error().what());
        return nullptr;
    }
    auto run = std::make_unique<pipelineRun>();
    run->pipeline = std::move(*pipeline);
    run->sink = run->pipeline.GetByName("sink");
    // The mp3 pipeline has a "source" as well, its file reader. Leaving the member empty there
    // keeps PlaySrv from pushing console bytes into it.
    if (item.Type == kItemCaller) run->source = run->pipeline.GetByName("source");
    if (!run->sink) {
        run->pipeline.SetState(gst::StateNull);
        return nullptr;
    }
    run->watch = pipelineErrorWatch(run->pipeline, [fault = run->fault, wake = wakeChan_](const std::string& m) {
        {
            std::scoped_lock lk(fault->mu);
            // Keeps the first message, since one failure often sets off further errors in other
            // elements.
            if (fault->message.empty()) fault->message = m;
        }
        fault->failed = true;
        wake->TryPost(1);
    });
    // The stream is closed before the run goes, and calls nothing after that.
    pipelineRun* const self = run.get();
    run->stream = pacedStream::Open(
        [this, pull = sinkFeed::PullFrom(run->sink, kPacketHeader)](std::vector<std::uint8_t>& datagram,
                                                                     std::uint64_t& pts) {
            // Skips samples that do not fit a frame, so an oversized one does not look like an
            // empty queue to the stream.
            while (pull(datagram, pts))
                if (frameSample(datagram)) return true;
            return false;
        },
        sinkFeed::BaseOf(run->sink),
        [this](std::span<const std::uint8_t> datagram) { Transmitter_.Transmit(datagram); },
        [self, wake = wakeChan_] {
            self->ended = true;
            wake->TryPost(1);
        },
        [this] { return !Transmitter_.Empty(); });
    // Bound before the pipeline starts, so the first sample and an early end are both announced.
    run->feed = sinkFeed(run->sink, run->stream);
    if (run->pipeline.SetState(gst::StatePlaying) == gst::StateChangeFailure) {
        logger()->error("task {}: pipeline for {} does not start", TaskId_, item.Url);
        run->stream->Close();  // a streaming thread that did start must not wait in it
        // GStreamer requires an element to be in the NULL state before its last reference goes.
        run->pipeline.SetState(gst::StateNull);
        return nullptr;
    }
    return run;
}

// Carries out one item as far as it can go now and returns the state the loop takes next. Items
// skipped as unplayable do not set progressSinceRefill_, which lets GetNextItem end a list made of
// nothing else.
player::loopState player::execTaskItem(const taskItem& item) {
    if (item.Type == kItemMedia && item.Url.empty()) return loopState::next;
    // ScheTime is in nanoseconds on the task's own clock: an item due at 30 s, reached after 12 s,
    // sleeps for 18 s. Sleeping adds to TotalDuration_, so the item comes due.
    if (TotalDuration_ < std::chrono::nanoseconds(item.ScheTime)) {
        progressSinceRefill_ = true;
        setState(kSleep);
        startSleeper(std::chrono::nanoseconds(item.ScheTime) - TotalDuration_);
        return loopState::sleep;
    }
    if (item.Type == kItemControl) {
        progressSinceRefill_ = true;
        host_->setRecevierCtrl(TaskId_);
        return loopState::next;
    }
    if (item.Type != kItemMedia && item.Type != kItemCaller) return loopState::next;

    setState(kPlay);
    host_->setRecevierStream(TaskId_);
    run_ = startPipeline(item);
    if (!run_) {
        // Stops GetNextItem from offering the same caller item again; a media item that fails just
        // gives way to the next.
        callerUnplayable_ = item.Type == kItemCaller;
        return loopState::next;
    }
    setState(kPlay);
    return loopState::play;
}

// Stops the run on the loop's thread: nothing more goes out once its stream is closed.
void player::endRun() {
    // May be called with nothing running, as finish() does after a stop. The stream closes before
    // the pipeline goes to NULL, because that change waits for the streaming thread, which must
    // not be waiting in the stream. Sent() has to be read before the run is gone.
    if (!run_) return;
    run_->stream->Close();
    run_->pipeline.SetState(gst::StateNull);
    if (run_->stream->Sent()) progressSinceRefill_ = true;
    run_.reset();
}

void player::startSleeper(std::chrono::nanoseconds wait) {
    spawn("sleeper", [self = shared_from_this(), wait] {
        self->host_->setRecevierStream(self->TaskId_);
        bool wake = false;
        {
            std::unique_lock lk(self->lock_);
            // Returns true as soon as the loop has ended, so finish() does not leave a sleeper
            // waiting for its full time. After a timeout the wakeup is posted if the player still
            // sleeps; one that comes early is harmless, as execTaskItem compares the times again.
            if (self->endCv_.wait_for(lk, wait, [&] { return self->ended_; })) return;
            wake = self->State_ == kSleep;
        }
        if (wake) self->eventChan_->Post(kEventWakeup);
    });
}

// ---- the loop ----

void player::countTime() {
    // Credits the time since mark_ to the current loopState_, so call it before changing that
    // state. Sleep adds to the task's total but not to the item's.
    const auto now = steadyClock::now();
    const auto elapsed = now - mark_;
    if (elapsed <= steadyClock::duration::zero()) return;
    if (loopState_ != loopState::pause) TotalDuration_ += elapsed;
    if (loopState_ == loopState::play) itemPlayed_ += elapsed;
    // Moves on during a pause too, so paused time is dropped rather than charged after resuming.
    mark_ = now;
}

// An item's play length and a task's duration have passed once more time than they
// hold has been counted.
player::steadyClock::time_point player::nextWake(steadyClock::time_point nextTick) const {
    // With a Duration of 10 and 7.5 s played, the wake is 2.501 s away. The extra millisecond
    // matters because passed() is strict: waking at exactly 10 s would find nothing to do. The end
    // of a sleep comes from the sleeper's event instead.
    const auto now = steadyClock::now();
    const auto after = [&](std::chrono::nanoseconds left) {
        return now + std::max(left, std::chrono::nanoseconds::zero()) + 1ms;
    };
    steadyClock::time_point wake = nextTick;
    if (loopState_ == loopState::play && current_ && current_->item.Duration > 0)
        wake = std::min(wake, after(std::chrono::seconds(current_->item.Duration) - itemPlayed_));
    if (duration_ != 0 && loopState_ != loopState::pause)
        wake = std::min(wake, after(std::chrono::seconds(duration_) - TotalDuration_));
    return wake;
}

void player::onStreamEnded() {
    // Read before endRun(), which destroys the run.
    const bool failed = run_->fault->failed;
    endRun();
    const int itemDuration = current_ ? current_->item.Duration : 0;
    // For a Duration of 60 and a file of 25 s, the file starts again at 25 s and 50 s, and PlaySrv
    // cuts the third run after 60 s. itemPlayed_ is not reset between the runs, and a failed run
    // is not repeated.
    if (!failed && itemDuration != 0 && !passed(itemDuration, itemPlayed_))
        loopState_ = execTaskItem(current_->item);  // shorter than its item: once more from the start
    else
        loopState_ = loopState::next;
}

void player::onEvent(const std::string& event) {
    countTime();  // the time since the last look belongs to the state left now
    if (event == kEventPlay && loopState_ == loopState::pause) {
        if (run_) {
            run_->pipeline.SetState(gst::StatePlaying);
            run_->stream->Go();  // after the pipeline's base time has moved on
        }
        setState(kPlay);
        loopState_ = loopState::play;
        // Leaves out the time spent on resuming.
        mark_ = steadyClock::now();
    } else if (event == kEventPause && loopState_ == loopState::play) {
        if (run_) {
            run_->stream->Hold();
            run_->pipeline.SetState(gst::StatePaused);
        }
        setState(kPause);
        loopState_ = loopState::pause;
    } else if (event == kEventStop) {
        endRun();
        // Comes before item_ is cleared, so the stop announcement still names the item. The empty
        // current_ is what ends the loop.
        setState(kStop);
        current_.reset();
        std::scoped_lock lk(lock_);
        item_.reset();
    } else if (event == kEventWakeup && loopState_ == loopState::sleep) {
        loopState_ = loopState::ready;
    }
}

void player::PlaySrv() {
    TotalDuration_ = {};
    auto nextTick = steadyClock::now() + kTick;
    // Without a first item the loop body is skipped and finish() follows at once.
    current_ = GetNextItem(nullptr);
    setItem(current_);
    loopState_ = loopState::ready;
    itemPlayed_ = {};
    mark_ = steadyClock::now();

    common::utils::Select inputs;
    // The wake handler is empty on purpose: the message just ends the wait, and the fault and
    // ended flags are read at the top of the loop.
    inputs.On(*eventChan_, [this](std::string e) { onEvent(e); }).On(*wakeChan_, [](int) {});
    const std::shared_ptr<sourceChan> source = getSourceChan();
    if (source)
        inputs.On(*source, [this](std::string bytes) {
            // Console bytes that arrive while no caller pipeline runs are discarded.
            if (run_ && run_->source) (void)run_->source.PushBuffer(bytesOf(bytes));
        });

    while (current_) {
        if (PlayShouldBreak()) break;
        countTime();
        // Looked at before the end of the stream, so an item that both failed and ended is not
        // started again.
        if (run_ && run_->fault->failed) {
            {
                std::scoped_lock lk(run_->fault->mu);
                logger()->error("task {}: {} failed: {}", TaskId_, current_->item.Url, run_->fault->message);
            }
            endRun();  // an error on the pipeline's bus ends its item
            loopState_ = loopState::next;
        } else if (run_ && run_->ended) {
            onStreamEnded();
        }
        // Set when the new state has work to do right away; waiting first would delay it until the
        // next event or deadline.
        bool nextPass = false;
        switch (loopState_) {
        case loopState::next:
            current_ = GetNextItem(&*current_);
            setItem(current_);
            loopState_ = loopState::ready;
            itemPlayed_ = {};
            nextPass = true;
            break;
        case loopState::play:
            // A Duration of 0 sets no limit, and the media plays to its own end.
            if (current_->item.Duration > 0 && passed(current_->item.Duration, itemPlayed_)) {
                endRun();  // cuts a media longer than its item
                loopState_ = loopState::next;
                nextPass = true;
            }
            break;
        case loopState::ready:
            loopState_ = execTaskItem(current_->item);
            nextPass = loopState_ == loopState::next;
            break;
        case loopState::sleep:
            // A second way out of sleep, besides the wakeup event: the counted time has reached
            // the schedule.
            if (TotalDuration_ >= std::chrono::nanoseconds(current_->item.ScheTime)) {
                loopState_ = loopState::ready;
                nextPass = true;
            }
            break;
        case loopState::pause:
            break;
        }
        if (nextPass) continue;

        inputs.WaitUntil(nextWake(nextTick));
        if (const auto now = steadyClock::now(); now >= nextTick) {
            const controlPacket published = announcement();
            transmitControl(published.State, published.MediaName, published.MediaType);
            // Counts from the due time, so small delays do not add up: a tick due at 5 s and sent
            // at 5.2 s is followed by one at 10 s. Sent at 12 s, the next comes at 17 s.
            nextTick += kTick;
            if (nextTick <= now) nextTick = now + kTick;  // a late tick is not made up for
        }
    }
    finish();
}

void player::finish() {
    {
        std::scoped_lock lk(lock_);
        // Set under the lock, so a sleeper about to wait cannot miss it, and before the channels
        // close, so later requests no longer post.
        ended_ = true;
    }
    endCv_.notify_all();
    eventChan_->Close();
    if (const auto source = getSourceChan()) source->Close();
    // Needed when the task's duration ran out, as the loop then leaves with its pipeline still
    // playing.
    endRun();
    setState(kStop);
    logger()->debug("stop p.service.setRecevierStream  {}", TaskId_);
    host_->setRecevierStream(TaskId_);
    // Comes last, when the pipeline is gone and the stop has been published.
    host_->OnEnded(TaskId_);
}

}  // namespace nv::task
