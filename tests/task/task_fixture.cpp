/*
 * Surrounds a player under test with all it needs: tone files, an in-memory media library that
 * answers bus calls, a host that records callbacks and UDP sockets that record datagrams. A test
 * adds media and scenarios, schedules their ids into a task, and lets Play open a capture before
 * it builds and starts the player. Callbacks then append to Host and the reader thread to Capture,
 * each under its own mutex, while the test waits on a condition variable or takes copies. Captured
 * bytes are unpacked from the outside in, frame, RTP packet, MPEG audio, to be compared with the
 * frames of the source file.
 */
#include "task_fixture.hpp"

#include "common/gst/gst.hpp"
#include "process.hpp"
#include "srvmagn/srvmagn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace nv::task::testing {
namespace {

class TaskEnvironment : public ::testing::Environment {
public:
    void SetUp() override { common::gst::X_gst_shim_init(); }
};
// A namespace-scope initializer, so the environment is registered before main runs the tests.
// GoogleTest takes ownership of the object; it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TaskEnvironment);

testsupport::TempDir& folder() {
    // Constructed on first use, so it does not depend on the order in which static objects of
    // different files are initialized.
    static testsupport::TempDir dir;
    return dir;
}

// Pads to 24 lowercase hex digits, the shape of a MongoDB object id: 26 becomes 22 zeros followed
// by "1a".
std::string hexId(unsigned n) {
    char text[32];
    std::snprintf(text, sizeof text, "%024x", n);
    return text;
}

// The media library and the scenarios as the bus serves them.
class Library : public srvmagn::MicroSrv {
public:
    static Library& Get() {
        // The initializer runs once even when threads race for it, so the service is registered a
        // single time. The bus can answer only after some first call of Get(), which is why
        // MakeTask makes one too.
        static const std::shared_ptr<Library> lib = [] {
            auto l = std::make_shared<Library>();
            srvmagn::RegisterMicroService(srvmagn::SystemSrv, l);
            return l;
        }();
        return *lib;
    }

    std::string Add(srvmagn::Media m) {
        std::scoped_lock lk(mu_);
        // One counter serves media and scenarios, so an id of one kind is never found among the
        // other. Whatever id the caller put in the record is overwritten.
        m.Id = hexId(++last_);
        media_[m.Id] = m;
        return m.Id;
    }
    std::string Add(srvmagn::Scenario s) {
        std::scoped_lock lk(mu_);
        s.Id = hexId(++last_);
        scenarios_[s.Id] = s;
        return s.Id;
    }

    Result<std::any> MicroSrvApi(const std::string& action, const srvmagn::Args& args) override {
        // Calls may come from a player's thread while the test is still adding records.
        std::scoped_lock lk(mu_);
        if (action == "media/get" && args.size() == 1) {
            std::vector<srvmagn::Media> found;
            // The pointer form of any_cast gives null for another argument type instead of
            // throwing, and the answer is then an empty list. Unknown ids are skipped, so the
            // result can be shorter than the request, but it keeps the order asked for and repeats
            // an id given twice.
            if (const auto* ids = std::any_cast<std::vector<std::string>>(&args[0]))
                for (const auto& id : *ids)
                    if (auto it = media_.find(id); it != media_.end()) found.push_back(it->second);
            return std::any(found);
        }
        if (action == "scenario/get" && args.size() == 1) {
            const auto* id = std::any_cast<std::string>(&args[0]);
            // A wrong argument type is mapped to end(), so it fails in the same way as an unknown
            // id.
            if (auto it = id ? scenarios_.find(*id) : scenarios_.end(); it != scenarios_.end())
                return std::any(it->second);
            return Fail("mongo: no documents in result");
        }
        return Fail("service:system action not found");
    }

private:
    std::mutex mu_;
    unsigned last_ = 0;
    std::map<std::string, srvmagn::Media> media_;
    std::map<std::string, srvmagn::Scenario> scenarios_;
};

// Each byte goes through uint8_t first, because a signed char of 0x80 or more would be
// sign-extended and spoil the upper bits. 0x01 0x80 gives 384. The caller must make sure that both
// bytes exist.
std::uint16_t be16(const std::string& s, std::size_t at) {
    return std::uint16_t((std::uint8_t(s[at]) << 8) | std::uint8_t(s[at + 1]));
}
std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(be16(s, at)) << 16) | be16(s, at + 2);
}

