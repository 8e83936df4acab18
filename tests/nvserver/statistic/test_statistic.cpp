// The statistics workers against the real test server: events stored with their keys,
// malformed events dropped, and the daily sum started by "device/time".
#include "bsonkeys.hpp"
#include "common/db/db.hpp"
#include "common/utils/date.hpp"
#include "nvserver/api/statistic.hpp"
#include "nvserver/statistic/statistic.hpp"
#include "process.hpp"
#include "servers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nv::nvserver::statistic {
namespace {

using namespace std::chrono_literals;
namespace db = common::db;
using common::StatisticEvent;
using testsupport::BsonKeys;

// Sorted by time because the workers may store in a different order. A failed query is recorded
// and gives an empty list, so callers assert the size before they index.
std::vector<db::BsonDoc> all(const char* collection) {
    auto docs = db::Collection(collection).Find<db::BsonDoc>(db::D{}, {.sort = db::D{{"timestamp", 1}}});
    EXPECT_TRUE(docs) << docs.error().msg;
    return docs ? *docs : std::vector<db::BsonDoc>{};
}

// Waits until `collection` holds `count` documents.
bool waitFor(const char* collection, std::size_t count) {
    return testsupport::WaitUntil(
        [&] {
            auto n = db::Collection(collection).CountDocuments(db::D{});
            // A failed count is treated as not there yet and tried again until the 10 s are over.
            // More documents than asked for also pass, so tests that need an exact number check it
            // with all().
            return n && static_cast<std::size_t>(*n) >= count;
        },
        10s);
}

// Three workers read one channel, as events may be handled side by side and out of order.
class Workers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::ConnectSharedDb(); }
    void SetUp() override {
        // The database is shared and outlives each test, so the collections are emptied before the
        // workers start.
        for (const char* c : {api::kPowerCollection, api::kOfflineCollection, api::kRuntimeCollection})
            ASSERT_TRUE(db::Collection(c).DeleteMany(db::D{}));
        for (int i = 0; i < 3; ++i) workers_.emplace_back([this] { RunWorker(events_); });
    }
    void TearDown() override {
        // Closing ends the workers' wait for events. Clearing the vector then joins them; without
        // the close it would hang, since RunWorker is given no stop token.
        events_.Close();
        workers_.clear();
    }

    // Declared before the workers, so it is destroyed after they have been joined.
    common::utils::Chan<StatisticEvent> events_{common::kProcessQueueCapacity};
    std::vector<std::jthread> workers_;
};

// Values keep the type they are given, so text is spelled as std::string and the time as int64_t;
// the malformed events below rely on the same strictness.
StatisticEvent power(const std::string& id, const std::string& status, std::int64_t ts) {
    return {{"type", std::string("device/power")}, {"id", id}, {"ip", std::string("10.0.0.7")}, {"status", status},
            {"timestamp", ts}};
}

TEST_F(Workers, EventsAreStoredWithTheirKeys) {
    // The event's type chooses the collection and is not stored. Its id becomes devid and its
    // status becomes the document's type, here "enter".
    events_.Post(power("dev-1", "enter", 1709769600));
    events_.Post({{"type", std::string("device/offline")}, {"id", std::string("dev-2")},
                  {"ip", std::string("10.0.0.8")}, {"timestamp", std::int64_t{1709773200}}});
    ASSERT_TRUE(waitFor(api::kPowerCollection, 1));
    ASSERT_TRUE(waitFor(api::kOfflineCollection, 1));

    const auto powers = all(api::kPowerCollection);
    ASSERT_EQ(powers.size(), 1u);
    // Compares names and BSON types, so an extra key or a timestamp stored as a double would fail,
    // which reading into the model might not show.
    EXPECT_EQ(testsupport::KeysOf(powers[0]), (BsonKeys{{"_id", BSON_TYPE_OID}, {"devid", BSON_TYPE_UTF8},
                                                        {"type", BSON_TYPE_UTF8}, {"ip", BSON_TYPE_UTF8},
                                                        {"timestamp", BSON_TYPE_INT64}}));
    const auto p = db::FromBson<model::Power>(powers[0].get());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->DevId, "dev-1");
    EXPECT_EQ(p->Type, "enter");
    EXPECT_EQ(p->Ip, "10.0.0.7");
    EXPECT_EQ(p->Timestamp, 1709769600);

    const auto offline = all(api::kOfflineCollection);
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(testsupport::KeysOf(offline[0]), (BsonKeys{{"_id", BSON_TYPE_OID}, {"devid", BSON_TYPE_UTF8},
                                                         {"ip", BSON_TYPE_UTF8}, {"timestamp", BSON_TYPE_INT64}}));
    const auto o = db::FromBson<model::Offline>(offline[0].get());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->DevId, "dev-2");
    EXPECT_EQ(o->Ip, "10.0.0.8");
    EXPECT_EQ(o->Timestamp, 1709773200);
}

