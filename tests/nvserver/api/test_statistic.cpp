// The daily sum of powered time against the real test server.
#include "bsonkeys.hpp"
#include "common/db/db.hpp"
#include "common/utils/date.hpp"
#include "nvserver/api/statistic.hpp"
#include "servers.hpp"

#include <gtest/gtest.h>

namespace nv::nvserver::api {
namespace {

namespace db = common::db;
using common::utils::CivilDate;
using common::utils::LocalTimeOf;

// Stores power events through NewPowerRecord, sums one local day with StatisticPowerTime, and
// reads back the document kept for that day. The table test runs store(), sumDay() and storedDay()
// in that order for each case, starting from empty collections. Expected values are seconds of
// local time, and the neighbouring days are there to show where a day begins and ends.
constexpr CivilDate kDay{2024, 3, 7};
constexpr CivilDate kDayBefore{2024, 3, 6};
constexpr CivilDate kDayAfter{2024, 3, 8};

// `status` is the kind of event; only "enter" and "exit" count towards powered time. Events reach
// the store in list order, which need not be time order.
struct Event {
    std::string device;
    std::string status;
    CivilDate day;
    int h, m, s;
};

class DailySum : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::ConnectSharedDb(); }
    void SetUp() override {
        ASSERT_TRUE(db::Collection(kPowerCollection).DeleteMany(db::D{}));
        ASSERT_TRUE(db::Collection(kRuntimeCollection).DeleteMany(db::D{}));
    }

    static void store(const std::vector<Event>& events) {
        for (const auto& e : events)
            ASSERT_TRUE(NewPowerRecord({"", e.device, e.status, "10.0.0.1", LocalTimeOf(e.day, e.h, e.m, e.s)}));
    }
    // The day's last second is 23:59:59, so a device that is on all day gets 86399 seconds, not
    // 86400.
    static Status sumDay() { return StatisticPowerTime(LocalTimeOf(kDay, 0, 0, 0), LocalTimeOf(kDay, 23, 59, 59)); }

    static std::vector<db::BsonDoc> runtimeDocs() {
        auto docs = db::Collection(kRuntimeCollection).Find<db::BsonDoc>(db::D{});
        EXPECT_TRUE(docs) << docs.error().msg;
        return docs ? *docs : std::vector<db::BsonDoc>{};
    }
    // The one stored day, checked for its keys.
    static model::PowerTime storedDay() {
        const auto docs = runtimeDocs();
        EXPECT_EQ(docs.size(), 1u);
        // A function that returns a value cannot use a fatal assertion, so it leaves by hand
        // before docs[0] could be read out of range.
        if (docs.size() != 1) return {};
        // The id is the date as text, and both numbers must be stored as 64-bit integers even when
        // the value is as small as 0.
        const testsupport::BsonKeys keys{
            {"_id", BSON_TYPE_UTF8}, {"value", BSON_TYPE_INT64}, {"timestamp", BSON_TYPE_INT64}};
        EXPECT_EQ(testsupport::KeysOf(docs[0]), keys);
        auto day = db::FromBson<model::PowerTime>(docs[0].get());
        EXPECT_TRUE(day);
        return day ? *day : model::PowerTime{};
    }
};

