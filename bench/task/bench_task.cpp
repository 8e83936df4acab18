// Packet pacing and CPU per stream of the task player at 1 and 32 streams of a 60 s mp3,
// beside gst-launch-1.0 (filesrc ! mpegaudioparse ! rtpmpapay ! udpsink sync=true, one
// process per stream) on the same file in the same run. Pacing is each datagram's kernel
// receive time (SO_TIMESTAMPNS) against the ideal time its RTP timestamp gives, after
// aligning each stream on its median offset. Then the same at 32 streams while every core
// is kept busy by a process of normal priority. Run it inside a private network namespace
// with multicast routed to lo (scripts/bench.sh). A bare sender (a sleep and a send per
// datagram, nothing else) shows the floor the kernel sets. NV_BENCH_SECONDS sets the
// file's length, NV_BENCH_ROUNDS the number of rounds (3), NV_BENCH_PLAYER_ONLY=1 leaves
// gst-launch and the bare sender out (for a profile of the player alone), NV_BENCH_ONE=1
// runs the 1-stream case alone.
#include "process.hpp"
#include "srvmagn/srvmagn.hpp"
#include "task/player.hpp"

#include "common/gst/gst.hpp"
#include "common/utils/logger.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nv::testsupport::Process;
using nv::testsupport::TempDir;
namespace task = nv::task;

// Stream i uses port kBasePort + i with every sender, so two runs must not overlap: the receiver
// of one would record the datagrams of the other.
constexpr int kBasePort = 10500;
constexpr const char* kGroup = "231.10.5.84";

double cpuSeconds(const timeval& user, const timeval& sys) {
    return double(user.tv_sec + sys.tv_sec) + double(user.tv_usec + sys.tv_usec) / 1e6;
}
// Counts all threads of the process, the receiver's included, which is why runPlayers subtracts
// that share afterwards.
double processCpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u.ru_utime, u.ru_stime);
}
// Covers the calling thread alone, from its start. Called as the last step of a thread, it gives
// the whole cost without a first reading to subtract.
double threadCpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// One datagram as recorded: kernelNs is a wall-clock time of which only differences within a
// stream are used, and rtpTs is a 32-bit counter that may wrap.
struct Arrival {
    std::int64_t kernelNs;
    std::uint32_t rtpTs;
    std::uint32_t ssrc;
};

// Receives every stream's datagrams at the group, ports kBasePort.., with kernel times.
class Receiver {
public:
    // Every socket is bound and joined before the constructor returns, so a sender started
    // afterwards loses no first datagrams. With framed set, each datagram is expected to carry a
    // 4-byte header before its RTP packet.
    Receiver(int streams, bool framed) : framed_(framed), arrivals_(std::size_t(streams)) {
        for (int i = 0; i < streams; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(std::uint16_t(kBasePort + i));
            ::inet_pton(AF_INET, kGroup, &a.sin_addr);
            // The interface field stays zero, which lets the kernel pick the interface from its
            // multicast route; hence the need for a route to lo.
            ip_mreq join{};
            join.imr_multiaddr = a.sin_addr;
            // The 1 MiB receive buffer lets datagrams wait in the kernel while the thread is busy.
            // That wait doesn't distort the pacing, because the timestamp is taken on receipt and
            // not on reading.
            const int on = 1, buffer = 1 << 20;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0 ||
                ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
                throw std::runtime_error("receiver socket failed");
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
            fds_.push_back({fd, POLLIN, 0});
            arrivals_[std::size_t(i)].reserve(4096);
        }
        // Started last: run() uses fds_ and arrivals_ without a lock, so both must have their
        // final size by now.
        thread_ = std::thread([this] { run(); });
    }
    // The thread must be gone before its sockets are closed. After Finish it is already joined,
    // and the joinable check skips the second join.
    ~Receiver() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& p : fds_) ::close(p.fd);
    }
    // Stops receiving; the arrivals per stream and the receiver's own CPU seconds.
    std::vector<std::vector<Arrival>> Finish(double& cpu) {
        // The join comes before the reads because cpu_ and arrivals_ have no lock; once the thread
        // has ended, this one sees all it wrote.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        cpu = cpu_;
        return arrivals_;
    }

