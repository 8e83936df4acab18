#pragma once
// Replies of the catalogue's routes: the plain reply record, status 0 with the data or
// status 1 with the error's text.
#include "common/json/json.hpp"
#include "common/utils/error.hpp"
#include "common/websrv/context.hpp"
#include "nvserver/model/response.hpp"

namespace nv::nvserver::handler {

inline void reply(common::websrv::Context& c, const Status& st, common::json::Value data = nullptr) {
    model::Response r;
    if (st) r.Data = std::move(data);
    else r = {1, st.error().msg, nullptr};
    c.JSON(200, r);
}

template <class T>
void reply(common::websrv::Context& c, const Result<T>& result) {
    if (!result) return reply(c, std::unexpected(result.error()));
    reply(c, {}, common::json::ToValue(*result));
}

// Reads the body into a fresh T and answers what `op` gives for it.
template <class T, class Op>
void bindAndReply(common::websrv::Context& c, Op op) {
    T body{};
    if (auto st = c.BindJSON(body); !st) return reply(c, st);
    reply(c, op(body));
}

}  // namespace nv::nvserver::handler
