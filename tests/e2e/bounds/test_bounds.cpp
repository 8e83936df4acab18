// What a client can make the built server hold: bodies are decided on their header and
// bounded per route, connections per address and in all, the login cache by its size.
// While each test loads the server, a static file and a logged-in GET keep being served.
#include "api_env.hpp"
#include "common/db/db.hpp"
#include "common/utils/utils.hpp"
#include "timescale.hpp"
#include "tlscrowd.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace nv::testsupport {
namespace {

using namespace std::chrono_literals;
namespace db = common::db;

constexpr std::size_t kMiB = 1024 * 1024;
// The front's bounds, as docs/threads.md gives them.
constexpr std::size_t kMaxConnectionsPerAddress = 256;
constexpr std::size_t kMaxLoginUsers = 1024;
constexpr std::size_t kBatch = 32;  // users stored at once by the login cache's test
// What one open TLS connection that sent a request may hold: docs/threads.md gives
// about 100 KiB.
constexpr std::size_t kConnectionMemory = 128 * 1024;
constexpr const char* kStaticFile = "body { margin: 0; }";

std::size_t rss() { return ResidentBytes(Api().Server().Proc().Pid()); }

// A stored hash of one round, so that a thousand logins take no time.
std::string cheapHash(const std::string& password) {
    const std::string salt = "0123456789abcdef";
    std::string hash(32, '\0');
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 1,
                      EVP_sha256(), static_cast<int>(hash.size()), reinterpret_cast<unsigned char*>(hash.data()));
    return "$pbkdf2-sha256$1$" + common::utils::Base64Encode(salt) + "$" + common::utils::Base64Encode(hash);
}

std::string header(const std::string& method, const std::string& target, std::size_t length,
                   const std::string& token = "", const std::string& type = "application/json") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
           (token.empty() ? "" : "\r\ntoken: " + token) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A static file and a logged-in GET, asked over and over from 127.0.0.1 while a test
// loads the server: every answer must be the right one.
class Meanwhile {
public:
    explicit Meanwhile(std::string token) : token_(std::move(token)), thread_([this] { run(); }) {}
    ~Meanwhile() { Stop(); }
    // Stops asking; the number of rounds that went right, and the first failure.
    std::pair<int, std::string> Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return {served_, failure_};
    }

private:
    void run() {
        while (!stop_ && failure_.empty()) {
            try {
                const auto file = Fetch(Api().Https(), {"GET", "/static/bounds.css"}, true, 20s);
                if (file.body != kStaticFile) failure_ = "static file: " + std::to_string(file.status) + " " + file.body;
                const auto user = Api().Get("/api/view/loginUser", token_);
                if (user.status != 200 || ParseJson(user.body).at("status") != 0) failure_ = "logged-in GET: " + user.body;
            } catch (const std::exception& e) {
                failure_ = e.what();
            }
            if (failure_.empty()) ++served_;
        }
    }

    std::string token_;
    std::atomic<bool> stop_{false};
    int served_ = 0;
    std::string failure_;
    std::thread thread_;
};

class Bounds : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ConnectSharedDb();
        Api();
        WriteFile(Api().Server().Root() + "/usr/local/norvale/web/static/bounds.css", kStaticFile);
    }
    void SetUp() override {
        admin = Api().Login("admin", kAdminPassword);
        meanwhile_ = std::make_unique<Meanwhile>(admin);
    }
    void TearDown() override {
        const auto [served, failure] = meanwhile_->Stop();
        EXPECT_EQ(failure, "");
        EXPECT_GT(served, 0);
    }

    std::string admin;
    std::unique_ptr<Meanwhile> meanwhile_;
};