private:
    void run() {
        // Larger than any UDP payload over IPv4 (65,507 bytes), so no datagram is cut short.
        std::vector<std::uint8_t> buf(70000);
        alignas(cmsghdr) char control[256];
        while (!stop_) {
            // The 50 ms timeout bounds how long a stop request goes unnoticed when no datagrams
            // arrive.
            if (::poll(fds_.data(), fds_.size(), 50) <= 0) continue;
            // Takes one datagram per ready socket and round, so a busy stream can't hold up the
            // others; what remains queued makes the next poll return at once.
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (!(fds_[i].revents & POLLIN)) continue;
                iovec iov{buf.data(), buf.size()};
                // Built afresh for each datagram, since recvmsg overwrites msg_controllen with the
                // length it filled in.
                msghdr m{};
                m.msg_iov = &iov;
                m.msg_iovlen = 1;
                m.msg_control = control;
                m.msg_controllen = sizeof control;
                // poll may report a socket whose datagram is then dropped; without MSG_DONTWAIT
                // the read could block and stall every stream.
                const ssize_t n = ::recvmsg(fds_[i].fd, &m, MSG_DONTWAIT);
                if (n <= 0) continue;
                std::int64_t ns = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec t{};
                        std::memcpy(&t, CMSG_DATA(c), sizeof t);
                        ns = std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
                    }
                const std::uint8_t* rtp = buf.data();
                std::size_t len = std::size_t(n);
                if (framed_) {
                    if (len < 4 || buf[0] != 0xD5 || buf[3] != 1) continue;  // control packets
                    // Stripping the 4-byte header lets the offsets below fit framed and plain
                    // streams alike.
                    rtp += 4;
                    len -= 4;
                }
                // 12 bytes is the fixed RTP header, with the timestamp at offset 4 and the SSRC at
                // 8, both big-endian: bytes 00 01 5F 90 read as 90000, one second of the 90 kHz
                // clock.
                if (len < 12) continue;
                const auto be32 = [&](std::size_t at) {
                    return std::uint32_t(rtp[at]) << 24 | std::uint32_t(rtp[at + 1]) << 16 |
                           std::uint32_t(rtp[at + 2]) << 8 | rtp[at + 3];
                };
                arrivals_[i].push_back({ns, be32(4), be32(8)});
            }
        }
        // Has to be read here, on the receiving thread itself, before it ends.
        cpu_ = threadCpu();
    }

    const bool framed_;
    std::vector<pollfd> fds_;
    std::vector<std::vector<Arrival>> arrivals_;
    std::atomic<bool> stop_{false};
    double cpu_ = 0;
    std::thread thread_;
};

// The media library on the bus: one file under one id.
class Library : public nv::srvmagn::MicroSrv {
public:
    explicit Library(std::string path, double seconds) : path_(std::move(path)), seconds_(seconds) {}
    // The arguments are ignored, so any media id leads to the same file; every other action fails.
    nv::Result<std::any> MicroSrvApi(const std::string& action, const nv::srvmagn::Args&) override {
        if (action != "media/get") return nv::Fail("not here");
        return std::any(std::vector<nv::srvmagn::Media>{{"", "bench", "audio", seconds_, path_}});
    }

private:
    std::string path_;
    double seconds_;
};

// Counts the players' "stop" states so that runPlayers can block until a run is over; the other
// callbacks do nothing.
class Host : public task::playerHost {
public:
    void OnState(const std::string&, const std::string& state) override {
        if (state != "stop") return;
        std::scoped_lock lk(mu_);
        ++stopped_;
        cv_.notify_all();
    }
    void OnMedia(const std::string&, const std::string&) override {}
    void setRecevierStream(const std::string&) override {}
    void setRecevierCtrl(const std::string&) override {}
    void OnEnded(const std::string&) override {}
    // The count is never reset, so a Host serves one run. A stop reported before the wait begins
    // isn't lost, because the predicate looks at the count first.
    void WaitStopped(int n) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopped_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int stopped_ = 0;
};

// All zeros also stands for "not run": main prints no ratio when the figures it would divide by
// are zero.
struct Figures {
    double worstP99Ms = 0, medianP99Ms = 0, cpuPerStreamPct = 0, spanS = 0;
    std::size_t packets = 0;
};

// Takes a copy because it sorts. The index is q * n rounded down and held within the vector: three
// rounds at 0.5 give index 1, the middle one, and four give index 2, the upper of the middle pair.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size())))];
}

