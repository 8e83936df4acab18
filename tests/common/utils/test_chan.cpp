/*
 * Tests the channel that passes values between threads: a bounded queue when built with a
 * capacity, a direct hand-over when built with 0. Blocking is shown by starting a thread, sleeping
 * briefly and checking that its Post has not returned. Closing must release waiting threads yet
 * leave queued values to be read.
 */
#include "common/utils/chan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nv::common::utils {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BoundedQueueWaitsOrDrops) {
    Chan<int> c(2);
    EXPECT_TRUE(c.TryPost(1));
    EXPECT_TRUE(c.Post(2));
    EXPECT_FALSE(c.TryPost(3));  // full: dropped
    std::atomic<bool> posted = false;
    // Values 1 and 2 fill the queue, so this Post waits until Pop takes the 1. The dropped 3 never
    // shows up: the order out is 1, 2, 4.
    std::jthread writer([&] { posted = c.Post(4); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(posted);  // still waiting for room
    EXPECT_EQ(c.Pop(), 1);
    writer.join();
    EXPECT_TRUE(posted);
    EXPECT_EQ(c.Pop(), 2);
    EXPECT_EQ(c.Pop(), 4);
    EXPECT_EQ(c.PopFor(20ms), std::nullopt);
}

TEST(Chan, CloseWakesWaitersAndKeepsQueuedValues) {
    Chan<int> c(1);
    c.Post(7);
    std::jthread writer([&] { EXPECT_FALSE(c.Post(8)); });
    std::this_thread::sleep_for(20ms);
    c.Close();
    writer.join();
    // After Close the queued 7 still comes out first; an empty optional then means closed and
    // drained.
    EXPECT_EQ(c.Pop(), 7);
    EXPECT_EQ(c.Pop(), std::nullopt);
    EXPECT_FALSE(c.TryPost(9));
}

TEST(Chan, HandOverCompletesOnlyWhenTaken) {
    Chan<int> c(0);
    EXPECT_FALSE(c.TryPost(1));  // nobody waiting
    std::atomic<bool> done = false;
    std::jthread writer([&] {
        c.Post(5);
        done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);
    EXPECT_EQ(c.Pop(), 5);
    writer.join();
    EXPECT_TRUE(done);

    std::jthread reader([&] { EXPECT_EQ(c.PopFor(2s), 6); });
    while (!c.TryPost(6)) std::this_thread::sleep_for(1ms);  // succeeds once the reader waits
}

TEST(Chan, ManyWritersManyReadersLoseNothing) {
    Chan<int> c(4);
    std::atomic<long> sum = 0;
    {
        // Readers stop at the close, not at a pause: a slow machine may starve the writers.
        std::vector<std::jthread> readers;
        for (int r = 0; r < 3; ++r)
            readers.emplace_back([&] {
                while (auto v = c.Pop()) sum += *v;
            });
        {
            // The inner block joins the writers before Close is called. Closing sooner would make
            // their remaining posts fail and the sum fall short.
            std::vector<std::jthread> writers;
            for (int w = 0; w < 4; ++w)
                writers.emplace_back([&] {
                    for (int i = 1; i <= 1000; ++i) c.Post(i);
                });
        }
        c.Close();
    }
    // One writer adds 1000 * 1001 / 2 = 500500, and there are four.
    EXPECT_EQ(sum, 4 * 500500);
}

}  // namespace
}  // namespace nv::common::utils
