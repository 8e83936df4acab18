// UI packages through the built server: archives written by Python's zipfile uploaded
// over HTTPS, the list, the download read back by zipfile, dispatch, delete, hostile
// archives, and the sync from git http-backend behind HTTPS (SSL_CERT_FILE).
#include "api_env.hpp"
#include "gitserver.hpp"
#include "uizip.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace nv::testsupport {
namespace {

namespace fs = std::filesystem;
using boost::json::value;

// Exercises the UI package calls of one running server and checks both the JSON replies and the
// files left on disk. The environment is built on first use and holds the certificate authority,
// the server and an admin token, which the request helpers share. Each test starts by removing the
// qml folder, so packages do not carry over, but the configuration does, and the sync test clears
// its repository address at the end. Refusals are checked by comparing a snapshot of the folder
// taken before the request with one taken after it.
constexpr const char* kFormType = "multipart/form-data; boundary=U1pKg";
// Goes into the server's configuration and is expected back as the serverid of listed packages.
constexpr const char* kUuid = "5e7a01";
// Boost.JSON compares objects without regard to member order, so replies need not list their keys
// in this order.
const value kOk = boost::json::parse(R"({"status":0,"msg":"","data":null})");

// Members are built in the order declared: the server needs the authority's file, and the token
// comes from a login on the running server. Reordering them would break the constructor.
struct UiEnv {
    TestCa ca;  // before the server, which is started trusting it
    ApiServer api;
    std::string token;

    UiEnv() : api({"SSL_CERT_FILE=" + ca.CertFile()}), token(api.Login("admin", kAdminPassword)) { SetRepo(""); }
    // Rewrites the configuration with the password, token key and uuid each time, so that only the
    // repository address differs between calls. An empty url leaves the "ui-repo" key out
    // altogether instead of writing an empty string.
    void SetRepo(const std::string& url) {
        api.Server().WriteConfig(std::string(R"("admin-password":")") + kAdminPassword + R"(","token-key":")" + kTokenKey +
                                 R"(","uuid":")" + kUuid + "\"" + (url.empty() ? "" : R"(,"ui-repo":)" + JsonQuote(url)));
    }
    std::string Path(const std::string& rel) { return api.Server().Root() + "/home/nvserver/" + rel; }
};

UiEnv& Ui() {
    static UiEnv* env = new UiEnv();  // lives until exit, like the shared database
    // The environment is held by a plain pointer, which destroys nothing at exit. This object's
    // destructor deletes it, and so runs the destructors of the server and the authority.
    static struct Stopper {
        ~Stopper() { delete env; }
    } stopper;
    return *env;
}

// Takes the path after the common prefix, so "/list" requests /api/server/ui/list. Refusals by the
// package code arrive as HTTP 200 with a non-zero status in the JSON and are returned to the
// caller; any other HTTP status throws.
value call(const std::string& method, const std::string& path, const std::string& body = "") {
    const HttpReply reply =
        Fetch(Ui().api.Https(), {method, "/api/server/ui" + path, {{"token", Ui().token}, {"Content-Type", "application/json"}}, body},
              true, std::chrono::seconds(30));
    if (reply.status != 200) throw std::runtime_error(path + ": HTTP " + std::to_string(reply.status));
    return ParseJson(reply.body);
}

value upload(const std::string& archive) {
    // The delimiter is the boundary from kFormType with two dashes before it, and two more after
    // it at the end; the two must change together. The archive is appended as a std::string, so
    // zero bytes inside it are kept.
    const std::string body = "--U1pKg\r\nContent-Disposition: form-data; name=\"file\"; filename=\"ui.zip\"\r\n"
                             "Content-Type: application/zip\r\n\r\n" + archive + "\r\n--U1pKg--\r\n";
    return ParseJson(Ui().api.Post("/api/server/ui/upload", body, Ui().token, kFormType).body);
}

HttpReply download(const std::string& query) { return Ui().api.Get("/api/server/ui/download" + query, Ui().token); }

// The list entry expected for a package uploaded with version "1" and neither description nor git,
// which come back as empty strings.
std::string descriptor(const std::string& id, const std::string& name) {
    return R"({"id":)" + JsonQuote(id) + R"(,"serverid":")" + kUuid + R"(","name":)" + JsonQuote(name) +
           R"(,"description":"","version":"1","git":""})";
}

class UiPackages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ConnectSharedDb();
        // Builds the environment here, so that server start and login happen before the first test
        // and not inside it.
        Ui();
    }
    void SetUp() override { fs::remove_all(Ui().Path("qml")); }
};

