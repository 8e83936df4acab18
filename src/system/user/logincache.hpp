#pragma once
// The login cache: the login user of each token that logged in, as the token check
// reads it on every request. An entry goes when its token expires, and past
// kMaxLoginUsers the least recently used one goes; a token whose entry went is
// rebuilt from storage at each of its requests, as after a restart.
#include "nvserver/model/loginuser.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace nv::system::user {

inline constexpr std::size_t kMaxLoginUsers = 1024;

// Locked inside; every operation is short and never waits for anything else.
class loginCache {
public:
    using LoginPtr = std::shared_ptr<nvserver::model::LoginUser>;

    // Files `user` under `token`, until its ExpireAt (none when 0).
    void put(const std::string& token, LoginPtr user);
    // The entry of `token`, now the most recently used; nullptr when there is none.
    LoginPtr find(const std::string& token);
    void erase(const std::string& token);
    void eraseIf(const std::function<bool(const nvserver::model::LoginUser&)>& matches);
    void clear();
    std::size_t size();

private:
    struct entry {
        LoginPtr user;
        std::list<std::string>::iterator recent;
        std::multimap<std::int64_t, std::string>::iterator expiry;  // end() for none
    };
    using Entries = std::unordered_map<std::string, entry>;

    // With mu_ held.
    void dropExpired();
    Entries::iterator drop(Entries::iterator it);

    std::mutex mu_;
    std::list<std::string> recent_;  // most recently used first
    std::multimap<std::int64_t, std::string> expiry_;  // Unix seconds
    Entries entries_;
};

}  // namespace nv::system::user
