// Areas and proxies of a task's area list, seen from the datagrams one Transmit sends.
#include "task_fixture.hpp"

#include "task/mcast.hpp"

#include <map>

namespace nv::task::testing {
namespace {

// Replays short sequences of adding and removing devices on a fresh MCastList and checks the
// outcome from two sides: the area and proxy each device is filed under, and the datagrams that
// reach four capture sockets after one Transmit. Each table row carries its steps and both
// expectations. The captures are opened before anything is sent, since a datagram to an unbound
// port would be lost. A second test fills a MCastNet by hand to pin down which device becomes the
// proxy when several are equal.
struct Step {
    bool add;
    const char* dev;
    const char* addr;  // "" for a device without a known address
    std::uint32_t area;
};
Step add(const char* dev, const char* addr, std::uint32_t area) { return {true, dev, addr, area}; }
Step remove(const char* dev) { return {false, dev, "", 0}; }

struct AreaCase {
    const char* name;
    std::vector<Step> steps;
    // A device left out of this map must be unknown at the end of the steps. The proxy is empty
    // for area 0, which is reached through the group address and not through a device.
    std::map<std::string, std::pair<std::uint32_t, std::string>> where;  // device -> area, its proxy
    // An address left out must receive nothing, so a row also rules out stray copies.
    std::map<std::string, int> received;                               // capture address -> datagrams
};

// In "a proxy that leaves hands over", x and then y join area 3, which makes y the proxy. Removing
// y gives the role back to x, so the one datagram goes to 127.0.0.2. Adding a known device again
// with another area moves it, and adding it with another address changes the destination only if
// it is the proxy.
const AreaCase kAreaCases[] = {
    {"no device", {}, {}, {}},
    {"two devices in area 0", {add("a", "127.0.0.2", 0), add("b", "127.0.0.3", 0)},
     {{"a", {0, ""}}, {"b", {0, ""}}}, {{kMcastGroup, 1}}},
    {"the later of two devices is the proxy", {add("x", "127.0.0.2", 3), add("y", "127.0.0.3", 3)},
     {{"x", {3, "y"}}, {"y", {3, "y"}}}, {{"127.0.0.3", 1}}},
    {"a proxy that leaves hands over", {add("x", "127.0.0.2", 3), add("y", "127.0.0.3", 3), remove("y")},
     {{"x", {3, "x"}}}, {{"127.0.0.2", 1}}},
    {"the last device takes its area along",
     {add("x", "127.0.0.2", 3), add("y", "127.0.0.3", 3), remove("y"), remove("x")}, {}, {}},
    {"one datagram per area", {add("a", "127.0.0.4", 0), add("p", "127.0.0.2", 3), add("q", "127.0.0.3", 7)},
     {{"a", {0, ""}}, {"p", {3, "p"}}, {"q", {7, "q"}}},
     {{kMcastGroup, 1}, {"127.0.0.2", 1}, {"127.0.0.3", 1}}},
    {"a proxy moving to area 0", {add("x", "127.0.0.2", 3), add("y", "127.0.0.3", 3), add("y", "127.0.0.3", 0)},
     {{"x", {3, "x"}}, {"y", {0, ""}}}, {{kMcastGroup, 1}, {"127.0.0.2", 1}}},
    {"a device leaving keeps its old area's proxy",
     {add("x", "127.0.0.2", 3), add("y", "127.0.0.3", 3), add("x", "127.0.0.2", 5)},
     {{"x", {5, "x"}}, {"y", {3, "y"}}}, {{"127.0.0.2", 1}, {"127.0.0.3", 1}}},
    {"a proxy's new address is its area's destination", {add("x", "127.0.0.2", 3), add("x", "127.0.0.3", 3)},
     {{"x", {3, "x"}}}, {{"127.0.0.3", 1}}},
    {"another device's new address leaves the destination",
     {add("x", "127.0.0.2", 3), add("y", "127.0.0.4", 3), add("x", "127.0.0.3", 3)},
     {{"x", {3, "y"}}, {"y", {3, "y"}}}, {{"127.0.0.4", 1}}},
    {"a proxy without an address is not sent to, until it has one",
     {add("x", "", 3), add("a", "127.0.0.4", 0)}, {{"x", {3, "x"}}, {"a", {0, ""}}}, {{kMcastGroup, 1}}},
    {"a proxy's first address", {add("x", "", 3), add("x", "127.0.0.2", 3)}, {{"x", {3, "x"}}}, {{"127.0.0.2", 1}}},
    {"a proxy's report without an address keeps its area's destination",
     {add("x", "127.0.0.2", 3), add("y", "127.0.0.4", 0), add("x", "", 3)}, {{"x", {3, "x"}}, {"y", {0, ""}}},
     {{"127.0.0.2", 1}, {kMcastGroup, 1}}},
    {"removing an unknown device", {add("x", "127.0.0.2", 3), remove("nobody")}, {{"x", {3, "x"}}},
     {{"127.0.0.2", 1}}},
};

TEST(Areas, MembershipProxiesAndDestinations) {
    const char* addresses[] = {kMcastGroup, "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    for (const auto& c : kAreaCases) {
        SCOPED_TRACE(c.name);
        const int port = NextPort();
        std::map<std::string, std::unique_ptr<Capture>> captures;
        for (const char* a : addresses) captures[a] = std::make_unique<Capture>(a, port);

        MCastList list(port);
        for (const auto& s : c.steps) {
            if (s.add)
                list.AddDev(Device(s.dev, s.addr, s.area));
            else
                list.RemoveDev(s.dev);
        }
        // These are all the names the table adds, so devices that were removed or do not occur in
        // this row are looked up too.
        for (const char* dev : {"a", "b", "x", "y", "p", "q"}) {
            const auto [area, net] = list.FindSubNetByDevID(dev);
            const auto want = c.where.find(dev);
            if (want == c.where.end()) {
                EXPECT_FALSE(net) << dev;
                EXPECT_EQ(area, 0u) << dev;
                continue;
            }
            // The checks below dereference net, so a missing one has to end the test here.
            ASSERT_TRUE(net) << dev;
            EXPECT_EQ(area, want->second.first) << dev;
            EXPECT_EQ(net->ProxyDev, want->second.second) << dev;
            // For the other areas the destination shows in which capture the datagram reaches.
            if (area == 0) {
                EXPECT_EQ(net->dstAddr, mcastGroupAddr());
            }
        }

        const std::string datagram = "\xD5\x00\x01\x01x";
        list.Transmit({reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()});
        for (const char* a : addresses) {
            const auto before = captures[a]->UpToMark();  // all the transmit sent there
            ASSERT_TRUE(before) << a;
            const auto& taken = *before;
            const auto want = c.received.find(a);
            EXPECT_EQ(taken.size(), want == c.received.end() ? 0u : std::size_t(want->second)) << a;
            for (const auto& d : taken) {
                EXPECT_EQ(d.bytes, datagram);
                // The source port tells which of the two sending sockets was used. Building a
                // string makes the comparison go by text.
                EXPECT_EQ(d.fromPort, std::string(a) == kMcastGroup ? kMcastSrcPort : kUcastSrcPort) << a;
            }
        }
    }
}

TEST(Areas, ChooseNewProxyTakesTheLatestAndTheFirstAmongEquals) {
    MCastNet net;
    // With no devices there is nobody to choose, so the name is empty and the destination stays
    // unset.
    EXPECT_EQ(net.ChooseNewProxy(0), "");
    EXPECT_FALSE(net.dstAddr);
    // The number in each entry decides: b and c share the highest, 9, and b wins because it comes
    // before c.
    net.Dev = {{"a", {IpAddr::Parse("127.0.0.2"), 5}},
               {"b", {IpAddr::Parse("127.0.0.3"), 9}},
               {"c", {IpAddr::Parse("127.0.0.4"), 9}},
               {"d", {IpAddr::Parse("127.0.0.5"), 7}}};
    // The choice is stored in the net as well as returned, so name and destination must change
    // together.
    EXPECT_EQ(net.ChooseNewProxy(0), "b");
    EXPECT_EQ(net.ProxyDev, "b");
    EXPECT_EQ(net.dstAddr, IpAddr::Parse("127.0.0.3"));
}

}  // namespace
}  // namespace nv::task::testing