// For each stream, turns arrivals into offsets from the RTP schedule, then into distances from the
// median offset. Offsets of 0, 1, 1 and 5 ms have the median 1, deviations of 1, 0, 0 and 4, and
// so a p99 of 4 ms.
Figures figures(const std::vector<std::vector<Arrival>>& streams, double cpu, double wall) {
    Figures f;
    std::vector<double> p99s;
    for (const auto& s : streams) {
        if (s.size() < 2) continue;
        // One pipeline run per stream: its first SSRC.
        std::vector<double> offsets;
        for (const auto& a : s) {
            // Timestamps of another SSRC count from another base and can't be compared with the
            // first packet's.
            if (a.ssrc != s.front().ssrc) continue;
            // Subtracting as unsigned 32-bit numbers survives a wrap: from 4294967000 to 704 gives
            // 1000 ticks, or 11.1 ms.
            const double ideal = double(std::uint32_t(a.rtpTs - s.front().rtpTs)) / 90000.0;
            offsets.push_back(double(a.kernelNs - s.front().kernelNs) / 1e9 - ideal);
        }
        const double median = percentile(offsets, 0.5);
        std::vector<double> deviation;
        for (double o : offsets) deviation.push_back(std::abs(o - median) * 1e3);
        p99s.push_back(percentile(deviation, 0.99));
        f.packets += offsets.size();
        f.spanS = std::max(f.spanS, double(s.back().kernelNs - s.front().kernelNs) / 1e9);
    }
    // Streams with fewer than two arrivals added no p99, so the list may be shorter than streams,
    // or empty.
    f.worstP99Ms = p99s.empty() ? 0 : *std::max_element(p99s.begin(), p99s.end());
    f.medianP99Ms = percentile(p99s, 0.5);
    // Share of one core per stream: 6 s of CPU over 60 s of wall time and 32 streams is 0.31 %.
    f.cpuPerStreamPct = streams.empty() ? 0 : cpu / wall / double(streams.size()) * 100;
    return f;
}

// Runs n players inside this process, each with its own task, playlist and port, all reporting to
// one Host. The receiver is made first so that it is listening before play() is called.
Figures runPlayers(int n) {
    Receiver receiver(n, true);
    auto host = std::make_shared<Host>();
    std::vector<std::shared_ptr<task::player>> players;
    for (int i = 0; i < n; ++i) {
        auto t = std::make_shared<task::mTask>();
        task::taskItem item;
        item.Type = task::kItemMedia;
        item.Id = "000000000000000000000001";
        t->Playlist = task::GetScheduledTaskList({item});
        auto p = task::newPlayer(fmt::format("{:024x}", i + 1), kBasePort + i, t, host);
        if (!p->setPlayList(t->Playlist)) throw std::runtime_error("playlist refused");
        p->AddDevice(task::taskReceiver{task::IpAddr::Parse("127.0.0.1"), "", fmt::format("dev-{}", i), 0});
        players.push_back(p);
    }
    // Lets the work of setting up the players settle before the first CPU reading, so it stays out
    // of the figure.
    std::this_thread::sleep_for(300ms);
    const double cpu0 = processCpu();
    const auto start = std::chrono::steady_clock::now();
    for (auto& p : players) p->play();
    host->WaitStopped(n);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read before the sleep below, which only gives the last datagrams time to reach the receiver.
    const double cpu1 = processCpu();
    std::this_thread::sleep_for(300ms);
    double receiverCpu = 0;
    auto arrivals = receiver.Finish(receiverCpu);
    return figures(arrivals, cpu1 - cpu0 - receiverCpu, wall);
}

