/*
 * Looks things up in a request and builds the reply in memory. SetChain loads the handlers, Next
 * walks them through the shared index_, and the handlers call the reply methods, which fill rep_
 * and mark it Written for the server to send afterwards.
 */
#include "common/websrv/context.hpp"

#include "common/utils/text.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>

namespace nv::common::websrv {

// Compares as unsigned bytes, with a shorter name before a longer one that it begins. Names
// differing only in case count as equal, so find and erase match both.
bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(utils::LowerAscii(a[i]));
        const auto y = static_cast<unsigned char>(utils::LowerAscii(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

std::string Context::GetHeader(std::string_view name) const {
    auto it = req_.Header.find(std::string(name));
    return it == req_.Header.end() ? "" : it->second;
}

// A query that cannot be parsed gives nullopt, like an absent key; "k=" gives an empty string. A
// plus sign decodes to a space.
std::optional<std::string> Context::QueryOpt(std::string_view key) const {
    auto params = boost::urls::parse_query(req_.RawQuery);
    if (!params) return std::nullopt;
    const boost::urls::encoding_opts form(/*space_as_plus=*/true);
    for (const auto& p : *params)
        if (p.key.decode(form) == key) return p.value.decode(form);
    return std::nullopt;
}

std::string Context::Query(std::string_view key) const { return QueryOpt(key).value_or(""); }

std::string Context::Param(std::string_view key) const {
    auto it = params_.find(std::string(key));
    return it == params_.end() ? "" : it->second;
}

const std::any* Context::Get(const std::string& key) const {
    auto it = keys_.find(key);
    return it == keys_.end() ? nullptr : &it->second;
}

std::string Context::GetString(const std::string& key) const {
    const auto* s = GetAs<std::string>(key);
    return s ? *s : "";
}

void Context::SetHeader(std::string name, std::string value) {
    // CR and LF would split the header; they never reach the wire.
    std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
    // Header is a multimap, so without the erase a second call would add a line instead of
    // replacing it.
    rep_.Header.erase(name);
    rep_.Header.emplace(std::move(name), std::move(value));
}

void Context::JSON(int status, const json::Value& body) { Data(status, "application/json; charset=utf-8", json::Write(body)); }

void Context::String(int status, std::string body, std::string contentType) {
    Data(status, std::move(contentType), std::move(body));
}

// Drops a file or upgrade set earlier, so a later Data replaces it.
void Context::Data(int status, std::string contentType, std::string body) {
    rep_.Status = status;
    SetHeader("Content-Type", std::move(contentType));
    rep_.Body = std::move(body);
    rep_.File.reset();
    rep_.Upgrade.reset();
    rep_.Written = true;
}

void Context::File(FileReply file) {
    rep_.Status = 200;
    rep_.Body.clear();
    rep_.File = std::move(file);
    rep_.Upgrade.reset();
    rep_.Written = true;
}

// Leaves body, file and headers as they were.
void Context::Status(int status) {
    rep_.Status = status;
    rep_.Written = true;
}

void Context::Upgrade(WebSocketHandlers handlers) {
    rep_.Upgrade = std::make_shared<const WebSocketHandlers>(std::move(handlers));
    rep_.Written = true;
}

// Must not be called from a running handler: it replaces the vector that holds that handler's
// function. An earlier Abort stays in force.
void Context::SetChain(HandlersChain chain, std::string fullPath) {
    chain_ = std::move(chain);
    index_ = 0;
    fullPath_ = std::move(fullPath);
}

// index_ moves on before the call, so a nested Next continues behind its caller. With A, B, C and
// A calling Next, B and C run inside A; the outer loop then finds index_ at 3 and ends.
void Context::Next() {
    while (index_ < chain_.size() && !aborted_) {
        auto& handler = chain_[index_++];
        handler(*this);
    }
}

}  // namespace nv::common::websrv
