// Frames on the wire, the two sending sockets, their renewal after a failed write and
// sends side by side.
#include "task_fixture.hpp"

#include "common/json/json.hpp"
#include "task/packet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace nv::task::testing {
namespace {

// Checks the bytes of a frame, the text of control packets and addresses, and how the two sending
// functions recover from a failed write. The sender tests run the same steps for multicast and
// unicast, receive on a capture socket and look in the kernel's socket list to see whether the
// source port is still bound. An oversized datagram makes a write fail on purpose. The helper here
// views a string without copying it, so the string must outlive the span.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Packet, FrameLayout) {
    struct Case {
        std::size_t size;
        std::uint8_t type;
        std::uint8_t high, low;
    };
    // The length is sent high byte first: 300 is 1 * 256 + 44, so 01 2C. The largest payload, FF
    // DF, is 65503 bytes; with the 4 header bytes that makes 65507, the most a UDP datagram over
    // IPv4 can carry.
    const Case cases[] = {
        {0, kPacketControl, 0x00, 0x00},
        {300, kPacketSample, 0x01, 0x2C},
        {kMaxPayload, kPacketSample, 0xFF, 0xDF},
    };
    std::vector<std::uint8_t> out(7, 0xEE);  // reused: stale bytes must not survive
    for (const auto& c : cases) {
        std::string payload(c.size, '\0');
        // Varying bytes reveal a payload that was shifted or cut, which equal bytes would hide.
        for (std::size_t i = 0; i < c.size; ++i) payload[i] = char(i * 7);
        const auto frame = newPacket(c.type, bytes(payload));
        ASSERT_TRUE(frame) << c.size;
        frame->serialize(out);
        ASSERT_EQ(out.size(), c.size + 4);
        EXPECT_EQ(out[0], 0xD5);
        EXPECT_EQ(out[1], c.high) << c.size;
        EXPECT_EQ(out[2], c.low) << c.size;
        EXPECT_EQ(out[3], c.type);
        EXPECT_EQ(std::string(out.begin() + 4, out.end()), payload);
        // header() and serialize() both yield the header, so they must agree on it.
        const auto header = frame->header();
        EXPECT_TRUE(std::equal(header.begin(), header.end(), out.begin())) << c.size;
    }
}

TEST(Packet, TooLargeForOneDatagramIsRefused) {
    // 65535 still fits a 16-bit length but not a datagram, and 65536 would wrap to 0 in 16 bits,
    // so the limit has to be tested on the full size.
    for (std::size_t size : {kMaxPayload + 1, std::size_t(65535), std::size_t(65536), std::size_t(100000)}) {
        const std::string payload(size, 'x');
        EXPECT_FALSE(newPacket(kPacketSample, bytes(payload))) << size;
    }
}

TEST(Packet, ControlJsonBytes) {
    struct Case {
        controlPacket packet;
        std::string json;
    };
    const Case cases[] = {
        {{"sleep", "A", "media"}, R"({"state":"sleep","mediaName":"A","mediaType":"media"})"},
        {{"stop", "", ""}, R"({"state":"stop","mediaName":"","mediaType":""})"},
        {{"play", "a\"<b>", "caller"}, R"({"state":"play","mediaName":"a\"\u003cb\u003e","mediaType":"caller"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(common::json::Marshal(c.packet), c.json);

    const std::string sleep = common::json::Marshal(cases[0].packet);
    // 53 is 0x35, the low length byte expected in the frame below.
    ASSERT_EQ(sleep.size(), 53u);
    std::vector<std::uint8_t> out;
    newPacket(kPacketControl, bytes(sleep))->serialize(out);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4), (std::vector<std::uint8_t>{0xD5, 0x00, 0x35, 0x00}));
}

TEST(Packet, IpAddrText) {
    for (const char* good : {"127.0.0.2", "231.10.5.84", "0.0.0.0", "255.255.255.255"})
        EXPECT_EQ(IpAddr::Parse(good)->String(), good);
    // The text must be exactly four numbers up to 255 with nothing around them; IPv6 addresses and
    // host names are refused.
    for (const char* bad : {"", "127.0.0", "127.0.0.256", "::1", "fe80::1", "host", "1.2.3.4 ", "1.2.3.4.5"})
        EXPECT_FALSE(IpAddr::Parse(bad)) << bad;
}