// Length of the Layer III frame whose header starts at `at`, or 0.
std::size_t layer3FrameLength(const std::string& s, std::size_t at) {
    // Also ends the walk of Mp3Frames, whose position may lie at or past the end of the file.
    if (at + 4 > s.size()) return 0;
    const std::uint32_t h = be32(s, at);
    // Requires the eleven sync bits to be set and the layer field to be 1, which stands for Layer
    // III.
    if ((h >> 21) != 0x7FF || ((h >> 17) & 3) != 1) return 0;
    const unsigned version = (h >> 19) & 3, bitrateIndex = (h >> 12) & 15, rateIndex = (h >> 10) & 3;
    // Turns away the reserved version, the free format, which states no bitrate, and the reserved
    // indexes. Bitrate index 15 and rate index 3 would also read past the end of the tables below.
    if (version == 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return 0;
    static constexpr int kV1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr int kV2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr int kRates[] = {44100, 48000, 32000};
    const bool v1 = version == 3;
    // The table holds the MPEG-1 rates; MPEG-2 halves them and MPEG-2.5 quarters them, so 44100
    // becomes 22050 or 11025.
    const int rate = kRates[rateIndex] >> (v1 ? 0 : version == 2 ? 1 : 2);
    const int kbps = v1 ? kV1[bitrateIndex] : kV2[bitrateIndex];
    // The division must round down before the padding bit is added: 128 kb/s at 44100 Hz gives 144
    // * 128000 / 44100 = 417 bytes, or 418 with padding.
    return std::size_t((v1 ? 144 : 72) * kbps * 1000 / rate + ((h >> 9) & 1));
}

}  // namespace

int NextPort() {
    // Atomic, so that two threads cannot get the same port. Ports are only counted, not probed:
    // one that is already taken shows up as the exception of Capture's constructor.
    static std::atomic<int> next{20000};
    return next++;
}

const std::string& Mp3(double seconds) {
    static std::mutex mu;
    // References to the stored paths are handed out. Map nodes stay in place when other lengths
    // are added, so those references remain valid.
    static std::map<double, std::string> made;
    // Held while the tone is being made, so a second caller for the same length waits for the file
    // instead of writing it again.
    std::scoped_lock lk(mu);
    if (auto it = made.find(seconds); it != made.end()) return it->second;
    const std::string s = std::to_string(seconds);
    const std::string path = folder().Path() + "/tone-" + s + ".mp3";
    // The filter pads the tone with silence up to the length and -t cuts at the same point, so the
    // file lasts as long as asked whatever the length of the tone.
    testsupport::MakeTone(path, {"-ac", "2", "-b:a", "128k", "-af", "apad=whole_dur=" + s, "-t", s});
    return made.emplace(seconds, path).first->second;
}

const std::string& NotMp3() {
    static const std::string path = [] {
        const std::string p = folder().Path() + "/not.mp3";
        std::string text;
        // 200 lines of 31 bytes make 6200 bytes of plain ASCII. No byte has its high bit set, so a
        // frame sync cannot occur anywhere in the file.
        for (int i = 0; i < 200; ++i) text += "this is not an mp3 file at all\n";
        testsupport::WriteFile(p, text);
        return p;
    }();
    return path;
}

std::string ReadAll(const std::string& path) { return testsupport::ReadFile(path); }

std::vector<std::string> Mp3Frames(const std::string& file) {
    std::size_t at = 0;
    if (file.compare(0, 3, "ID3") == 0 && file.size() >= 10) {
        // The ID3v2 size carries seven bits per byte: 00 00 02 01 means 2 * 128 + 1 = 257. It
        // counts neither the 10-byte header nor the optional footer of 10 bytes that flag 0x10
        // announces, so both are added.
        const std::size_t size = (std::size_t(file[6] & 0x7F) << 21) | (std::size_t(file[7] & 0x7F) << 14) |
                                 (std::size_t(file[8] & 0x7F) << 7) | std::size_t(file[9] & 0x7F);
        at = 10 + size + ((file[5] & 0x10) ? 10 : 0);
    }
    std::vector<std::string> frames;
    // Stops at the first position without a valid header, be it the end of the file or a trailing
    // tag. There is no search for a later sync.
    while (const std::size_t len = layer3FrameLength(file, at)) {
        // A last frame that is cut short is left out.
        if (at + len > file.size()) break;
        frames.push_back(file.substr(at, len));
        at += len;
    }
    return frames;
}