TEST_F(Bounds, LoginCacheKeepsItsBoundAndAnEvictedTokenStillWorks) {
    db::Collection users("user");
    ASSERT_TRUE(users.DeleteMany(db::D{{"num", "bounds"}}));
    // Each cached login holds its record: a large one shows what the cache keeps.
    const std::string dep(16 * 1024, 'd');
    const auto doc = [&](std::size_t i) {
        const std::string alias = "cache" + std::to_string(i);
        return db::D{{"uname", alias}, {"alias", alias}, {"tid", 2},      {"num", "bounds"},
                     {"dep", dep},     {"pwd", cheapHash("pw")}, {"permission", db::A{}}, {"group", db::A{}}};
    };
    // Users are stored a batch at a time and go once logged in, so that finding one
    // reads few records; their cached logins stay.
    std::size_t next = 0;
    const auto logIn = [&](std::size_t count) {
        std::vector<std::string> tokens;
        for (std::size_t done = 0; done < count; done += kBatch, next += kBatch) {
            std::vector<db::D> batch;
            for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(doc(next + i));
            EXPECT_TRUE(users.InsertMany(batch));
            std::vector<std::future<std::vector<std::string>>> workers;
            for (std::size_t w = 0; w < 8; ++w)
                workers.push_back(std::async(std::launch::async, [w, from = next] {
                    std::vector<std::string> mine;
                    for (std::size_t i = w; i < kBatch; i += 8)
                        mine.push_back(Api().Login("cache" + std::to_string(from + i), "pw"));
                    return mine;
                }));
            for (auto& w : workers)
                for (auto& t : w.get()) tokens.push_back(std::move(t));
            EXPECT_TRUE(users.DeleteMany(db::D{{"num", "bounds"}}));
        }
        return tokens;
    };
    // The first thousand fill the cache to its bound, whatever an earlier test left in it.
    const std::vector<std::string> first = logIn(kMaxLoginUsers);
    const auto full = static_cast<std::int64_t>(rss());
    logIn(kMaxLoginUsers);
    const auto after = static_cast<std::int64_t>(rss());
    // Unbounded, the second thousand would hold their records too.
    const auto records = static_cast<std::int64_t>(kMaxLoginUsers * dep.size());
    if (!kSanitized) EXPECT_LT(after - full, records / 2) << "full " << full << ", after " << after;

    // The first login's entry went; its token is checked against the stored user.
    ASSERT_TRUE(users.InsertOne(doc(0)));
    const auto view = ParseJson(Api().Get("/api/view/loginUser", first.front()).body);
    EXPECT_EQ(view.at("status"), 0);
    EXPECT_EQ(view.at("data").at("token").as_string(), first.front());
    EXPECT_EQ(view.at("data").at("user").at("alias"), "cache0");
    ASSERT_TRUE(users.DeleteMany(db::D{{"num", "bounds"}}));
}