TEST_F(Workers, MalformedEventsAreDroppedAndTheWorkersGoOn) {
    // They cover an empty event, unknown and non-text types, a timestamp given as text, missing
    // fields, and dates that are empty, absent, written with dashes or impossible, such as 30
    // February.
    const StatisticEvent kMalformed[] = {
        {},
        {{"type", std::string("device/unknown")}, {"id", std::string("x")}},
        {{"type", 7}},
        {{"type", std::string("device/power")}, {"id", std::string("x")}, {"ip", std::string("i")},
         {"status", std::string("enter")}, {"timestamp", std::string("1709769600")}},
        {{"type", std::string("device/power")}, {"id", std::string("x")}, {"status", std::string("enter")},
         {"timestamp", std::int64_t{1709769600}}},
        {{"type", std::string("device/offline")}, {"id", std::string("x")}, {"ip", std::string("i")}},
        {{"type", std::string("device/time")}, {"date", std::string("2024-03-07")}},
        {{"type", std::string("device/time")}, {"date", std::string("")}},
        {{"type", std::string("device/time")}, {"date", std::string("2024/02/30")}},
        {{"type", std::string("device/time")}},
    };
    // Ten bad events for three workers: if each one ended a worker, none would be left for the
    // good event that follows.
    for (const auto& e : kMalformed) events_.Post(e);
    events_.Post(power("dev-1", "exit", 1709776800));
    ASSERT_TRUE(waitFor(api::kPowerCollection, 1));
    events_.Close();
    workers_.clear();  // every event has been handled once the workers end

    const auto powers = all(api::kPowerCollection);
    ASSERT_EQ(powers.size(), 1u);
    EXPECT_EQ(db::FromBson<model::Power>(powers[0].get())->Type, "exit");
    EXPECT_TRUE(all(api::kOfflineCollection).empty());
    // A sum started after every malformed one was handled: once it is stored, one of
    // theirs, had any been started, would be too.
    StatisticPowerTime({{"type", std::string("device/time")}, {"date", std::string("2024/01/15")}});
    ASSERT_TRUE(waitFor(api::kRuntimeCollection, 1));
    const auto sums = all(api::kRuntimeCollection);
    ASSERT_EQ(sums.size(), 1u);
    // The date arrives with slashes and becomes the document's id with dashes.
    EXPECT_EQ(db::FromBson<model::PowerTime>(sums[0].get())->Id, "2024-01-15");
}

TEST_F(Workers, DayEventSumsThatDay) {
    const common::utils::CivilDate day{2024, 3, 7};
    // Hours are local time, as the day to be summed is a local day.
    const auto at = [&](int h) { return std::int64_t(common::utils::LocalTimeOf(day, h, 0, 0)); };
    // Three workers may store these in any order; the sum reads them by time.
    for (const auto& e : {power("A", "enter", at(8)), power("A", "exit", at(12)), power("B", "enter", at(13))})
        events_.Post(e);
    // All three must be stored before the day event is posted, or another worker could start the
    // sum without some of them.
    ASSERT_TRUE(waitFor(api::kPowerCollection, 3));
    events_.Post({{"type", std::string("device/time")}, {"date", std::string("2024/03/07")}});
    ASSERT_TRUE(waitFor(api::kRuntimeCollection, 1));
    auto stored = db::Collection(api::kRuntimeCollection).FindOne<model::PowerTime>(db::D{{"_id", "2024-03-07"}});
    ASSERT_TRUE(stored) << stored.error().msg;
    // A runs from 8:00 to 12:00, 14400 s. B has no exit and counts from 13:00 to 23:59:59, 39599
    // s. Together that is 53999.
    EXPECT_EQ(stored->Value, 53999);
    // The sum is dated at the day's local midnight, not at the time it was made.
    EXPECT_EQ(stored->Timestamp, at(0));
}

}  // namespace
}  // namespace nv::nvserver::statistic
