// The NTP servers of /etc/ntp.conf. Each change reads, checks and writes the file
// under one lock, so parallel changes are all kept; readers always see a whole file.
#include "common/paths/paths.hpp"
#include "common/utils/exec.hpp"
#include "common/utils/files.hpp"
#include "nvserver/handler/handler.hpp"
#include "nvserver/handler/internal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace nv::nvserver::handler {
namespace {

using common::websrv::Context;

std::mutex ntpConfMu;

struct ntpBody {
    std::string Ntp;
};
constexpr auto NvFields(std::type_identity<ntpBody>) {
    using common::json::Field;
    return std::tuple{Field("ntp", &ntpBody::Ntp)};
}

// Replaces the file whole. The file a link names is replaced, so the link stays (an
// installation may link /etc/ntp.conf to the daemon's own file), and it keeps its mode.
Status writeNtpConf(const std::string& content) {
    const std::string path = common::paths::NtpConf();
    std::error_code ec;
    const std::string target = std::filesystem::canonical(path, ec).string();
    if (ec) return Fail("resolve " + path + ": " + ec.message());
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return Fail("stat " + target + ": " + std::strerror(errno));
    return common::utils::WriteFileAtomic(target, content, st.st_mode & 07777);
}

Status restartNtp() { return common::utils::ExecCmd("service", {"ntp", "restart"}, kCommandTimeout); }

}  // namespace

Status addNtpServer(const std::string& name) {
    std::scoped_lock lk(ntpConfMu);
    auto conf = common::utils::ReadFile(common::paths::NtpConf());
    if (!conf) return std::unexpected(conf.error());
    const auto names = ntpNames(*conf);
    if (std::find(names.begin(), names.end(), name) != names.end()) return Fail(kErrNtpExists);
    return writeNtpConf(*conf + "\nserver " + name);
}

Result<bool> deleteNtpServers(const std::string& text) {
    std::scoped_lock lk(ntpConfMu);
    auto conf = common::utils::ReadFile(common::paths::NtpConf());
    if (!conf) return std::unexpected(conf.error());
    const auto kept = dropNtpLines(*conf, text);
    if (!kept) return false;
    if (auto st = writeNtpConf(*kept); !st) return std::unexpected(st.error());
    return true;
}

void GetNtpList(Context& c) {
    auto conf = common::utils::ReadFile(common::paths::NtpConf());
    if (!conf) return reply(c, std::unexpected(conf.error()));
    reply(c, {}, common::json::ToValue(ntpNames(*conf)));
}

// One request adds exactly one configuration line, naming one host.
void NewNtp(Context& c) {
    ntpBody req;
    if (auto st = c.BindJSON(req); !st) return reply(c, st);
    const std::string name(trimSpace(req.Ntp));
    if (name.empty()) return reply(c, {});
    if (!validNtpName(name)) return reply(c, Fail(kErrNtpInvalid));
    if (auto st = addNtpServer(name); !st) return reply(c, st);
    reply(c, restartNtp());
}

// Drops every server line that contains the text as sent.
void DeleteNtp(Context& c) {
    ntpBody req;
    if (auto st = c.BindJSON(req); !st) return reply(c, st);
    if (trimSpace(req.Ntp).empty()) return reply(c, {});
    auto dropped = deleteNtpServers(req.Ntp);
    if (!dropped) return reply(c, std::unexpected(dropped.error()));
    if (*dropped) (void)restartNtp();  // the daemon keeps its old list until it can restart
    reply(c, {});
}

}  // namespace nv::nvserver::handler
