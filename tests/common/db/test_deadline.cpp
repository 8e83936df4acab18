// Storage deadlines count from the moment a call is asked for, whatever it waits on
// first (a service lock, a pooled connection, a permit); a call that runs out of time
// fails alone, and calls never hold more connections than the pool has.
#include "common/db/db.hpp"
#include "common/utils/timedmutex.hpp"
#include "servers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nv::common::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A deadline passes on a machine busy with other tests: this much later still counts.
constexpr auto kLateBy = 1s;

// The server's ends of the established connections to `port` on this host, those not
// accepted yet included. The table is read in pieces while connections come and go, so a
// connection can be listed twice: each is counted once.
int connectionsTo(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::set<std::pair<std::string, std::string>> seen;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (state == "01" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            seen.emplace(local, remote);
    }
    return static_cast<int>(seen.size());
}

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

// A lock's deadline begins when it is asked for: the wait for it counts.
TEST_F(StorageDeadline, ALockKeepsTheDeadlineItWasAskedWith) {
    common::utils::TimedMutex mu;
    std::promise<void> held, release;
    std::thread holder([&] {
        std::scoped_lock lk(mu);
        held.set_value();
        release.get_future().wait_for(1s);
    });
    held.get_future().wait();
    const auto asked = Clock::now();
    auto lk = LockForStorage(mu);
    const auto got = Clock::now();
    holder.join();
    ASSERT_TRUE(lk);
    ASSERT_GE(got - asked, 500ms) << "the lock was waited for";
    EXPECT_GE(lk->Deadline(), asked + SelectTimeout);
    EXPECT_LT(lk->Deadline(), asked + SelectTimeout + 100ms);
}

TEST_F(StorageDeadline, ALockThatDoesNotComeInTimeIsTheDeadlineError) {
    common::utils::TimedMutex mu;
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

// A call the database holds past its deadline fails with the deadline error, on a pooled
// connection and on one of its own (a call whose lock took time); the call after it is
// answered at once, for a call that ran out of time says nothing of the database.
TEST_F(StorageDeadline, ACallHeldPastItsDeadlineFailsThatCallAlone) {
    struct Case {
        const char* what;
        std::chrono::milliseconds onTheLock;
    };
    const Case cases[] = {{"pooled", 0ms}, {"late", 2000ms}};
    for (const auto& c : cases) {
        ASSERT_TRUE(coll_.CountDocuments(D{})) << c.what;  // the pool has a connection
        common::utils::TimedMutex mu;
        std::promise<void> held, release;
        std::thread holder([&] {
            std::scoped_lock lk(mu);
            held.set_value();
            release.get_future().wait_for(c.onTheLock);
        });
        held.get_future().wait();
        testsupport::SharedFerretDb().Freeze();
        const auto asked = Clock::now();
        Result<std::int64_t> counted = std::unexpected(Error("not run"));
        if (auto lk = LockForStorage(mu)) counted = Collection(coll_.Name(), lk->Deadline()).CountDocuments(D{});
        const auto took = Clock::now() - asked;
        holder.join();
        ASSERT_FALSE(counted) << c.what;
        EXPECT_EQ(counted.error().msg, kErrDeadlineExceeded) << c.what;
        EXPECT_GE(took, SelectTimeout - 10ms) << c.what;
        EXPECT_LT(took, SelectTimeout + kLateBy) << c.what;

        testsupport::SharedFerretDb().Thaw();
        const auto again = Clock::now();
        auto next = coll_.Find<json::Value>(D{});
        EXPECT_TRUE(next) << c.what << ": " << next.error().msg;
        EXPECT_LT(Clock::now() - again, kLateBy) << c.what;
    }
}

// With every permit of the pool held, a call waits for one no longer than its deadline,
// whether its time fits the pool or it would run on a connection of its own.
TEST_F(StorageDeadline, APermitThatDoesNotComeInTimeIsTheDeadlineError) {
    ASSERT_TRUE(coll_.CountDocuments(D{}));
    std::vector<Client> held;
    for (int i = 0; i < maxConnectPoll; ++i) {
        auto client = GetClient();
        ASSERT_TRUE(client);
        held.push_back(std::move(*client));
    }
    const int before = connectionsTo(testsupport::SharedFerretDb().Port());
    struct Case {
        const char* what;
        std::chrono::milliseconds time;
    };
    const Case cases[] = {{"fits the pool", SelectTimeout}, {"of its own", 2000ms}};
    std::vector<std::future<std::pair<Result<std::int64_t>, Clock::duration>>> calls;
    for (const auto& c : cases)
        calls.push_back(std::async(std::launch::async, [&c] {
            const auto start = Clock::now();
            auto counted = Collection("deadline", start + c.time).CountDocuments(D{});
            return std::pair{std::move(counted), Clock::now() - start};
        }));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const bool ended = calls[i].wait_for(cases[i].time + kLateBy) == std::future_status::ready;
        EXPECT_TRUE(ended) << cases[i].what << ": still waiting after its deadline";
        if (!ended) held.clear();
        const auto [counted, took] = calls[i].get();
        ASSERT_FALSE(counted) << cases[i].what;
        EXPECT_EQ(counted.error().msg, kErrDeadlineExceeded) << cases[i].what;
        EXPECT_GE(took, cases[i].time - 10ms) << cases[i].what;
    }
    EXPECT_EQ(connectionsTo(testsupport::SharedFerretDb().Port()), before) << "no connection past the permits";
}

// Calls whose time doesn't fit the pool run on connections of their own, each under one
// of the pool's permits: more of them than permits never hold more connections than
// the pool has. The frozen database keeps every connection a call opens until the call's
// deadline, and the count is the server's ends of them.
TEST_F(StorageDeadline, LateCallsOpenNoMoreConnectionsThanThePoolHas) {
    ASSERT_TRUE(coll_.CountDocuments(D{}));
    const int port = testsupport::SharedFerretDb().Port();
    const int before = connectionsTo(port);
    testsupport::SharedFerretDb().Freeze();
    constexpr int kCalls = maxConnectPoll + 16;
    const Deadline deadline = Clock::now() + SelectTimeout - 1s;
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < kCalls; ++i)
        calls.push_back(std::async(std::launch::async, [deadline] {
            return Collection("deadline", deadline).CountDocuments(D{}).has_value();
        }));
    // Counted until shortly before the deadline, when the first of them can end.
    int most = 0;
    while (Clock::now() < deadline - 500ms) {
        most = std::max(most, connectionsTo(port) - before);
        std::this_thread::sleep_for(10ms);
    }
    for (auto& call : calls) EXPECT_FALSE(call.get());
    EXPECT_EQ(most, maxConnectPoll);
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
