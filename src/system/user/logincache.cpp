/*
 * Keeps logins by token in entries_, with their order of use in recent_ and their expiry times in
 * expiry_. Each entry holds iterators into the other two, so single removals go through drop to
 * keep all three in step. Expired entries have no timer: put and find sweep them out first.
 */
#include "system/user/logincache.hpp"

#include "common/utils/date.hpp"


namespace nv::system::user {
void loginCache::put(const std::string& token, LoginPtr user) {
    const std::int64_t expireAt = user->ExpireAt();
    std::scoped_lock lk(mu_);
    dropExpired();
    if (auto it = entries_.find(token); it != entries_.end()) drop(it);
    // A login that has already expired is not filed, but the token's former entry is gone by now.
    if (expireAt > 0 && expireAt <= common::utils::UnixNow()) return;
    recent_.push_front(token);
    const auto expiry = expireAt > 0 ? expiry_.emplace(expireAt, token) : expiry_.end();
    entries_.emplace(token, entry{std::move(user), recent_.begin(), expiry});
    while (entries_.size() > kMaxLoginUsers) drop(entries_.find(recent_.back()));
}

loginCache::LoginPtr loginCache::find(const std::string& token) {
    std::scoped_lock lk(mu_);
    dropExpired();
    const auto it = entries_.find(token);
    if (it == entries_.end()) return nullptr;
    // splice moves the node itself, so the iterator stored in the entry stays valid.
    recent_.splice(recent_.begin(), recent_, it->second.recent);
    return it->second.user;
}

void loginCache::erase(const std::string& token) {
    std::scoped_lock lk(mu_);
    if (auto it = entries_.find(token); it != entries_.end()) drop(it);
}

void loginCache::eraseIf(const std::function<bool(const nvserver::model::LoginUser&)>& matches) {
    std::scoped_lock lk(mu_);
    // `matches` runs with mu_ held and must not call back into the cache, or it would deadlock.
    for (auto it = entries_.begin(); it != entries_.end();)
        it = it->second.user && matches(*it->second.user) ? drop(it) : std::next(it);
}

void loginCache::clear() {
    std::scoped_lock lk(mu_);
    entries_.clear();
    recent_.clear();
    expiry_.clear();
}

std::size_t loginCache::size() {
    std::scoped_lock lk(mu_);
    return entries_.size();
}

void loginCache::dropExpired() {
    const std::int64_t now = common::utils::UnixNow();
    while (!expiry_.empty() && expiry_.begin()->first <= now) drop(entries_.find(expiry_.begin()->second));
}

loginCache::Entries::iterator loginCache::drop(Entries::iterator it) {
    // The iterators live in the entry, so the entry itself is erased last.
    recent_.erase(it->second.recent);
    if (it->second.expiry != expiry_.end()) expiry_.erase(it->second.expiry);
    return entries_.erase(it);
}

}  // namespace nv::system::user
