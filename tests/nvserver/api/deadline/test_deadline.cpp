// Storage steps that share one 5-second deadline, over a store whose every answer comes
// 2 s late: a step that no longer fits is not taken. The process's pool goes the slow
// way; the tests set up and look through a client straight to the store.
#include "common/db/db.hpp"
#include "common/paths/paths.hpp"
#include "nvserver/api/iotmodel.hpp"
#include "nvserver/api/statistic.hpp"
#include "servers.hpp"
#include "slowproxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nv::nvserver::api {
namespace {

using namespace std::chrono_literals;
namespace db = common::db;

constexpr std::int64_t kDayStart = 1700000000;

class SlowStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static testsupport::TempDir root;
        ::setenv("NV_ROOT", root.Path().c_str(), 1);
        proxy_ = new testsupport::SlowProxy(testsupport::SharedFerretDb().Port(), 2s);
        pointAt(proxy_->Port());
        db::Connect();
    }
    static void TearDownTestSuite() { delete proxy_; }

    // Clients made from here on reach the store at `port`: itself or the slow way.
    static void pointAt(int port) {
        testsupport::WriteFile(common::paths::ConfigFile(), R"({"db":"127.0.0.1","db-port":)" + std::to_string(port) + "}");
    }
    static db::Collection direct(const char* name) {
        pointAt(testsupport::SharedFerretDb().Port());
        return db::Collection(name, std::chrono::steady_clock::now() + 10s);
    }
    // The slow way from here on, with a pooled connection made ready on it, so a step
    // on the pool costs one late answer.
    static void slowFromHere() {
        pointAt(proxy_->Port());
        ASSERT_TRUE(db::Collection(kRuntimeCollection).CountDocuments(db::D{}));
    }

    static inline testsupport::SlowProxy* proxy_ = nullptr;
};

TEST_F(SlowStore, TheDailySumStoresNothingOnceItsDeadlineHasPassed) {
    ASSERT_TRUE(direct(kPowerCollection).DeleteMany(db::D{}));
    ASSERT_TRUE(direct(kRuntimeCollection).DeleteMany(db::D{}));
    ASSERT_TRUE(direct(kPowerCollection)
                    .InsertOne(db::D{{"devid", "a"}, {"type", "enter"}, {"ip", ""}, {"timestamp", kDayStart + 60}}));
    slowFromHere();
    EXPECT_FALSE(StatisticPowerTime(kDayStart, kDayStart + 86399));
    EXPECT_EQ(direct(kRuntimeCollection).CountDocuments(db::D{}).value_or(-1), 0);
}

TEST_F(SlowStore, ModelUpdatesBegunPastTheSyncsDeadlineFail) {
    ASSERT_TRUE(direct("model").DeleteMany(db::D{}));
    std::vector<std::string> files;
    for (const char* id : {"aaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbb", "cccccccccccccccccccccccc"})
        files.push_back(std::string(R"({"id":")") + id + R"(","class":"c","name":"n"})");
    slowFromHere();
    auto counts = SyncModel(files);
    ASSERT_TRUE(counts) << counts.error().msg;
    EXPECT_EQ(counts->Updated + counts->Failed, 3);
    EXPECT_GT(counts->Failed, 0);
}

}  // namespace
}  // namespace nv::nvserver::api