TEST_F(DailySum, PoweredSecondsOfAllDevices) {
    struct Case {
        std::string name;
        std::vector<Event> events;  // in the order they are stored
        std::int64_t value;
    };
    // An enter without an exit counts to the end of the day: 13:00:00 to 23:59:59 is 10 * 3600 +
    // 3599 = 39599. An exit without an enter that day adds nothing, so A's exit at 02:00 after an
    // enter the evening before gives 0, while B from 20:00, whose exit falls on the next midnight,
    // gives 14399. Out of order, A has 8 to 12 (14400) and 18:00 to the end (21599), and B has 14
    // to 15 (3600).
    const Case kCases[] = {
        {"enter and exit", {{"A", "enter", kDay, 8, 0, 0}, {"A", "exit", kDay, 12, 0, 0}}, 14400},
        {"trailing enter counts to 23:59:59", {{"B", "enter", kDay, 13, 0, 0}}, 39599},
        {"two devices",
         {{"A", "enter", kDay, 8, 0, 0}, {"A", "exit", kDay, 12, 0, 0}, {"B", "enter", kDay, 13, 0, 0}},
         14400 + 39599},
        {"whole day", {{"A", "enter", kDay, 0, 0, 0}}, 86399},
        {"repeated enter counts from the first",
         {{"A", "enter", kDay, 8, 0, 0}, {"A", "enter", kDay, 9, 0, 0}, {"A", "exit", kDay, 10, 0, 0}}, 7200},
        {"exit without enter adds nothing",
         {{"A", "exit", kDay, 7, 0, 0},
          {"A", "enter", kDay, 8, 0, 0},
          {"A", "exit", kDay, 9, 0, 0},
          {"A", "exit", kDay, 9, 30, 0}},
         3600},
        {"neighbouring days are not read",
         {{"A", "enter", kDayBefore, 22, 0, 0},
          {"A", "exit", kDay, 2, 0, 0},
          {"B", "enter", kDay, 20, 0, 0},
          {"B", "exit", kDayAfter, 0, 0, 0},
          {"C", "enter", kDayAfter, 0, 0, 1}},
         14399},
        {"stored out of time order",
         {{"A", "exit", kDay, 12, 0, 0},
          {"B", "exit", kDay, 15, 0, 0},
          {"A", "enter", kDay, 8, 0, 0},
          {"B", "enter", kDay, 14, 0, 0},
          {"A", "enter", kDay, 18, 0, 0}},
         14400 + 3600 + 21599},
        {"other kinds are not power changes", {{"A", "reboot", kDay, 8, 0, 0}, {"A", "exit", kDay, 9, 0, 0}}, 0},
        {"no records", {}, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The framework calls SetUp once for the whole test, so each case empties the collections
        // itself; otherwise events of earlier cases would be added in.
        SetUp();
        store(c.events);
        ASSERT_TRUE(sumDay());
        const auto day = storedDay();
        EXPECT_EQ(day.Id, "2024-03-07");
        EXPECT_EQ(day.Value, c.value);
        EXPECT_EQ(day.Timestamp, LocalTimeOf(kDay, 0, 0, 0));
    }
}

TEST_F(DailySum, ASecondSumReplacesTheDayAndOtherDaysStay) {
    // The enter on the day before must not leak into the first sum; it is used further down, when
    // that day is summed by itself.
    store({{"A", "enter", kDay, 8, 0, 0}, {"A", "exit", kDay, 9, 0, 0}, {"A", "enter", kDayBefore, 8, 0, 0}});
    ASSERT_TRUE(sumDay());
    store({{"B", "enter", kDay, 10, 0, 0}, {"B", "exit", kDay, 10, 30, 0}});
    ASSERT_TRUE(sumDay());
    // The second sum is worked out again from all of the day's records: A's 3600 plus B's 1800
    // gives 5400. Adding to the old result would give 9000, and storedDay() also fails if a second
    // document appears.
    EXPECT_EQ(storedDay().Value, 3600 + 1800);
    ASSERT_TRUE(StatisticPowerTime(LocalTimeOf(kDayBefore, 0, 0, 0), LocalTimeOf(kDayBefore, 23, 59, 59)));
    auto before = db::Collection(kRuntimeCollection).FindOne<model::PowerTime>(db::D{{"_id", "2024-03-06"}});
    ASSERT_TRUE(before);
    // From 08:00:00 to 23:59:59 is 16 hours less one second, 57599.
    EXPECT_EQ(before->Value, 16 * 3600 - 1);
    EXPECT_EQ(runtimeDocs().size(), 2u);
}

TEST_F(DailySum, NoSpanNoSum) {
    store({{"A", "enter", kDay, 8, 0, 0}});
    const std::int64_t start = LocalTimeOf(kDay, 0, 0, 0);
    // A negative start, an empty span and a reversed one count as nothing to do: the call reports
    // success and writes no document, not even one with value 0, although an enter is stored for
    // that day.
    EXPECT_TRUE(StatisticPowerTime(-1, start));
    EXPECT_TRUE(StatisticPowerTime(start, start));
    EXPECT_TRUE(StatisticPowerTime(start, start - 1));
    EXPECT_TRUE(runtimeDocs().empty());
}

}  // namespace
}  // namespace nv::nvserver::api