std::string AddMedia(const std::string& path, const std::string& name, double seconds) {
    // The id stays empty because Library assigns it. The length is passed on as told, not measured
    // from the file.
    return Library::Get().Add(srvmagn::Media{"", name, "audio", seconds, path});
}

std::string AddScenario(const std::string& name) { return Library::Get().Add(srvmagn::Scenario{"", "", name, false}); }

taskItem MediaItem(const std::string& id, int start, int duration) {
    taskItem item;
    item.Type = kItemMedia;
    item.Id = id;
    item.Start = start;
    item.Duration = duration;
    return item;
}

taskItem ControlItem(const std::string& id) {
    taskItem item;
    item.Type = kItemControl;
    item.Id = id;
    return item;
}

std::shared_ptr<mTask> MakeTask(const std::vector<taskItem>& items, std::int64_t duration, bool random) {
    // Makes sure the service is registered even when the task has no media or scenarios that would
    // have done it.
    Library::Get();
    auto task = std::make_shared<mTask>();
    task->Id = kTaskId;
    task->Name = "test task";
    task->Playlist = GetScheduledTaskList(items);
    task->Duration = duration;
    task->Random = random;
    task->Volume = 30;
    return task;
}

void Host::add(std::string kind, std::string text) {
    {
        std::scoped_lock lk(mu_);
        // The time is taken under the lock, so the order of calls_ is also the order of the times.
        calls_.push_back({std::move(kind), std::move(text), steadyClock::now()});
    }
    cv_.notify_all();
}
void Host::OnState(const std::string&, const std::string& state) { add("state", state); }
void Host::OnMedia(const std::string&, const std::string& name) { add("media", name); }
void Host::setRecevierStream(const std::string& taskId) { add("stream", taskId); }
void Host::setRecevierCtrl(const std::string& taskId) {
    // Runs before the call is recorded and without the lock. A test that sees "ctrl" therefore
    // knows the hook has returned, and the hook may itself query this host.
    if (onCtrl) onCtrl();
    add("ctrl", taskId);
}
void Host::OnEnded(const std::string& taskId) { add("ended", taskId); }

std::vector<HostCall> Host::Calls() const {
    std::scoped_lock lk(mu_);
    return calls_;
}

std::vector<std::string> Host::Texts(const std::string& kind) const {
    std::vector<std::string> out;
    // Walks a copy, so the lock is not held while texts are gathered and calls that come in
    // meanwhile are not seen.
    for (const auto& c : Calls())
        if (c.kind == kind) out.push_back(c.text);
    return out;
}

bool Host::WaitFor(const std::string& kind, const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    // Looks through all calls since the host was made, so one that came before the wait counts as
    // well. It cannot tell a second identical call from the first.
    return cv_.wait_for(lk, timeout, [&] {
        for (const auto& c : calls_)
            if (c.kind == kind && c.text == text) return true;
        return false;
    });
}

bool Host::WaitEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
        return std::ranges::any_of(calls_, [](const HostCall& c) { return c.kind == "ended"; });
    });
}

std::optional<steadyClock::time_point> Host::FirstAt(const std::string& kind, const std::string& text) const {
    for (const auto& c : Calls())
        if (c.kind == kind && c.text == text) return c.at;
    return std::nullopt;
}

