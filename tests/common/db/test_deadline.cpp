// Storage deadlines count from the moment a call is asked for, whatever it waits on
// first (a service lock, a pooled connection), and a database known to be
// unreachable fails calls at once until a check finds it again.
#include "common/db/db.hpp"
#include "servers.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace nv::common::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A deadline passes on a machine busy with other tests: this much later still counts.
constexpr auto kLateBy = 1s;

class StorageDeadline : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::ConnectSharedDb(); }
    void TearDown() override {
        testsupport::SharedFerretDb().Thaw();
        EXPECT_TRUE(testsupport::WaitUntil([&] { return coll_.CountDocuments(D{}).has_value(); }, 20s))
            << "the database is used again once it answers";
    }
    Collection coll_{"deadline"};
};

TEST_F(StorageDeadline, TheFirstCallUnderALockKeepsTheLockDeadline) {
    std::timed_mutex mu;
    const auto before = Clock::now();
    {
        auto outer = LockForStorage(mu);
        ASSERT_TRUE(outer);
        std::timed_mutex other;
        {
            // A lock taken meanwhile lends its own deadline and gives the outer one back.
            std::this_thread::sleep_for(50ms);
            auto inner = LockForStorage(other);
            ASSERT_TRUE(inner);
        }
        const Deadline first = CallDeadline();
        EXPECT_GE(first, before + SelectTimeout);
        EXPECT_LT(first, before + SelectTimeout + 50ms);
        EXPECT_GT(CallDeadline(), first) << "a second call has a deadline of its own";
    }
    EXPECT_GE(CallDeadline(), Clock::now() + SelectTimeout - 10ms);
}

TEST_F(StorageDeadline, ALockThatDoesNotComeInTimeIsTheDeadlineError) {
    std::timed_mutex mu;
    std::promise<void> held, release;
    std::thread holder([&] {
        std::scoped_lock lk(mu);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    const auto start = Clock::now();
    auto lk = LockForStorage(mu);
    const auto took = Clock::now() - start;
    release.set_value();
    holder.join();
    ASSERT_FALSE(lk);
    EXPECT_EQ(lk.error().msg, kErrDeadlineExceeded);
    EXPECT_GE(took, SelectTimeout - 10ms);
    EXPECT_LT(took, SelectTimeout + kLateBy);
}

TEST_F(StorageDeadline, AFrozenDatabaseFailsACallByTheDeadlineItWasAskedWith) {
    ASSERT_TRUE(coll_.CountDocuments(D{}));  // the pool has a connection
    testsupport::SharedFerretDb().Freeze();
    std::timed_mutex mu;
    std::promise<void> held, release;
    std::thread holder([&] {
        std::scoped_lock lk(mu);
        held.set_value();
        release.get_future().wait_for(2s);
    });
    held.get_future().wait();
    const auto asked = Clock::now();
    Result<std::int64_t> counted = std::unexpected(Error("not run"));
    if (auto lk = LockForStorage(mu)) counted = coll_.CountDocuments(D{});  // two of its seconds went on the lock
    const auto took = Clock::now() - asked;
    holder.join();
    ASSERT_FALSE(counted);
    EXPECT_LT(took, SelectTimeout + kLateBy) << counted.error().msg;

    // Known unreachable now: no more waiting.
    const auto again = Clock::now();
    auto next = coll_.Find<json::Value>(D{});
    ASSERT_FALSE(next);
    EXPECT_LT(Clock::now() - again, kLateBy);
    EXPECT_FALSE(next.error().msg.empty());
}

TEST_F(StorageDeadline, MoreCallsThanPooledConnectionsEachEndByTheirDeadline) {
    ASSERT_TRUE(coll_.CountDocuments(D{}));
    testsupport::SharedFerretDb().Freeze();
    constexpr int kCalls = maxConnectPoll + 16;
    std::vector<std::future<std::pair<bool, Clock::duration>>> calls;
    for (int i = 0; i < kCalls; ++i)
        calls.push_back(std::async(std::launch::async, [this] {
            const auto start = Clock::now();
            const bool ok = coll_.CountDocuments(D{}).has_value();
            return std::pair{ok, Clock::now() - start};
        }));
    for (auto& call : calls) {
        const auto [ok, took] = call.get();
        EXPECT_FALSE(ok);
        EXPECT_LT(took, SelectTimeout + kLateBy);
    }
}

}  // namespace
}  // namespace nv::common::db
