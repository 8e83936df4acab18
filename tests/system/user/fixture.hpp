#pragma once
// The user service against the shared FerretDB, with the device service faked and
// the system service on the bus, so bus calls go "user/<action>" as in the server.
#include "common/config.hpp"
#include "common/db/db.hpp"
#include "common/paths/paths.hpp"
#include "common/queues.hpp"
#include "common/utils/utils.hpp"
#include "devsrv_fake.hpp"
#include "logcapture.hpp"
#include "process.hpp"
#include "servers.hpp"
#include "system/system.hpp"
#include "system/user/service.hpp"
#include "system/user/store.hpp"
#include "system/user/user.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nv::system::user::testing {

namespace db = common::db;

inline constexpr const char* kAdminPassword = "Adm1n-from-setting";
inline constexpr const char* kTokenKey = "user-tests-signing-key";

// The caller that may hand on every right.
inline const grantor kAdmin{.Alias = kAdminAlias, .Privileged = true};

// Rewrites the configuration file; `adminPassword` empty leaves the setting unset.
inline void WriteConfig(const std::string& adminPassword) {
    testsupport::ConnectSharedDb();
    std::string conf = R"({"db":"127.0.0.1","db-port":)" + std::to_string(testsupport::SharedFerretDb().Port()) +
                       R"(,"token-key":")" + kTokenKey + "\"";
    if (!adminPassword.empty()) conf += R"(,"admin-password":")" + adminPassword + "\"";
    testsupport::WriteFile(common::paths::ConfigFile(), conf + "}");
}

// The lines the package logged, as "level text".
inline const bool kLogCapturable = testsupport::LogCapture::Prepare(common::utils::NewLogger("system/user"));
struct LogCapture : testsupport::LogCapture {
    LogCapture() : testsupport::LogCapture(common::utils::NewLogger("system/user")) {}
};

// Polls `done` for up to 5 s.
inline bool Eventually(const std::function<bool()>& done) {
    return testsupport::WaitUntil(done, std::chrono::seconds(5));
}

inline void DrainCloudQueue() {
    while (common::CloudSyncUserChan().TryPop()) {
    }
}

class UserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WriteConfig(kAdminPassword);
        nv::system::Init();
        static std::once_flag once;
        std::call_once(once, [] {
            LogCapture log;
            Init();
            // The sync schedule loads the settings and the stored tag (and broadcasts the
            // card lists) 5 s after start-up; the tests begin once that is behind them.
            ASSERT_TRUE(testsupport::WaitUntil([&] { return log.Mentions("sync schedule runs"); },
                                               std::chrono::seconds(30)))
                << log.All();
        });
    }

    void SetUp() override {
        WriteConfig(kAdminPassword);
        for (const char* name : {kUserCollection, kSyncCollection, "media"})
            ASSERT_TRUE(db::Collection(name).DeleteMany(db::D{}));
        std::filesystem::remove_all(common::paths::HomeFile("media"));
        std::filesystem::create_directories(common::paths::HomeFile("media"));
        devices_ = testsupport::DevSrvFake::Install();
        auto& srv = *gUserSrv();
        std::scoped_lock lk(srv.lock);
        srv.userTag.clear();
        srv.encrypt = false;
        srv.userList.clear();
        srv.loginUserList.clear();
        DrainCloudQueue();
    }

    void TearDown() override { DrainCloudQueue(); }

    // Inserts a stored document as it stands, e.g. R"({"uname":"a","ic":"1"})"; gives its id.
    static std::string Insert(const std::string& json) {
        auto doc = db::BsonFromJson(json);
        EXPECT_TRUE(doc) << json;
        auto id = db::Collection(kUserCollection).InsertOne(*doc);
        EXPECT_TRUE(id) << (id ? "" : id.error().msg);
        return id.value_or("");
    }

    static mUser Stored(const std::string& uid) {
        auto user = dbGetUserById(uid);
        EXPECT_TRUE(user) << (user ? "" : user.error().msg);
        return user.value_or(mUser{});
    }

    static Result<std::any> Call(const std::string& action, srvmagn::Args args = {}) {
        return srvmagn::CallServiceApiArgs(srvmagn::SystemSrv, "user/" + action, args);
    }

    // The next card lists published for the device service.
    std::optional<srvmagn::DevUserCtrl> NextUserSet(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        auto msg = devices_->NextMessage("system:user/set", wait);
        if (!msg) return std::nullopt;
        return std::any_cast<srvmagn::DevUserCtrl>(msg->Payload);
    }

    std::shared_ptr<testsupport::DevSrvFake> devices_;
};

}  // namespace nv::system::user::testing