TEST_F(UiPackages, UploadListDownloadDispatchDelete) {
    EXPECT_EQ(call("GET", "/list"), boost::json::parse(R"({"status":0,"msg":"","data":[]})"));
    // The uploaded serverid "x" must not survive: the list below shows the configured uuid. p1 is
    // uploaded before p0 yet listed after it, so the list does not follow upload order.
    ASSERT_EQ(upload(MakeZip(FilesZipLayout({{"ui_package.json", R"({"id":"p1","serverid":"x","name":"一","version":"1"})"},
                                           {"main.qml", "Item {}"},
                                           {"img/logo.png", "png"}}))),
              kOk);
    ASSERT_EQ(upload(MakeZip(FilesZipLayout({{"ui_package.json", R"({"id":"p0","name":"zero","version":"1"})"}}))), kOk);
    EXPECT_EQ(ReadFile(Ui().Path("qml/p1/main.qml")), "Item {}");
    EXPECT_EQ(call("GET", "/list"), boost::json::parse(R"({"status":0,"msg":"","data":[)" + descriptor("p0", "zero") + "," +
                                                       descriptor("p1", "一") + "]}"));

    const HttpReply zip = download("?id=p1");
    EXPECT_EQ(zip.status, 200);
    EXPECT_EQ(zip.Header("content-type"), "application/zip");
    EXPECT_EQ(zip.Header("content-disposition"), "attachment; filename=qml.zip");
    // Entries are expected in name order with a fixed date, 1980-01-01, the earliest a zip can
    // hold. The descriptor is compared with the file on disk, not with the text that was uploaded.
    EXPECT_EQ(ReadZip(zip.body), boost::json::parse(R"([
        {"name":"img/logo.png","compress_type":8,"date_time":[1980,1,1,0,0,0],"data":"png"},
        {"name":"main.qml","compress_type":8,"date_time":[1980,1,1,0,0,0],"data":"Item {}"},
        {"name":"ui_package.json","compress_type":8,"date_time":[1980,1,1,0,0,0],"data":)" +
                                                    JsonQuote(ReadFile(Ui().Path("qml/p1/ui_package.json"))) + "}]"));
    // An id that would climb out of the folder gets a 404, while a well-formed id with no package
    // gets a 500.
    const HttpReply notFound = download("?id=..");
    EXPECT_EQ(notFound.status, 404);
    EXPECT_EQ(notFound.body, "Not Found");
    EXPECT_EQ(download("?id=nothing").status, 500);

    // Without a device service no device is the caller's; the message still goes out.
    EXPECT_EQ(call("POST", "/dispatch", R"({"id":"p1","device":["d1"]})"), kOk);
    EXPECT_EQ(call("POST", "/dispatch", R"({"id":"","device":["d1"]})"),
              boost::json::parse(R"({"status":1,"msg":"资源id不能为空","data":null})"));

    EXPECT_EQ(call("POST", "/delete", R"({"id":"p1"})"), kOk);
    EXPECT_FALSE(fs::exists(Ui().Path("qml/p1")));
    EXPECT_EQ(call("GET", "/list"), boost::json::parse(R"({"status":0,"msg":"","data":[)" + descriptor("p0", "zero") + "]}"));
}

TEST_F(UiPackages, ADescriptorKeepsTheFieldsItCouldFillSoAReUploadReplaces) {
    // The version is a number where a string is expected. It is listed as empty, but id and name,
    // which follow it or stand beside it, are kept. Since the id survives, the second upload
    // replaces the first and the list still has one entry.
    for (const char* content : {"first", "second"}) {
        const std::string archive = MakeZip(FilesZipLayout(
            {{"ui_package.json", R"({"version":2,"id":"abc","name":"课表"})"}, {"main.qml", content}}));
        ASSERT_EQ(upload(archive), kOk) << content;
    }
    EXPECT_EQ(call("GET", "/list"), boost::json::parse(R"({"status":0,"msg":"","data":[{"id":"abc","serverid":")" +
                                                       std::string(kUuid) +
                                                       R"(","name":"课表","description":"","version":"","git":""}]})"));
    EXPECT_EQ(ReadFile(Ui().Path("qml/abc/main.qml")), "second");
}