TEST_F(Bounds, LoginBodyOverItsLimitIsRefusedOnItsHeader) {
    const std::size_t before = rss();
    TlsCrowd client(Api().Https());
    ASSERT_EQ(client.Open("127.0.0.4", 1, header("POST", "/login", 60'000'000)), 1u);
    const std::string reply = client.WaitReceived(0, "request body too large", 10s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
    EXPECT_TRUE(client.WaitAlive(0, 10s));
    if (!kSanitized) EXPECT_LT(rss(), before + 8 * kMiB);
    EXPECT_EQ(ParseJson(Api().Post("/login", R"({"username":"admin","password":"wrong"})").body).at("msg"),
              "用户名或密码错误");
}

// Bodies that will never be kept (no route, no login, over the route's limit) are
// answered on their header and then dropped as they come, so a thousand connections
// that each send 160 KiB of a 64 MiB body hold only the connections; once a body
// falls below the minimum rate, its connection is cut.
TEST_F(Bounds, ThousandTricklersHoldOnlyTheirConnections) {
    const std::size_t before = rss();
    const std::string kTargets[] = {header("POST", "/no/such/path", 64 * kMiB),
                                    header("POST", "/api/server/school/name/update", 64 * kMiB),
                                    header("POST", "/api/firmware/upload", 64 * kMiB, "not-a-token"),
                                    header("POST", "/login", 64 * kMiB)};
    TlsCrowd crowd(Api().Https());
    std::size_t opened = 0;
    for (int a = 0; a < 4; ++a)
        opened += crowd.Open("127.0.0." + std::to_string(10 + a), 250, kTargets[a] + std::string(160 * 1024, 'x'));
    ASSERT_EQ(opened, 1000u);
    for (int i = 0; i < 3; ++i) {
        crowd.SendAll(std::string(16, 'y'));
        std::this_thread::sleep_for(500ms);
    }
    const auto answered = [&](std::size_t i, const char* text) { return crowd.WaitReceived(i, text, 10s); };
    EXPECT_NE(answered(0, "404 page not found").find("HTTP/1.1 404"), std::string::npos);
    EXPECT_NE(answered(250, "请求未携带token").find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(answered(500, "that's not even a token").find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(answered(750, "request body too large").find("HTTP/1.1 413"), std::string::npos);
    if (!kSanitized) EXPECT_LT(rss(), before + 1000 * kConnectionMemory) << "before " << before;
    EXPECT_TRUE(crowd.WaitAlive(0, 40s)) << crowd.Alive();
}

TEST_F(Bounds, FirmwareWithoutTheRightIsRefusedBeforeItsBodyIsRead) {
    db::Collection users("user");
    ASSERT_TRUE(users.DeleteMany(db::D{{"alias", "fwless"}}));
    ASSERT_TRUE(users.InsertOne(db::D{{"uname", "fwless"}, {"alias", "fwless"}, {"tid", 2},
                                      {"pwd", cheapHash("pw-fwless")},
                                      {"permission", db::A{}.Add("media")}, {"group", db::A{}}}));
    const std::string token = Api().Login("fwless", "pw-fwless");
    const std::string firmware = Api().Server().Root() + "/home/nvserver/firmware";
    WriteFile(firmware + "/update.swu", "kept package");

    TlsCrowd client(Api().Https());
    const std::string form = "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.swu\"\r\n\r\n";
    ASSERT_EQ(client.Open("127.0.0.5", 1,
                          header("POST", "/api/firmware/upload", 200 * kMiB, token, "multipart/form-data; boundary=B0und") +
                              form),
              1u);
    const std::string reply = client.WaitReceived(0, "用户未授权", 10s);
    EXPECT_NE(reply.find(R"({"status":1,"msg":"用户未授权","data":""})"), std::string::npos) << reply;
    // Nothing of the body is written: no spool file is open, the package stays.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(Api().Server().Proc().Pid()) + "/fd")) {
        std::error_code ec;
        EXPECT_FALSE(std::filesystem::read_symlink(fd.path(), ec).string().starts_with(firmware)) << fd.path();
    }
    EXPECT_EQ(ReadFile(firmware + "/update.swu"), "kept package");
}

TEST_F(Bounds, ConnectionsPastTheirAddressBoundAreRefused) {
    const std::string get = "GET /static/bounds.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    TlsCrowd crowd(Api().Https());
    ASSERT_EQ(crowd.Open("127.0.0.2", kMaxConnectionsPerAddress, ""), kMaxConnectionsPerAddress);
    EXPECT_EQ(crowd.Open("127.0.0.2", 1, ""), 0u);
    ASSERT_EQ(crowd.Open("127.0.0.3", 1, get), 1u);
    EXPECT_NE(crowd.WaitReceived(kMaxConnectionsPerAddress + 1, kStaticFile, 10s).find(kStaticFile), std::string::npos);
    crowd.CloseAll();
    // Once they are gone, the address is served again.
    TlsCrowd later(Api().Https());
    EXPECT_TRUE(WaitUntil([&] { return later.Open("127.0.0.2", 1, "") == 1; }, Scaled(10s)));
}

// A thousand connections from one address loop wrong logins (the address's bound
// lets 256 of them in). The address holds at most its share of the hashing threads:
// the rest of its logins get 503 at once, while from 127.0.0.1 the static file and
// the logged-in GET are served throughout and the right password logs in.
TEST_F(Bounds, ALoginFloodFromOneAddressLeavesOthersLoggingIn) {
    const std::string wrong = R"({"username":"admin","password":"wrong"})";
    std::string burst;
    for (int i = 0; i < 8; ++i) burst += header("POST", "/login", wrong.size()) + wrong;
    TlsCrowd flood(Api().Https());
    ASSERT_EQ(flood.Open("127.0.0.6", 1000, burst), kMaxConnectionsPerAddress);
    const auto holding = [&](const char* text) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < 1000; ++i) n += flood.WaitReceived(i, text, 0ms).find(text) != std::string::npos;
        return n;
    };
    for (int round = 0; round < 5; ++round) {
        flood.SendAll(burst);
        EXPECT_FALSE(Api().Login("admin", kAdminPassword).empty()) << round;
    }
    EXPECT_TRUE(WaitUntil([&] { return holding("HTTP/1.1 503") > 0; }, Scaled(10s)));
    EXPECT_TRUE(WaitUntil([&] { return holding("用户名或密码错误") > 0; }, Scaled(10s)));
}

}  // namespace
}  // namespace nv::testsupport
