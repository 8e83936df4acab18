/*
 * Obtains broker access from a cloud server and looks up local users by phone for a cloud login.
 * GetBroker returns a grant only after the host, the reply, its status and the needed fields have
 * passed in turn, each failure with its own message. CloudLogin turns a stored user into a token
 * and a user record without the password.
 */
#include "nvserver/api/cloud.hpp"

#include "common/db/db.hpp"
#include "common/json/json.hpp"
#include "common/websrv/token/token.hpp"

namespace nv::nvserver::api {
namespace {

namespace db = common::db;
namespace json = common::json;

const db::Collection& users() {
    static const db::Collection coll("user");
    return coll;
}

struct grantRequest {
    std::string Uuid;
};
constexpr auto NvFields(std::type_identity<grantRequest>) {
    return std::tuple{json::Field("uuid", &grantRequest::Uuid)};
}

// Only the host and its port: anything else would send the request somewhere else.
bool isHostPort(const std::string& server) {
    // For example "host:8443" passes, while "host/x" and "me@host" fail: the slash would start a
    // path, and the text before the @ would be read as user info.
    return !server.empty() && server.find_first_of("/?#@\\ \t\r\n") == std::string::npos;
}

}  // namespace

Result<model::BrokerInfo> GetBroker(const std::string& cloudServer, const std::string& uuid) {
    if (!isHostPort(cloudServer)) return Fail("the cloud server " + cloudServer + " is not a host name");
    auto body = Fetch("https://" + cloudServer + "/broker", "POST", json::Marshal(grantRequest{uuid}), {},
                      FetchOptions{"", kMaxGrantReply});
    if (!body) return std::unexpected(body.error());
    if (body->empty()) return Fail("the cloud server granted nothing");
    auto grant = json::Unmarshal<model::BrokerGrant>(*body);
    if (!grant) return Fail("the grant is unreadable: " + grant.error().msg);
    if (grant->Status != 0) return Fail("the cloud server refused the grant: " + grant->Msg);
    const auto& info = grant->Data;
    if (info.Broker.empty() || info.User.empty() || info.Password.empty())
        return Fail("the grant lacks the broker, the user or the password");
    return info;
}

Result<CloudLoginResult> CloudLogin(const std::string& phone) {
    // An empty phone gives an empty result, not an error, and no query is made.
    if (phone.empty()) return CloudLoginResult{};
    auto user = users().FindOne<model::User>(db::D{{"phone", phone}});
    if (!user) return std::unexpected(user.error());
    if (user->Alias.empty() || user->Pwd.empty()) return Fail(kErrNoManagerRight);
    auto token = common::websrv::token::GenerateToken(user->Alias);
    if (!token) return std::unexpected(token.error());
    // Cleared only now, because the check above needs the stored value.
    user->Pwd.clear();
    return CloudLoginResult{std::move(*token), std::move(*user)};
}

Result<std::vector<model::CloudUser>> GetCloudUsers() {
    // $exists also matches a phone that is stored as empty or null.
    return users().Find<model::CloudUser>(db::D{{"phone", db::D{{"$exists", true}}}});
}

}  // namespace nv::nvserver::api
