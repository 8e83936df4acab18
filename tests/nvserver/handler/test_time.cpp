/*
 * Checks the time text twice: at a fixed instant in a fixed zone for the exact value, then through
 * the SyncTime handler for the form only, since that uses the real clock.
 */
#include "env.hpp"
#include "nvserver/handler/handler.hpp"
#include "nvserver/handler/internal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace nv::nvserver::handler {
namespace {

TEST(SyncTime, LocalTimeWithZeroPaddedFields) {
    const char* old = std::getenv("TZ");
    // A copy is needed because the setenv below may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    // 2024-03-04T23:08:09Z is the next morning in Shanghai.
    const auto t = std::chrono::system_clock::from_time_t(1709593689);
    // Shanghai is eight hours ahead: 23:08:09 becomes 07:08:09 on the 5th.
    EXPECT_EQ(localTimeText(t), "2024/03/05 07:08:09");
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();

    const auto json = testing::Json(testing::Call(SyncTime, ""));
    EXPECT_EQ(json.at("status"), 0);
    EXPECT_EQ(json.at("msg"), "");
    EXPECT_TRUE(std::regex_match(std::string(json.at("data").as_string()),
                                 std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")))
        << json;
}

}  // namespace
}  // namespace nv::nvserver::handler
