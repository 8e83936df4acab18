/*
 * Checks the NTP set-up, the dispatch of bus actions to sub-services, and start-up, with stub
 * scripts and a captured log in place of the machine's own commands. While a StubCommands object
 * lives, NV_CMD_DIR points at its scripts, which append every call to one log; comparing that log
 * as a whole also checks the order of the calls. FakeSub echoes its action and arguments, so the
 * returned text shows what the dispatcher passed on. The last test joins these parts: it starts
 * the service, calls the mounted handlers directly and waits for a published message to show up in
 * the log.
 */
#include "common/httputils/httputils.hpp"
#include "common/websrv/context.hpp"
#include "logcapture.hpp"
#include "process.hpp"
#include "system/system.hpp"
#include "system/system_internal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace nv::system {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The lines the package logged, as "level text".
const bool kLogCapturable = testsupport::LogCapture::Prepare(logger());
// Binds the shared capture to this package's logger. Declare one before running the code whose
// lines are to be checked.
struct LogCapture : testsupport::LogCapture {
    LogCapture() : testsupport::LogCapture(logger()) {}
};

// Stub commands in NV_CMD_DIR that append their argument vectors to one log. The
// bash stub prints the file "pid" when it exists; a file "<name>.rc" sets a stub's exit status.
class StubCommands {
public:
    StubCommands() {
        for (const char* name : {"systemctl", "service", "bash"}) {
            const std::string path = dir_.Path() + "/" + name;
            // Each argument gets its own brackets, so one argument with spaces differs from
            // several: disabling a unit logs "systemctl [disable] [systemd-timesyncd]". The braces
            // send the whole line through one redirection. A stub without an .rc file exits with
            // 0.
            WriteFile(path, std::string("#!/bin/sh\n{ printf '%s' ") + name +
                                "; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> " + log() + "\n" +
                                (std::string(name) == "bash" ? "cat " + dir_.Path() + "/pid 2>/dev/null\n" : "") +
                                "exit $(cat " + path + ".rc 2>/dev/null || echo 0)\n");
            ::chmod(path.c_str(), 0755);
        }
        ::setenv("NV_CMD_DIR", dir_.Path().c_str(), 1);
    }
    // Runs before dir_ is destroyed, so the variable does not outlive the folder it names.
    ~StubCommands() { ::unsetenv("NV_CMD_DIR"); }
    // The scripts read these files each time they run, so they can be set after construction.
    void Set(const std::string& file, const std::string& content) { WriteFile(dir_.Path() + "/" + file, content); }
    std::string Log() const { return ReadFile(log()); }

private:
    std::string log() const { return dir_.Path() + "/calls.log"; }
    TempDir dir_;
};

const std::string kDisable = "systemctl [disable] [systemd-timesyncd]\n";
// The whole pipeline is a single argument of bash -c, hence one pair of brackets, and it must
// match the command character for character.
const std::string kPs = "bash [-c] [ps -ef | grep ntpd | grep -v grep | awk '{print $2}']\n";
const std::string kEnable = "systemctl [enable] [ntp]\n";
const std::string kServiceStart = "service [ntp] [start]\n";

