#pragma once
// Replies of the catalogue's routes: the plain reply record, status 0 with the data or
// status 1 with the error's text ("data" always written, null when there is none).
#include "common/json/json.hpp"
#include "common/utils/error.hpp"
#include "common/websrv/context.hpp"
#include "nvserver/model/response.hpp"

namespace nv::nvserver::handler {

inline void plainReply(common::websrv::Context& c, const Status& st, common::json::Value data = nullptr) {
    model::Response r;
    if (st) r.Data = std::move(data);
    else r = {1, st.error().msg, nullptr};
    c.JSON(200, r);
}

template <class T>
void plainReply(common::websrv::Context& c, const Result<T>& result) {
    if (!result) return plainReply(c, std::unexpected(result.error()));
    plainReply(c, {}, common::json::ToValue(*result));
}

// Reads the body into a fresh T and answers what `op` gives for it.
template <class T, class Op>
void bindAndPlainReply(common::websrv::Context& c, Op op) {
    T body{};
    if (auto st = c.BindJSON(body); !st) return plainReply(c, st);
    plainReply(c, op(body));
}

}  // namespace nv::nvserver::handler
