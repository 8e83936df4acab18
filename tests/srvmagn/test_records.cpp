/*
 * Checks the JSON form of a Scenario both ways: the exact text and key order when written, and the
 * fields filled when read back.
 */
#include "common/json/json.hpp"
#include "srvmagn/records.hpp"

#include <gtest/gtest.h>

namespace nv::srvmagn {
namespace {

TEST(ScenarioRecord, EmptyIdsAreLeftOut) {
    namespace json = common::json;
    EXPECT_EQ(json::Marshal(Scenario{"0123456789abcdef01234567", "default_active_scenario", "上课", false}),
              R"({"id":"0123456789abcdef01234567","alterid":"default_active_scenario","name":"上课","standby":false})");
    EXPECT_EQ(json::Marshal(Scenario{"", "", "自习", true}), R"({"name":"自习","standby":true})");
    // The keys differ in case from the written "id" and "alterid", and must still find their
    // fields.
    auto back = json::Unmarshal<Scenario>(R"({"ID":"x1","AlterId":"a","Name":"n","standby":true})");
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_EQ(back->Id, "x1");
    EXPECT_EQ(back->AlterId, "a");
    EXPECT_TRUE(back->Standby);
}

}  // namespace
}  // namespace nv::srvmagn