// Each child is a process of its own, so its CPU comes from wait4 and the receiver's needs no
// subtracting. Both CPU and wall time include process start-up.
Figures runGstLaunch(int n, const std::string& file) {
    Receiver receiver(n, false);
    std::vector<Process> children;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        children.emplace_back(std::vector<std::string>{"gst-launch-1.0", "-q", "filesrc", "location=" + file, "!",
                                                       "mpegaudioparse", "!", "rtpmpapay", "!", "udpsink",
                                                       std::string("host=") + kGroup,
                                                       "port=" + std::to_string(kBasePort + i), "sync=true"});
    double cpu = 0;
    for (auto& c : children) {
        int status = 0;
        rusage u{};
        // wait4 reaps the child and returns that child's usage alone. Waiting in order of creation
        // is enough, since the wall time ends with the last of them anyway.
        if (::wait4(c.Pid(), &status, 0, &u) == c.Pid()) cpu += cpuSeconds(u.ru_utime, u.ru_stime);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(300ms);
    double receiverCpu = 0;
    auto arrivals = receiver.Finish(receiverCpu);
    return figures(arrivals, cpu, wall);
}

// The least any sender spends: one thread per stream that sleeps to each datagram's time
// and sends an RTP packet of the same size, with no file, parser or queue: the kernel's
// timer wake and send alone.
Figures runBareSenders(int n, double seconds) {
    Receiver receiver(n, false);
    // rtpmpapay fills a datagram with as many frames as its MTU holds: three of 418 bytes.
    constexpr double kPeriod = 3 * 1152.0 / 44100.0;
    // Comes to 1270 bytes.
    constexpr std::size_t kDatagram = 12 + 4 + 3 * 418;  // RTP header, MPEG audio header, frames
    // A period is 78.37 ms, so 60 s gives 765 datagrams; the fraction is dropped.
    const auto datagrams = std::size_t(seconds / kPeriod);
    std::atomic<std::int64_t> cpuNs{0};
    // One monotonic start is shared by all the threads, so every stream follows the same schedule.
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const auto wallStart = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < n; ++i)
        senders.emplace_back([&, i] {
            pthread_setname_np(pthread_self(), "bare-sender");
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(std::uint16_t(kBasePort + i));
            ::inet_pton(AF_INET, kGroup, &to.sin_addr);
            std::vector<std::uint8_t> packet(kDatagram, 0);
            // RTP version 2 with no padding, extension or contributing sources.
            packet[0] = 0x80;
            packet[1] = 14;  // MPEG audio
            const auto put32 = [&](std::size_t at, std::uint32_t v) {
                for (int b = 0; b < 4; ++b) packet[at + std::size_t(b)] = std::uint8_t(v >> (24 - 8 * b));
            };
            put32(8, std::uint32_t(i + 1));
            for (std::size_t d = 0; d < datagrams; ++d) {
                // Each due time is computed from the common start and not from the previous send,
                // so late wake-ups don't add up.
                const auto dueNs = std::int64_t(start.tv_sec) * 1'000'000'000 + start.tv_nsec +
                                   std::int64_t(double(d) * kPeriod * 1e9);
                const timespec due{dueNs / 1'000'000'000, dueNs % 1'000'000'000};
                // The target is absolute, so a sleep cut short by a signal can be repeated with
                // the same value.
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
                }
                // The 16-bit sequence number, high byte first; it wraps after 65,536 datagrams.
                packet[2] = std::uint8_t(d >> 8);
                packet[3] = std::uint8_t(d);
                // Rounded from the exact time for each datagram, so the error stays within half a
                // tick: datagram 1 gets 7053 and datagram 2 gets 14106.
                put32(4, std::uint32_t(std::llround(double(d) * kPeriod * 90000)));
                ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
            ::close(fd);
            // Each sender adds its own total as its last step; the sum is read after all the
            // joins.
            cpuNs += std::int64_t(threadCpu() * 1e9);
        });
    for (auto& t : senders) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::this_thread::sleep_for(300ms);
    double receiverCpu = 0;
    auto arrivals = receiver.Finish(receiverCpu);
    return figures(arrivals, double(cpuNs.load()) / 1e9, wall);
}

// One busy process per core, at normal priority, while it lives; a spinner also ends
// by itself soon after the bench is gone, should the bench be killed.
class BusyCores {
public:
    BusyCores() {
        // kill -0 sends no signal and only tests whether the bench's process exists. Testing once
        // in 20,000 turns leaves the loop almost pure computation.
        const std::string spin = fmt::format(
            "i=0; while :; do i=$((i+1)); if [ $i -ge 20000 ]; then kill -0 {} || exit 0; i=0; fi; done", ::getpid());
        // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one.
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
            spinners_.emplace_back(std::vector<std::string>{"/bin/sh", "-c", spin});
    }

private:
    std::vector<Process> spinners_;
};

// The median over rounds of each figure.
Figures medianOf(const std::vector<Figures>& rounds) {
    // Each field gets its own median, so one printed row may combine values from different rounds.
    const auto med = [&](double Figures::*field) {
        std::vector<double> v;
        for (const auto& r : rounds) v.push_back(r.*field);
        return percentile(v, 0.5);
    };
    Figures f;
    f.worstP99Ms = med(&Figures::worstP99Ms);
    f.medianP99Ms = med(&Figures::medianP99Ms);
    f.cpuPerStreamPct = med(&Figures::cpuPerStreamPct);
    f.spanS = med(&Figures::spanS);
    // The packet count is the first round's, not a median.
    f.packets = rounds.empty() ? 0 : rounds.front().packets;
    return f;
}

// The fallback applies only to an unset variable. Text that is no number gives 0, so
// NV_BENCH_PLAYER_ONLY=yes counts as off.
double envNumber(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v ? std::atof(v) : fallback;
}

}  // namespace

