// Listing, download, dispatch and delete, with the id rules every route shares.
#include "fixture.hpp"

namespace nv::system::uipkg::testing {
namespace {

using namespace std::chrono_literals;

class Routes : public UiTest {
protected:
    static void SetUpTestSuite() {
        UiTest::SetUpTestSuite();
        devsrv_ = testsupport::DevSrvFake::Install();
    }
    void SetUp() override {
        UiTest::SetUp();
        devsrv_->SetList(srvmagn::devsrv::kDeviceIdGetNoRecursive, {"d1", "d2"});
        while (devsrv_->NextMessage("system:dispatchui", 0ms)) {
        }
    }
    static void package(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files) {
        auto all = files;
        all.emplace_back("ui_package.json", R"({"id":)" + JsonQuote(id) + R"(,"name":)" + JsonQuote("name of " + id) + "}");
        ASSERT_EQ(uipkg::testing::Upload(MakeZip(FilesZipLayout(all))), Ok()) << id;
    }
    static std::string descriptorOf(const std::string& id) {
        return std::string(R"({"id":)") + JsonQuote(id) + R"(,"serverid":")" + kUuid + R"(","name":)" + JsonQuote("name of " + id) +
               R"(,"description":"","version":"","git":""})";
    }
    static inline std::shared_ptr<testsupport::DevSrvFake> devsrv_;
};

TEST_F(Routes, TheListHoldsEveryDescriptorInWalkOrder) {
    EXPECT_EQ(Call("GET", "/server/ui/list"), *json::Parse(R"({"status":0,"msg":"","data":[]})"));
    package("b", {{"x/old_ui_package.json", R"({"id":"inner","name":"old"})"}});
    package("a", {});
    package("c", {});
    // An unreadable descriptor hides nothing that comes after it.
    WriteFile(packageDir("a") + "/ui_package.json", "{broken");
    const auto reply = Call("GET", "/server/ui/list");
    EXPECT_EQ(reply, *json::Parse(R"({"status":0,"msg":"","data":[)" + descriptorOf("b") + R"(,)"
                                  R"({"id":"inner","serverid":"","name":"old","description":"","version":"","git":""},)" +
                                  descriptorOf("c") + "]}"));
}

TEST_F(Routes, DownloadPacksTheFilesInByteOrder) {
    package("p", {{"img/b.png", "png bytes"}, {"a.qml", "qml"}, {"B.qml", "upper"}});
    auto c = Request("GET", "/server/ui/download", "", "id=p");
    Serve(c);
    ASSERT_EQ(c.Rep().Status, 200) << c.Rep().Body;
    EXPECT_EQ(c.Rep().Header.find("Content-Type")->second, "application/zip");
    EXPECT_EQ(c.Rep().Header.find("Content-Disposition")->second, "attachment; filename=qml.zip");
    const auto entries = ReadZip(c.Rep().Body);
    EXPECT_EQ(entries, *json::Parse(R"([
        {"name":"B.qml","compress_type":8,"date_time":[1980,1,1,0,0,0],"data":"upper"},
        {"name":"a.qml","compress_type":8,"date_time":[1980,1,1,0,0,0],"data":"qml"},
        {"name":"img/b.png","compress_type":8,"date_time":[1980,1,1,0,0,0],"data":"png bytes"},
        {"name":"ui_package.json","compress_type":8,"date_time":[1980,1,1,0,0,0],"data":)" +
                                  JsonQuote(descriptorOf("p")) + "}]"));

    // Links and whatever else is neither a file nor a folder stay out.
    fs::create_symlink("/etc/hostname", packageDir("p") + "/link.qml");
    auto again = Request("GET", "/server/ui/download", "", "id=p");
    Serve(again);
    EXPECT_EQ(ReadZip(again.Rep().Body).as_array().size(), 4u);
}

TEST_F(Routes, DownloadRefusals) {
    const struct {
        std::string query;
        int status;
        std::string body;  // a part of it
    } kCases[] = {
        {"", 404, "Not Found"},
        {"id=", 404, "Not Found"},
        {"id=..", 404, "Not Found"},
        {"id=a%2Fb", 404, "Not Found"},
        {"id=a%00b", 404, "Not Found"},
        {"id=.uipkg-x", 404, "Not Found"},
        {"id=none", 500, "qml/none: No such file or directory"},
    };
    for (const auto& k : kCases) {
        auto c = Request("GET", "/server/ui/download", "", k.query);
        Serve(c);
        EXPECT_EQ(c.Rep().Status, k.status) << k.query;
        EXPECT_EQ(c.Rep().Header.find("Content-Type")->second, "text/plain; charset=utf-8") << k.query;
        EXPECT_NE(c.Rep().Body.find(k.body), std::string::npos) << k.query << ": " << c.Rep().Body;
    }
}

TEST_F(Routes, DispatchSendsTheArchiveToTheCallersOwnDevices) {
    package("p", {{"a.qml", "qml"}});
    auto download = Request("GET", "/server/ui/download", "", "id=p");
    Serve(download);

    const struct {
        const char* name;
        std::string body;
        bool deviceCallFails;
        std::vector<std::string> devs;
    } kCases[] = {
        {"in request order, others dropped", R"({"id":"p","device":["d2","x","d1"]})", false, {"d2", "d1"}},
        {"none of the caller's", R"({"id":"p","device":["x","y"]})", false, {}},
        {"no devices named", R"({"id":"p","device":[]})", false, {}},
        {"device key absent", R"({"id":"p"})", false, {}},
        {"the device service fails", R"({"id":"p","device":["d1","d2"]})", true, {}},
    };
    for (const auto& k : kCases) {
        if (k.deviceCallFails)
            devsrv_->SetAnswer(srvmagn::devsrv::kDeviceIdGetNoRecursive,
                               [](const srvmagn::Args&) -> Result<std::any> { return Fail("devsrv down"); });
        EXPECT_EQ(Call("POST", "/server/ui/dispatch", k.body), Ok()) << k.name;
        auto msg = devsrv_->NextMessage("system:dispatchui", 2s);
        ASSERT_TRUE(msg) << k.name;
        const auto* pkg = std::any_cast<srvmagn::DevUiPkg>(&msg->Payload);
        ASSERT_TRUE(pkg) << k.name;
        EXPECT_EQ(pkg->Devs, k.devs) << k.name;
        EXPECT_EQ(pkg->UiDate, download.Rep().Body) << k.name;
    }
}

TEST_F(Routes, DispatchRefusalsPublishNothing) {
    const struct {
        std::string body;
        std::string msg;  // "" for any
    } kCases[] = {
        {R"({"id":"","device":["d1"]})", kErrNoId},
        {R"({"device":["d1"]})", kErrNoId},
        {R"({"id":"..","device":["d1"]})", kErrBadId},
        {R"({"id":"a/b","device":["d1"]})", kErrBadId},
        {R"({"id":"a\u0000b","device":["d1"]})", kErrBadId},
        {R"({"id":"none","device":["d1"]})", ""},
        {R"({"id":7})", ""},
        {"not json", ""},
    };
    for (const auto& k : kCases) {
        const auto reply = Call("POST", "/server/ui/dispatch", k.body);
        EXPECT_EQ(reply.at("status"), 1) << k.body;
        if (!k.msg.empty()) {
            EXPECT_EQ(reply, Failed(k.msg)) << k.body;
        }
        EXPECT_FALSE(devsrv_->NextMessage("system:dispatchui", 100ms)) << k.body;
    }
}

TEST_F(Routes, DeleteRemovesOnlyThePackageNamed) {
    package("p", {{"a.qml", "qml"}});
    package("q", {});
    const auto before = TreeOf(Root());
    for (const std::string body : {R"({"id":""})", "{}", R"({"id":"."})", R"({"id":".."})", R"({"id":"p/a.qml"})",
                                   R"({"id":"p\u0000"})", R"({"id":["p"]})", "[1"}) {
        const auto reply = Call("POST", "/server/ui/delete", body);
        EXPECT_EQ(reply.at("status"), 1) << body;
        EXPECT_EQ(TreeOf(Root()), before) << body;
    }
    EXPECT_EQ(Call("POST", "/server/ui/delete", R"({"id":""})"), Failed(kErrNoId));
    EXPECT_EQ(Call("POST", "/server/ui/delete", R"({"id":".."})"), Failed(kErrBadId));

    EXPECT_EQ(Call("POST", "/server/ui/delete", R"({"id":"p"})"), Ok());
    EXPECT_FALSE(fs::exists(packageDir("p")));
    EXPECT_TRUE(fs::exists(packageDir("q")));
    EXPECT_EQ(Call("POST", "/server/ui/delete", R"({"id":"p"})"), Ok());  // gone already
}

}  // namespace
}  // namespace nv::system::uipkg::testing
