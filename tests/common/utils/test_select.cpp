/*
 * Tests waiting on several channels at once. Handlers are bound to channels with On; WaitFor then
 * blocks up to a limit and Poll does not wait, and both report whether a value was served.
 */
#include "common/utils/select.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace nv::common::utils {
namespace {

using namespace std::chrono_literals;

TEST(Select, ServesWhicheverQueueGetsAValue) {
    Chan<int> numbers(4);
    Chan<std::string> words(4);
    std::vector<std::string> seen;
    Select sel;
    sel.On(numbers, [&](int n) { seen.push_back(std::to_string(n)); }).On(words, [&](std::string w) {
        seen.push_back(w);
    });

    EXPECT_FALSE(sel.WaitFor(20ms));  // nothing queued: times out
    // Declared after the channels and the selector, so it is joined before they are destroyed.
    std::jthread writer([&] {
        std::this_thread::sleep_for(30ms);
        words.Post("late");
    });
    EXPECT_TRUE(sel.WaitFor(2s));  // woken by the post on the second queue
    ASSERT_EQ(seen, std::vector<std::string>{"late"});

    numbers.Post(1);
    numbers.Post(2);
    // One Poll serves one value, so two queued numbers take two calls and the third finds nothing.
    EXPECT_TRUE(sel.Poll());
    EXPECT_TRUE(sel.Poll());
    EXPECT_FALSE(sel.Poll());
    EXPECT_EQ(seen.size(), 3u);
}

TEST(Select, NoQueueStarvesWhenBothStayFull) {
    Chan<int> a(16), b(16);
    int fromA = 0, fromB = 0;
    Select sel;
    sel.On(a, [&](int) { ++fromA; }).On(b, [&](int) { ++fromB; });
    // A round adds up to two values and takes one, so both queues soon fill and later posts are
    // dropped. A selector that favoured the first queue would leave fromB near 0 of the 200 polls.
    for (int round = 0; round < 200; ++round) {
        a.TryPost(0);
        b.TryPost(0);
        sel.Poll();
    }
    EXPECT_GT(fromA, 20);
    EXPECT_GT(fromB, 20);
}

TEST(Select, TakesAHandOverFromAWaitingWriter) {
    Chan<int> handOver(0);
    int got = 0;
    Select sel;
    sel.On(handOver, [&](int v) { got = v; });
    std::jthread writer([&] { EXPECT_TRUE(handOver.Post(9)); });
    EXPECT_TRUE(sel.WaitFor(2s));
    writer.join();  // the Post returned: the value was taken
    EXPECT_EQ(got, 9);

    // The tries go on for about 200 * 5 ms = 1 s, inside the 2 s wait below.
    std::jthread tryWriter([&] {
        // Succeeds only while the selecting reader waits.
        for (int i = 0; i < 200 && !handOver.TryPost(5); ++i) std::this_thread::sleep_for(5ms);
    });
    EXPECT_TRUE(sel.WaitFor(2s));
    EXPECT_EQ(got, 5);
}

}  // namespace
}  // namespace nv::common::utils