// Uploads are unpacked beside the packages under this prefix before they are swapped in.
TEST_F(UiPackages, IdsOfTheStagingPrefixAreRefused) {
    ASSERT_EQ(upload(MakeZip(FilesZipLayout({{"ui_package.json", R"({"id":"p1"})"}}))), kOk);
    // Stands in for an upload in progress. It is made before the snapshot, so a delete that got
    // through would show as a difference.
    fs::create_directories(Ui().Path("qml/.uipkg-busy"));
    const auto before = TreeOf(Ui().Path("qml"));
    const value refused = boost::json::parse(R"({"status":1,"msg":"资源id无效","data":null})");
    EXPECT_EQ(upload(MakeZip(FilesZipLayout({{"ui_package.json", R"({"id":".uipkg-x"})"}, {"a.qml", "a"}}))), refused);
    EXPECT_EQ(call("POST", "/delete", R"({"id":".uipkg-busy"})"), refused);
    EXPECT_EQ(call("POST", "/dispatch", R"({"id":".uipkg-busy","device":[]})"), refused);
    EXPECT_EQ(download("?id=.uipkg-busy").status, 404);
    EXPECT_EQ(TreeOf(Ui().Path("qml")), before);
}

TEST_F(UiPackages, HostileArchivesKeepTheEarlierVersion) {
    // Carries the id of the package already installed, so an archive that was accepted would
    // replace it. None of the hostile archives contains keep.qml, which makes such a swap visible
    // in the tree.
    const std::string victim = R"({"name":"ui_package.json","text":"{\"id\":\"v\"}"})";
    ASSERT_EQ(upload(MakeZip(FilesZipLayout({{"ui_package.json", R"({"id":"v"})"}, {"keep.qml", "kept"}}))), kOk);
    const auto before = TreeOf(Ui().Path("qml"));
    const TempDir outside;
    // In turn: a name that climbs two folders, an absolute name, a symbolic link followed by a
    // file written through it, and an entry of 100000 zeros marked as understated.
    const std::string layouts[] = {
        R"({"entries":[)" + victim + R"(,{"name":"../../escaped","text":"x"}]})",
        R"({"entries":[)" + victim + R"(,{"name":)" + JsonQuote(outside.Path() + "/escaped") + R"(,"text":"x"}]})",
        R"({"entries":[)" + victim + R"(,{"name":"l","link":)" + JsonQuote(outside.Path()) +
            R"(},{"name":"l/escaped","text":"x"}]})",
        R"({"entries":[)" + victim + R"(,{"name":"z","zeros":100000}],"understate":["z"]})",
    };
    for (const auto& layout : layouts) {
        const value reply = upload(MakeZip(layout));
        EXPECT_EQ(reply.at("status"), 1) << layout << " " << reply;
        EXPECT_EQ(TreeOf(Ui().Path("qml")), before) << layout;
        EXPECT_FALSE(fs::exists(outside.Path() + "/escaped")) << layout;
        // Two steps up from a folder inside qml is /home/nvserver, where "../../escaped" would
        // land. The check before this one covers the absolute name and the link.
        EXPECT_FALSE(fs::exists(Ui().Path("escaped"))) << layout;
    }
    EXPECT_EQ(upload("not a zip").at("status"), 1);
    EXPECT_EQ(TreeOf(Ui().Path("qml")), before);
}

TEST_F(UiPackages, SyncClonesTheRepositoryOverHttpsOnly) {
    // Issued by the authority the server was started to trust, so the clone passes certificate
    // checking.
    const CertFiles localhost = Ui().ca.Issue("localhost");
    const TempDir repos;
    MakeBareRepo(repos.Path(), "ui", {{"main.qml", "Item {}"}});
    auto https = GitServer::Serve(repos.Path(), &localhost);
    Ui().SetRepo(https->Url("ui.git"));
    EXPECT_EQ(call("POST", "/sync"), kOk);
    EXPECT_EQ(ReadFile(Ui().Path("ui/main.qml")), "Item {}");
    const auto cloned = TreeOf(Ui().Path("ui"));

    // Serves the same repository without a certificate. Both addresses below lead to a repository
    // that exists, so the refusal is about the scheme.
    auto plain = GitServer::Serve(repos.Path(), nullptr);
    for (const std::string& url : {"file://" + repos.Path() + "/ui.git", plain->Url("ui.git")}) {
        Ui().SetRepo(url);
        const value reply = call("POST", "/sync");
        EXPECT_EQ(reply, boost::json::parse(R"({"status":1,"msg":"the repository address is not an https:// address",)"
                                            R"("data":null})"))
            << url;
        // A refused sync must leave the earlier clone as it was.
        EXPECT_EQ(TreeOf(Ui().Path("ui")), cloned) << url;
    }
    Ui().SetRepo("");
}

}  // namespace
}  // namespace nv::testsupport
