#include "common/git/git.hpp"

#include <boost/url/parse.hpp>

namespace nv::common::git {

Status CheckCloneUrl(std::string_view url) {
    if (url.empty()) return Fail("no repository address is set");
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || parsed->scheme_id() != boost::urls::scheme::https || parsed->host().empty())
        return Fail("the repository address is not an https:// address");
    // No credentials go to the server, not even inside the address.
    if (parsed->has_userinfo()) return Fail("the repository address must not hold a user name or password");
    return {};
}

}  // namespace nv::common::git
