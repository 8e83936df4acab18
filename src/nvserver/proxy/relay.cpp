/*
 * Turns a cloud request into an HTTPS call to the server's own web port and the answer into a
 * reply. RelayReply has the url checked before anything else, then gets the key pin, fetches with
 * the filtered headers and unpacks the envelope. A step that fails ends in FailReply under the
 * request's Uuid.
 */
#include "common/config.hpp"
#include "common/paths/paths.hpp"
#include "common/utils/text.hpp"
#include "nvserver/model/response.hpp"
#include "nvserver/proxy/rpc.hpp"

#include <algorithm>

namespace nv::nvserver::proxy {
namespace {

namespace json = common::json;

constexpr std::string_view kRelayedHeaders[] = {"token", "Content-Type", "Accept", "Accept-Language"};

// The explicit length keeps the NUL in the set; without it the literal would end there.
bool freeOfLineBreaks(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

// "." or "..", with "%2e" in either case read as a dot.
bool isDotSegment(std::string_view seg) {
    // ".%2E" counts two dots and leaves nothing, so it is a dot segment; "..." counts three and is
    // an ordinary name.
    std::size_t dots = 0;
    while (!seg.empty() && dots <= 2) {
        if (seg.front() == '.') {
            seg.remove_prefix(1);
        } else if (seg.size() >= 3 && seg[0] == '%' && seg[1] == '2' && common::utils::LowerAscii(seg[2]) == 'e') {
            seg.remove_prefix(3);
        } else {
            return false;
        }
        ++dots;
    }
    return seg.empty() && (dots == 1 || dots == 2);
}

}  // namespace

bool RelayUrlValid(std::string_view url) {
    if (!url.starts_with("/api/")) return false;
    if (url.find_first_of(std::string_view("\\\r\n\0#", 5)) != url.npos) return false;
    // The query is left out of the segment check: "/api/a?f=../b" passes, "/api/a/../b" does not.
    std::string_view path = url.substr(0, url.find('?'));
    while (!path.empty()) {
        const auto slash = path.find('/');
        if (isDotSegment(path.substr(0, slash))) return false;
        if (slash == path.npos) break;
        path.remove_prefix(slash + 1);
    }
    return true;
}

api::HeaderList RelayHeaders(const std::map<std::string, std::string>& given) {
    api::HeaderList out;
    for (const auto& [name, value] : given) {
        // A header that does not qualify is left out; the request itself still goes ahead.
        const bool known =
            std::ranges::any_of(kRelayedHeaders, [&](std::string_view h) { return common::utils::EqualFold(h, name); });
        if (known && freeOfLineBreaks(value)) out.emplace_back(name, value);
    }
    return out;
}

CloudRpcReply RelayReply(const RpcRequest& req) {
    if (!RelayUrlValid(req.Url)) return FailReply(req.Uuid, kErrUrlInvalid);
    auto pin = api::PublicKeyPin(common::paths::SslDir() + "/" + common::GetSetting(common::kSettingTlsCert));
    if (!pin) return FailReply(req.Uuid, pin.error().msg);
    const std::string url = "https://127.0.0.1:" + std::to_string(common::GetConfigWebPort()) + req.Url;
    auto body = api::Fetch(url, req.Method, req.Param.data, RelayHeaders(req.Header),
                           api::FetchOptions{*pin, kMaxRelayReply});
    if (!body) return FailReply(req.Uuid, body.error().msg);
    auto envelope = json::Unmarshal<model::Response>(*body);
    if (!envelope) return FailReply(req.Uuid, envelope.error().msg);
    // An error the API reports in its envelope keeps its own status and message.
    return {req.Uuid, envelope->Status, std::move(envelope->Msg), std::move(envelope->Data)};
}

}  // namespace nv::nvserver::proxy
