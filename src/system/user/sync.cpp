// The user sync from the MS SQL source: its settings, one run, and the daily schedule.
#include "common/db/db.hpp"
#include "system/user/internal.hpp"
#include "system/user/schedule.hpp"
#include "system/user/secret.hpp"
#include "system/user/service.hpp"
#include "system/user/sqlcheck.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <thread>

namespace nv::system::user {
namespace {

namespace db = common::db;

constexpr const char* kErrSyncType = "数据库类型支持: mssql,mysql,oracle";
constexpr const char* kErrNotConfigured = "同步配置未设置";
constexpr const char* kErrConnectionText = "数据库连接参数含有不支持的字符";
constexpr const char* kErrPasswordAgain = "修改数据库地址、端口、用户或库名时须重新输入密码";

constexpr std::array<std::string_view, 3> kSyncTypes{"mssql", "mysql", "oracle"};
constexpr std::string_view kSyncable = "mssql";
// From when the source's rows are read: the delete and the insert of a whole school.
constexpr std::chrono::seconds kReplaceDeadline{60};
constexpr std::chrono::seconds kScheduleDelay{5};
constexpr std::size_t kRowColumns = 5;  // name, IC, job number, department, phone

// An optional sign, then digits, within 64 bits.
bool isDecimalInt64(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (text.size() == 1 || text[1] == '+' || text[1] == '-') return false;
        if (text.front() == '+') text.remove_prefix(1);
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool sameServer(const mSyncDatabaseInfo& a, const mSyncDatabaseInfo& b) {
    return a.Host == b.Host && a.Port == b.Port && a.User == b.User && a.Instance == b.Instance;
}

// What a save must not store: a query that does more than read, connection values the
// driver would cut short, or a stored password sent to another server.
Status checkSettings(const mSyncInfo& info) {
    const mSyncDatabaseInfo& database = info.DatabaseInfo;
    // Settings without a query (the encrypt flag of a site that only imports) are fine;
    // a run refuses them.
    if (!database.Sql.empty())
        if (auto st = checkSyncSql(database.Sql); !st) return st;
    for (const auto* value : {&database.Host, &database.User, &database.Password, &database.Instance})
        if (!db::OdbcValueSupported(*value)) return Fail(kErrConnectionText);
    if (!database.Password.empty()) return {};
    auto stored = dbGetSyncDoc();
    if (!stored) return db::IsNoDocuments(stored.error()) ? Status{} : std::unexpected(stored.error());
    if (!stored->DatabaseInfo.Password.empty() && !sameServer(stored->DatabaseInfo, database))
        return Fail(kErrPasswordAgain);
    return {};
}

// A synced user from one row of the source.
mUser syncedUser(std::vector<std::string> row) {
    mUser user;
    user.Uname = std::move(row[0]);
    user.IC = std::move(row[1]);
    user.Num = std::move(row[2]);
    user.Dep = std::move(row[3]);
    user.Phone = std::move(row[4]);
    user.Tid = kCardUserTid;
    user.Sync = true;
    return user;
}

// The replacement: every synced user read again from the source. Nothing is written
// before all rows are read.
Status dbSyncUser(db::Deadline deadline) {
    auto info = dbGetSyncDoc(deadline);
    if (!info) return db::IsNoDocuments(info.error()) ? Fail(kErrNotConfigured) : std::unexpected(info.error());
    const mSyncDatabaseInfo& source = info->DatabaseInfo;
    if (source.Type != kSyncable) return Fail("当前仅支持mssql数据库,如要支持" + source.Type + "数据库,请联系管理员");
    if (auto st = checkSyncSql(source.Sql); !st) return st;
    auto password = openSyncPassword(source.Password);
    if (!password) return std::unexpected(password.error());

    auto conn = db::GetMssqlConnection(source.Host, source.Port, source.User, *password, source.Instance);
    if (!conn) return std::unexpected(conn.error());
    auto rows = conn->Query(source.Sql);
    if (!rows) return std::unexpected(rows.error());

    const std::vector<std::string> numbers = info->Numbers.value_or(std::vector<std::string>{});
    const std::set<std::string> wanted(numbers.begin(), numbers.end());
    std::vector<mUser> users;
    Status result;
    for (;;) {
        auto more = rows->Next();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto row = rows->Texts(kRowColumns);
        if (!row) return std::unexpected(row.error());
        if (info->Filter && !wanted.contains((*row)[2])) continue;
        if (!isDecimalInt64((*row)[1])) {
            result = Fail("`" + (*row)[1] + "`不是一个有效的IC卡号");
            continue;
        }
        users.push_back(syncedUser(std::move(*row)));
    }
    if (auto st = dbReplaceSyncUsers(users, std::chrono::steady_clock::now() + kReplaceDeadline); !st) return st;
    return result;
}

// With `lock` held: the settings that the service keeps in memory.
void takeSettings(userSrv& srv, const mSyncInfo& stored) {
    srv.encrypt = stored.Encrypt;
    srv.syncTime.clear();
    if (stored.Time) srv.syncTime.insert(stored.Time->begin(), stored.Time->end());
}

[[noreturn]] void syncUserRoutine() {
    using SteadyClock = std::chrono::steady_clock;
    using WallClock = std::chrono::system_clock;
    std::this_thread::sleep_for(kScheduleDelay);
    auto& srv = *gUserSrv();
    srv.getSyncTime();
    srv.updateUserTagFromDb();
    logger()->info("sync schedule runs: settings and user tag loaded");

    syncClock clock;
    auto prevWall = WallClock::now();
    auto prevSteady = SteadyClock::now();
    auto next = prevSteady + std::chrono::seconds(1);
    for (;;) {
        std::this_thread::sleep_until(next);
        const auto nowWall = WallClock::now();
        const auto nowSteady = SteadyClock::now();
        clock.tick(prevWall, nowSteady - prevSteady, [&](const std::string& t) { return srv.isSyncTime(t); },
                   [&] { (void)srv.syncUser(); });
        prevWall = nowWall;
        prevSteady = nowSteady;
        // A ticker: ticks missed while a run went on become one tick at once.
        next = std::max(next + std::chrono::seconds(1), SteadyClock::now());
    }
}

}  // namespace

void startSyncUserRoutine() {
    // It serves for the life of the process, which ends without an orderly stop.
    std::thread(syncUserRoutine).detach();
}

Status userSrv::setSyncInfo(mSyncInfo info) {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    if (info.Time) {
        std::ranges::sort(*info.Time);
        info.Time->erase(std::ranges::unique(*info.Time).begin(), info.Time->end());
    }
    if (std::ranges::find(kSyncTypes, info.DatabaseInfo.Type) == kSyncTypes.end()) return Fail(kErrSyncType);
    if (auto st = checkSettings(info); !st) return st;
    if (!info.DatabaseInfo.Password.empty()) {
        auto sealed = sealSyncPassword(info.DatabaseInfo.Password);
        if (!sealed) return std::unexpected(sealed.error());
        info.DatabaseInfo.Password = std::move(*sealed);
    }
    if (auto st = dbUpdateSyncInfo(info, lk->Deadline()); !st) return st;
    auto stored = dbGetSyncInfo();
    if (!stored) return std::unexpected(stored.error());
    takeSettings(*this, *stored);
    return {};
}

void userSrv::getSyncTime() {
    std::scoped_lock lk(lock);
    auto stored = dbGetSyncInfo();
    if (stored) takeSettings(*this, *stored);
}

bool userSrv::isSyncTime(const std::string& time) {
    std::scoped_lock lk(lock);
    return syncTime.contains(time);
}

Status userSrv::syncUser() {
    auto lk = common::db::LockForStorage(lock);
    if (!lk) return std::unexpected(lk.error());
    const Status replaced = dbSyncUser(lk->Deadline());
    // Renewed whatever the run did, so the devices hear of every attempt.
    const Status renewed = renewUserTag();
    if (!replaced) return replaced;
    return renewed;
}

}  // namespace nv::system::user