TEST(NtpCheck, RunsTheCommandsAndGoesOnAfterFailures) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string calls;
        std::vector<std::string> errors;
    };
    // A printed pid ends the check after two commands; no output leads on to enabling and starting
    // ntp. When ps fails its output does not count, so the pid 4242 in that row does not prevent
    // the start. A failure of one command is logged and the following ones still run.
    const Case kCases[] = {
        {"ntpd runs", {{"pid", "4242\n"}}, kDisable + kPs, {}},
        {"no ntpd", {}, kDisable + kPs + kEnable + kServiceStart, {}},
        {"systemctl fails",
         {{"systemctl.rc", "1"}},
         kDisable + kPs + kEnable + kServiceStart,
         {"error disable systemd-timesyncd failed exit status 1", "error enable ntp server failed exit status 1"}},
        {"ps fails", {{"bash.rc", "2"}, {"pid", "4242\n"}}, kDisable + kPs + kEnable + kServiceStart,
         {"error get ntp server pid failed exit status 2"}},
        {"service fails", {{"service.rc", "3"}}, kDisable + kPs + kEnable + kServiceStart,
         {"error start ntp server failed exit status 3"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // New for each row, so the call log starts empty and no .rc or pid file carries over.
        StubCommands stubs;
        for (const auto& [file, content] : c.files) stubs.Set(file, content);
        LogCapture log;
        ntpServerCheck();
        EXPECT_EQ(stubs.Log(), c.calls);
        for (const auto& e : c.errors) EXPECT_TRUE(log.Has(e)) << e;
        // Has() only shows that the expected errors are present; the count also catches extra
        // ones.
        std::size_t errors = 0;
        for (const auto& l : log.Lines()) errors += l.starts_with("error ");
        EXPECT_EQ(errors, c.errors.size());
    }
}

// A sub-service that answers with what it was asked.
class FakeSub : public srvmagn::MicroSrv {
public:
    explicit FakeSub(std::string name) : name_(std::move(name)) {}
    // The arguments must be ints, or any_cast throws. Action "get" with 7 and 8 on the sub-service
    // "media" gives "media:get,7,8", while "fail" gives an error that must reach the caller
    // unchanged.
    Result<std::any> MicroSrvApi(const std::string& action, const srvmagn::Args& args) override {
        if (action == "fail") return Fail(name_ + " failed");
        std::string seen = name_ + ":" + action;
        for (const auto& a : args) seen += "," + std::to_string(std::any_cast<int>(a));
        return seen;
    }

private:
    std::string name_;
};

TEST(SystemService, RoutesSubServiceActions) {
    Init();
    RegisterSubSrv("media", std::make_shared<FakeSub>("media"));
    RegisterSubSrv("user", std::make_shared<FakeSub>("user"));
    struct Case {
        std::string action;
        std::string value;  // empty when an error is expected
        std::string error;
    };
    // One slash separates the sub-service from its action, and the action may be empty. Without a
    // slash, or with a name not registered in exactly that case, the sub-service is wrong. With a
    // second slash the action is wrong, and for "//" this is reported although the name is empty
    // too.
    const Case kCases[] = {
        {"media/get", "media:get,7,8", ""},
        {"user/getLoginUser", "user:getLoginUser,7,8", ""},
        {"media/", "media:,7,8", ""},
        {"media/fail", "", "media failed"},
        {"media", "", "incorrect sub services"},
        {"", "", "incorrect sub services"},
        {"scenario/get", "", "incorrect sub services"},
        {"/get", "", "incorrect sub services"},
        {"Media/get", "", "incorrect sub services"},
        {"media/get/x", "", "incorrect action"},
        {"//", "", "incorrect action"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.action);
        auto r = srvmagn::CallServiceApi(srvmagn::SystemSrv, c.action, 7, 8);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().msg;
            EXPECT_EQ(std::any_cast<std::string>(*r), c.value);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().msg, c.error);
        }
    }
}

common::websrv::Context get(const std::string& path) {
    common::websrv::Request req;
    req.Method = "GET";
    req.Path = req.Target = path;
    return common::websrv::Context(std::move(req));
}

TEST(SystemService, StartMountsRoutesAndRunsTheReceiver) {
    common::httputils::InitCodeTable();
    StubCommands stubs;
    // With a pid printed, ntpd counts as running, so Start is expected to run just the first two
    // commands.
    stubs.Set("pid", "1\n");
    LogCapture log;
    std::vector<srvmagn::RouteHandler> mounted;
    // The routes are copied out of the callback, so their handlers can be called later without a
    // server.
    Start([&](const srvmagn::RouteHandler& r) { mounted.push_back(r); });
    EXPECT_EQ(stubs.Log(), kDisable + kPs);

    struct Case {
        std::string path, body;
    };
    // In these raw strings \n is the JSON escape of two characters: the version value itself ends
    // in a line break.
    const Case kCases[] = {
        {"/server/version", R"({"status":0,"msg":"","data":"1.5.25\n"})"},
        {"/system/info", R"({"status":0,"msg":"操作成功","data":[{"name":"软件版本","value":"1.5.25\n"}]})"},
    };
    // Must stop the test on a mismatch, since the loop uses the same index for both lists.
    ASSERT_EQ(mounted.size(), std::size(kCases));
    for (std::size_t i = 0; i < mounted.size(); ++i) {
        SCOPED_TRACE(kCases[i].path);
        EXPECT_EQ(mounted[i].Method, "get");
        EXPECT_EQ(mounted[i].Path, kCases[i].path);
        EXPECT_EQ(mounted[i].Auth, "");
        // Routes are declared without the "/api" prefix that the request path carries.
        auto c = get("/api" + kCases[i].path);
        mounted[i].Handler(c);
        EXPECT_EQ(c.Rep().Status, 200);
        EXPECT_EQ(c.Rep().Body, kCases[i].body);
        auto type = c.Rep().Header.find("Content-Type");
        ASSERT_NE(type, c.Rep().Header.end());
        EXPECT_EQ(type->second, "application/json; charset=utf-8");
    }

    // The receiver "sytem" is registered, so it can be subscribed, and logs what reaches it.
    srvmagn::SubscribeMessage("tester", "sytem", "ping");
    srvmagn::PublishMessage("tester", "ping", std::string("payload"));
    // The message is logged asynchronously, so the log is polled every 10 ms. The loop ends as
    // soon as the line appears, or after five seconds, when the check below reports the failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!log.Has("debug msgReceiveRoutine {tester:ping}") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(log.Has("debug msgReceiveRoutine {tester:ping}"));
}

}  // namespace
}  // namespace nv::system