Capture::Capture(const std::string& addr, int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A reference to the member: filling it in also stores the address to which UpToMark sends its
    // mark.
    sockaddr_in& local = addr_;
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &local.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error("capture: bind " + addr + ":" + std::to_string(port) + " failed");
    // A paging console relays what it was handed at once, so a second of audio can come in
    // one burst, more than the default buffer holds while this reader waits for a core.
    // FORCE passes the system's limit (the tests run as root); the plain request is capped.
    constexpr int kBurstBytes = 8 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &kBurstBytes, sizeof kBurstBytes) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kBurstBytes, sizeof kBurstBytes);
    if (IN_MULTICAST(ntohl(local.sin_addr.s_addr))) {
        ip_mreq join{};
        join.imr_multiaddr = local.sin_addr;
        // Leaves the choice of the interface to the kernel's routing.
        join.imr_interface.s_addr = htonl(INADDR_ANY);
        if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
            throw std::runtime_error("capture: joining " + addr + " failed");
    }
    // Started last, when the socket is bound and joined and the members it uses exist.
    reader_ = std::jthread([this](std::stop_token stop) {
        // Larger than the largest UDP payload, so no datagram is truncated.
        std::string buffer(70000, '\0');
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit bounds how long the destructor waits for the thread to notice the
            // stop request. Timeouts and interrupted calls just go round again.
            if (::poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            {
                std::scoped_lock lk(mu_);
                taken_.push_back({buffer.substr(0, std::size_t(n)), text, ntohs(from.sin_port), steadyClock::now()});
            }
            cv_.notify_all();
        }
    });
}

Capture::~Capture() {
    // The thread must have ended before the descriptor is closed, or it could poll a number that
    // the process has since reused. The automatic join of jthread would come only after this body.
    reader_.request_stop();
    reader_.join();
    ::close(fd_);
}

std::vector<Datagram> Capture::Taken() const {
    std::scoped_lock lk(mu_);
    return taken_;
}

std::size_t Capture::Count() const {
    std::scoped_lock lk(mu_);
    return taken_.size();
}

bool Capture::WaitCount(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return taken_.size() >= n; });
}

bool Capture::WaitStops(std::size_t n, std::chrono::milliseconds timeout) const {
    // Matched as a prefix, so it depends on "state" being the first field and being followed by
    // another, as in ControlJson.
    const std::string stop = R"({"state":"stop",)";
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
        // Counted afresh at each wakeup over everything captured, so `n` is the total since the
        // capture began, not the number still to come.
        std::size_t stops = 0;
        for (const auto& d : taken_)
            if (auto f = ParseFrame(d.bytes); f && f->type == kPacketControl && f->payload.starts_with(stop)) ++stops;
        return stops >= n;
    });
}

std::optional<std::vector<Datagram>> Capture::UpToMark(std::chrono::milliseconds timeout) const {
    // ParseFrame rejects this text: its second and third bytes would announce 25971 bytes of
    // payload where there are 5. Controls and Samples thus pass over it.
    static const std::string kMark = "test mark";
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool sent = fd >= 0 && ::sendto(fd, kMark.data(), kMark.size(), 0, reinterpret_cast<const sockaddr*>(&addr_),
                                          sizeof addr_) == static_cast<ssize_t>(kMark.size());
    if (fd >= 0) ::close(fd);
    if (!sent) return std::nullopt;
    const auto isMark = [](const Datagram& d) { return d.bytes == kMark; };
    std::unique_lock lk(mu_);
    // The reader thread may lag behind the socket, so what was sent earlier is known to be in
    // taken_ only once the mark has been read too.
    if (!cv_.wait_for(lk, timeout, [&] { return std::ranges::any_of(taken_, isMark); })) return std::nullopt;
    std::vector<Datagram> before;
    for (const auto& d : taken_) {
        if (isMark(d)) break;
        before.push_back(d);
    }
    return before;
}

std::optional<Frame> ParseFrame(const std::string& d) {
    // Layout: one flag byte, a two-byte big-endian payload length, one type byte, then the
    // payload. A payload of 5 bytes makes a datagram of 9. The size is tested first because be16
    // reads bytes 1 and 2.
    if (d.size() < 4 || d.size() != 4u + be16(d, 1)) return std::nullopt;
    return Frame{std::uint8_t(d[0]), be16(d, 1), std::uint8_t(d[3]), d.substr(4)};
}

