// The link thread's queue: bounded for messages, never dropping the connection's state.
#include "nvserver/proxy/inbox.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <thread>

namespace nv::nvserver::proxy {
namespace {

using namespace std::chrono_literals;

LinkEvent message(int i) { return {LinkEvent::Message, "t/" + std::to_string(i), ""}; }

TEST(LinkEvents, TheLatestConnectionEventOutlivesAFullQueueAndComesFirst) {
    LinkEvents events;
    for (std::size_t i = 0; i < kLinkEventCapacity; ++i) ASSERT_TRUE(events.Post(message(static_cast<int>(i))));
    EXPECT_FALSE(events.Post(message(-1)));
    EXPECT_TRUE(events.Post({LinkEvent::Lost, "", "gone"}));
    EXPECT_TRUE(events.Post({LinkEvent::Connected, "", ""}));
    EXPECT_FALSE(events.Post(message(-2)));

    auto first = events.Next(LinkEvents::Clock::now());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, LinkEvent::Connected);
    for (std::size_t i = 0; i < kLinkEventCapacity; ++i) {
        auto ev = events.Next(LinkEvents::Clock::now());
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->topic, "t/" + std::to_string(i));
    }
    EXPECT_FALSE(events.Next(LinkEvents::Clock::now()));
}

TEST(LinkEvents, ClosingWakesTheReaderAndDropsLaterPosts) {
    LinkEvents events;
    const pid_t reader = testsupport::ThreadId();
    std::thread closer([&] {
        // Only once the reader waits: a close before would not need to wake it.
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                const auto call = testsupport::SleepingIn(reader);
                return call && call->nr == SYS_futex;
            },
            10s));
        events.Close();
    });
    EXPECT_FALSE(events.Next());  // without a deadline: only the close ends the wait
    closer.join();
    EXPECT_TRUE(events.Closed());
    EXPECT_FALSE(events.Post({LinkEvent::Connected, "", ""}));
}

}  // namespace
}  // namespace nv::nvserver::proxy
