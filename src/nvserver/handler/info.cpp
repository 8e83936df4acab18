// The server time, the cloud identity and the school name.
#include "nvserver/api/api.hpp"
#include "nvserver/handler/handler.hpp"
#include "nvserver/handler/internal.hpp"

#include <ctime>

namespace nv::nvserver::handler {
namespace {

using common::websrv::Context;

struct schoolName {
    std::string Name;
};
constexpr auto NvFields(std::type_identity<schoolName>) {
    using common::json::Field;
    return std::tuple{Field("name", &schoolName::Name)};
}

}  // namespace

// localtime_r fills the caller's own `tm`, so parallel requests share no buffer. The text takes 19
// characters for a four-digit year, plus the null, and so fits the 32 bytes.
std::string localTimeText(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
    return text;
}

// Only reports the clock, it sets nothing. The `{}` is a successful Status.
void SyncTime(Context& c) { reply(c, {}, common::json::Value(localTimeText(std::chrono::system_clock::now()))); }

void GetSystemInfo(Context& c) { reply(c, api::GetSystemInfo()); }

void SetSchoolName(Context& c) {
    schoolName req;
    // A body that cannot be read is answered here, so the stored name stays as it was.
    if (auto st = c.BindJSON(req); !st) return reply(c, st);
    reply(c, api::SetSchoolName(req.Name));
}

void GetServerInfo(Context& c) { reply(c, api::GetServerInfo()); }

}  // namespace nv::nvserver::handler