std::optional<Rtp> ParseRtp(const std::string& s) {
    if (s.size() < 12) return std::nullopt;
    Rtp r;
    r.version = std::uint8_t(s[0]) >> 6;
    // The top bit of this byte is the marker, not part of the payload type.
    r.payloadType = std::uint8_t(s[1]) & 0x7F;
    r.seq = be16(s, 2);
    r.timestamp = be32(s, 4);
    r.ssrc = be32(s, 8);
    // The low four bits count the contributing sources, four bytes each: two of them make a header
    // of 20 bytes.
    std::size_t header = 12 + 4 * (std::uint8_t(s[0]) & 0x0F);
    // The extension gives its length in 32-bit words without its own four bytes, so a length of 1
    // adds 8 bytes.
    if ((s[0] & 0x10) && header + 4 <= s.size()) header += 4 + 4 * std::size_t(be16(s, header + 2));
    // Refuses a packet that ends inside its header; one that ends right behind it has an empty
    // payload.
    if (header > s.size()) return std::nullopt;
    r.payload = s.substr(header);
    return r;
}

std::vector<std::string> Controls(const std::vector<Datagram>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds)
        if (auto f = ParseFrame(d.bytes); f && f->type == 0) out.push_back(f->payload);
    return out;
}

std::vector<Rtp> Samples(const std::vector<Datagram>& ds) {
    std::vector<Rtp> out;
    for (const auto& d : ds)
        if (auto f = ParseFrame(d.bytes); f && f->type == 1)
            if (auto r = ParseRtp(f->payload)) out.push_back(*r);
    return out;
}

std::string Depayload(const std::vector<Rtp>& packets) {
    std::string out;
    // The four bytes skipped are the MPEG audio header of RFC 2250. Packets are joined in the
    // order given, not by sequence number, so loss or reordering shows up as a difference in the
    // bytes.
    for (const auto& p : packets)
        if (p.payload.size() >= 4) out += p.payload.substr(4);
    return out;
}

std::string ControlJson(const std::string& state, const std::string& name, const std::string& type) {
    // Put together by hand to fix the field order for comparisons byte by byte. Nothing is
    // escaped, so the arguments must be free of quotes and backslashes.
    return R"({"state":")" + state + R"(","mediaName":")" + name + R"(","mediaType":")" + type + R"("})";
}

taskReceiver Device(const std::string& id, const std::string& addr, std::uint32_t area) {
    return taskReceiver{IpAddr::Parse(addr), "", id, area};
}

Play::Play(std::shared_ptr<mTask> t, bool start) : task(std::move(t)) {
    // Opened before the player exists, so that its first packets are not missed.
    group = std::make_unique<Capture>(kMcastGroup, port);
    p = newPlayer(kTaskId, port, task, host);
    // Throws because GoogleTest's fatal assertions cannot be used in a constructor.
    if (auto st = p->setPlayList(task->Playlist); !st) throw std::runtime_error(st.error().what());
    p->AddDevice(Device("dev-0", "127.0.0.1", 0));
    // Without the start a test can still set onCtrl or add devices before it calls play itself.
    if (start) p->play();
}

bool Play::WaitStop(std::chrono::milliseconds timeout) const {
    const auto deadline = steadyClock::now() + timeout;
    if (!host->WaitEnd(timeout)) return false;
    // Read after the end was seen, so it holds the stop states reported up to then; as many
    // control packets are awaited.
    const auto stops = host->Texts("state");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
    // The packets get at least a second even if the end used up the timeout: with 200 ms left the
    // wait still lasts up to 1000 ms, so the whole call may overrun its timeout.
    return group->WaitStops(std::size_t(std::count(stops.begin(), stops.end(), "stop")), std::max(left, 1000ms));
}

std::size_t ThreadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

std::size_t FdCount() {
    std::size_t n = 0;
    // Includes the descriptor that this listing itself has open. It is there in each count, so
    // compare two counts rather than reading one as absolute.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::size_t WaitThreadsAtMost(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = steadyClock::now() + timeout;
    std::size_t count = ThreadCount();
    // The count is taken once before the deadline is looked at, so a timeout of zero still gives a
    // real result.
    while (count > n && steadyClock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        count = ThreadCount();
    }
    return count;
}

}  // namespace nv::task::testing