int main() {
    const double seconds = envNumber("NV_BENCH_SECONDS", 60);
    const int rounds = std::max(1, int(envNumber("NV_BENCH_ROUNDS", 3)));
    TempDir dir;
    const std::string file = dir.Path() + "/bench.mp3";
    // apad fills a shorter tone with silence up to the wanted length and -t cuts a longer one, so
    // the file lasts the given seconds either way.
    nv::testsupport::MakeTone(file, {"-ac", "2", "-b:a", "128k", "-af", fmt::format("apad=whole_dur={}", seconds), "-t",
                                     fmt::format("{}", seconds)});
    nv::common::gst::X_gst_shim_init();
    nv::srvmagn::RegisterMicroService(nv::srvmagn::SystemSrv, std::make_shared<Library>(file, seconds));
    nv::common::utils::NewLogger("task")->set_level(spdlog::level::warn);

    // Rounds alternate the two senders, so a busy moment of the machine hits both alike.
    constexpr int kStreams[] = {1, 32};
    std::vector<Figures> ours[2], ref[2], bare[2];
    const bool playerOnly = envNumber("NV_BENCH_PLAYER_ONLY", 0) != 0;
    const int cases = envNumber("NV_BENCH_ONE", 0) != 0 ? 1 : 2;
    for (int r = 0; r < rounds; ++r)
        for (int i = 0; i < cases; ++i) {
            ours[i].push_back(runPlayers(kStreams[i]));
            // An empty Figures takes the place of a skipped sender, so the printing code below
            // needs no special case for it.
            ref[i].push_back(playerOnly ? Figures{} : runGstLaunch(kStreams[i], file));
            bare[i].push_back(playerOnly ? Figures{} : runBareSenders(kStreams[i], seconds));
        }

    std::vector<Figures> loadedOurs, loadedRef;
    if (cases == 2) {
        // The spinners live for this block only, so the idle rounds above ran without them.
        const BusyCores busy;
        for (int r = 0; r < rounds; ++r) {
            loadedOurs.push_back(runPlayers(kStreams[1]));
            loadedRef.push_back(playerOnly ? Figures{} : runGstLaunch(kStreams[1], file));
        }
    }

    std::cout << fmt::format("mp3 128 kb/s stereo, {:.0f} s, streams to {} on lo; medians of {} rounds\n", seconds,
                             kGroup, rounds);
    std::cout << fmt::format("{:<20} {:>7} {:>8} {:>8} {:>13} {:>14} {:>13}\n", "sender", "streams", "packets",
                             "span s", "worst p99 ms", "median p99 ms", "CPU %/stream");
    bool ok = true;
    for (int i = 0; i < cases; ++i) {
        const Figures o = medianOf(ours[i]), g = medianOf(ref[i]), b = medianOf(bare[i]);
        for (const auto& [name, f] :
             {std::pair{"task player", o}, std::pair{"gst-launch udpsink", g}, std::pair{"bare sleep+sendto", b}})
            std::cout << fmt::format("{:<20} {:>7} {:>8} {:>8.2f} {:>13.2f} {:>14.2f} {:>13.3f}\n", name,
                                     kStreams[i], f.packets, f.spanS, f.worstP99Ms, f.medianP99Ms,
                                     f.cpuPerStreamPct);
        // Guards the divisions, and drops the line when gst-launch was left out.
        if (g.worstP99Ms > 0 && g.cpuPerStreamPct > 0)
            std::cout << fmt::format("ratios player/gst-launch at {} streams: worst p99 {:.2f}, CPU {:.2f}\n",
                                     kStreams[i], o.worstP99Ms / g.worstP99Ms, o.cpuPerStreamPct / g.cpuPerStreamPct);
        if (b.cpuPerStreamPct > 0 && g.cpuPerStreamPct > 0)
            std::cout << fmt::format("CPU of the bare sender at {} streams: {:.2f} of gst-launch's, {:.2f} of the player's\n",
                                     kStreams[i], b.cpuPerStreamPct / g.cpuPerStreamPct,
                                     b.cpuPerStreamPct / o.cpuPerStreamPct);
        // Success means that packets arrived from the player and, unless it was left out, from
        // gst-launch; the pacing and CPU figures don't affect the exit code.
        ok = ok && o.packets > 0 && (playerOnly || g.packets > 0);
    }
    // A single case ran no rounds under load, so there is nothing more to print.
    if (cases == 1) return ok ? 0 : 1;
    const Figures lo = medianOf(loadedOurs), lg = medianOf(loadedRef);
    std::cout << fmt::format("with every core busy ({} processes of normal priority), {} streams:\n",
                             std::max(1u, std::thread::hardware_concurrency()), kStreams[1]);
    for (const auto& [name, f] : {std::pair{"task player", lo}, std::pair{"gst-launch udpsink", lg}})
        std::cout << fmt::format("{:<20} {:>7} {:>8} {:>8.2f} {:>13.2f} {:>14.2f}\n", name, kStreams[1], f.packets,
                                 f.spanS, f.worstP99Ms, f.medianP99Ms);
    return ok ? 0 : 1;
}