// The inode of the socket bound to the local UDP port, 0 when there is none.
unsigned long socketInode(int port) {
    // Linux lists its UDP sockets here one per line, with the local end as hexadecimal
    // address:port.
    std::ifstream in("/proc/net/udp");
    std::string line;
    // Skips the heading line.
    std::getline(in, line);
    char wanted[8];
    // The port is matched in the list's own form, four upper-case hex digits after a colon.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
        unsigned long inode = 0;
        // The inode is the tenth field; both queue sizes are joined by a colon and read as one,
        // and so are the two timer values.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        // Only the colon and port are compared, so a socket bound to whichever local address
        // matches, and the first one found is returned.
        if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return inode;
    }
    return 0;
}

struct SenderCase {
    const char* name;
    void (*send)(std::span<const std::uint8_t>, const IpAddr&, int);
    const char* dst;
    int srcPort;
};
const SenderCase kSenders[] = {
    {"multicast", sendMulticastPkt, kMcastGroup, kMcastSrcPort},
    {"unicast", sendUnicastPkt, "127.0.0.2", kUcastSrcPort},
};

TEST(Senders, SourcePortsAndRenewalAfterAFailedWrite) {
    for (const auto& c : kSenders) {
        SCOPED_TRACE(c.name);
        const int port = NextPort();
        Capture capture(c.dst, port);
        const IpAddr dst = *IpAddr::Parse(c.dst);
        c.send(bytes("first"), dst, port);
        ASSERT_TRUE(capture.WaitCount(1, 2s));
        // The source port stays the same after a renewal, so the inode is what tells the old
        // socket from the new one.
        const unsigned long before = socketInode(c.srcPort);
        EXPECT_NE(before, 0u);

        c.send(bytes(std::string(70000, 'x')), dst, port);  // too long for UDP: the write fails
        EXPECT_EQ(socketInode(c.srcPort), 0u);              // the socket is closed

        // This send has to open a new socket on the same source port before it can go out.
        c.send(bytes("second"), dst, port);
        ASSERT_TRUE(capture.WaitCount(2, 2s));
        const unsigned long after = socketInode(c.srcPort);
        EXPECT_NE(after, 0u);
        EXPECT_NE(after, before);
        const auto taken = capture.Taken();
        // Exactly two, as nothing of the oversized datagram may arrive.
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0].bytes, "first");
        EXPECT_EQ(taken[1].bytes, "second");
        for (const auto& d : taken) EXPECT_EQ(d.fromPort, c.srcPort);
    }
}

// The pacing threads send side by side; a write that fails drops the socket it was on,
// and every other send still goes out, on that socket or on its renewal.
TEST(Senders, SendsSideBySideOutliveAFailedWrite) {
    constexpr int kThreads = 4, kEach = 25;
    for (const auto& c : kSenders) {
        SCOPED_TRACE(c.name);
        const int port = NextPort();
        Capture capture(c.dst, port);
        const IpAddr dst = *IpAddr::Parse(c.dst);
        {
            // The threads are joined when this block ends, so every send has been made before the
            // datagrams are counted.
            std::vector<std::jthread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kEach; ++i) {
                        c.send(bytes(fmt::format("{}-{}", t, i)), dst, port);
                        // Thread 0 forces a failure after its messages 0, 5, 10, 15 and 20, while
                        // the other threads may be sending.
                        if (t == 0 && i % 5 == 0) c.send(bytes(std::string(70000, 'x')), dst, port);
                    }
                });
        }
        ASSERT_TRUE(capture.WaitCount(kThreads * kEach, 5s));
        std::set<std::string> distinct;
        for (const auto& d : capture.Taken()) distinct.insert(d.bytes);
        // Each text names its thread and message, so 4 * 25 = 100 different ones show that none
        // was lost behind a duplicate.
        EXPECT_EQ(distinct.size(), std::size_t(kThreads * kEach));
    }
}

}  // namespace
}  // namespace nv::task::testing
