// "media/get" through the system service, as broadcast tasks call it.
#include "fixture.hpp"

#include "srvmagn/srvmagn.hpp"
#include "system/system.hpp"

namespace nv::system::media::testing {
namespace {

// Starts the registry, the system service and the media module once for the suite, after the
// library's own set-up, then calls "media/get" by name through srvmagn. Successful replies come
// back as std::any and are cast to a vector of srvmagn::Media; refused calls are compared by their
// error message.
class Bus : public Library {
protected:
    static void SetUpTestSuite() {
        Library::SetUpTestSuite();
        srvmagn::Init();
        system::Init();
        media::Init();
    }
};

TEST_F(Bus, GetResolvesIdsToPlayableRecords) {
    // Six ids go in and three records come out: b5 counts once although given twice, and the
    // malformed text and the id without a record drop out without an error.
    const std::vector<std::string> ids{id("b5"), id("b5"), "not-an-id", id("B1"),
                                       "0123456789abcdef01234567", id("c2")};
    auto got = srvmagn::CallServiceApi(srvmagn::SystemSrv, "media/get", ids);
    ASSERT_TRUE(got) << got.error().msg;
    auto media = std::any_cast<std::vector<srvmagn::Media>>(*got);
    std::map<std::string, srvmagn::Media> byName;
    for (const auto& m : media) byName[m.Name] = m;
    // Both sizes matter, since the map alone would hide a second b5 by overwriting the first.
    ASSERT_EQ(media.size(), 3u);
    ASSERT_EQ(byName.size(), 3u);
    EXPECT_EQ(byName["b5"].Id, id("b5"));
    EXPECT_EQ(byName["b5"].Type, "audio");
    EXPECT_EQ(byName["b5"].Url, common::paths::HomeFile("media") + "/stored-b5");
    EXPECT_EQ(byName["B1"].Type, "folder");
    EXPECT_EQ(byName["B1"].Url, common::paths::HomeFile("media") + "/");
    EXPECT_EQ(byName["c2"].Url, common::paths::HomeFile("media") + "/stored-c2");
}

TEST_F(Bus, Refusals) {
    const std::vector<std::string> ids{id("b5")};
    struct Case {
        std::string action;
        srvmagn::Args args;
        std::string err;
    };
    // A wrong number of arguments gives kErrArgs, while a single argument of the wrong type gives
    // kErrAction, the same as an unknown action.
    const Case cases[] = {
        {"media/put", {ids}, kErrAction},
        {"media/get", {}, kErrArgs},
        {"media/get", {ids, ids}, kErrArgs},
        {"media/get", {std::string("x")}, kErrAction},
        {"medium/get", {ids}, system::kErrSubService},
    };
    for (const auto& tc : cases) {
        auto got = srvmagn::CallServiceApiArgs(srvmagn::SystemSrv, tc.action, tc.args);
        ASSERT_FALSE(got) << tc.action;
        EXPECT_EQ(got.error().msg, tc.err) << tc.action;
    }
    // An empty id list is a valid call with an empty result, unlike the call without arguments in
    // the table.
    auto none = srvmagn::CallServiceApi(srvmagn::SystemSrv, "media/get", std::vector<std::string>{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::any_cast<std::vector<srvmagn::Media>>(*none).empty());
}

}  // namespace
}  // namespace nv::system::media::testing
