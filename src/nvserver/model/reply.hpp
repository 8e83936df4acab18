#pragma once
// Answers with the plain reply record: status 0, an empty "msg" and the data (null when
// there is none) on success; status 1 with the error's text and null data otherwise.
#include "common/json/json.hpp"
#include "common/utils/error.hpp"
#include "common/websrv/context.hpp"

namespace nv::nvserver::model {

void Reply(common::websrv::Context& c, const Status& st, common::json::Value data = nullptr);

// The value on success, the error's text otherwise.
template <class T>
void Reply(common::websrv::Context& c, const Result<T>& result) {
    if (!result) return Reply(c, std::unexpected(result.error()));
    Reply(c, {}, common::json::ToValue(*result));
}

// Reads the body into a fresh T and answers with what `op` makes of it; an unreadable
// body is answered with the reader's error.
template <class T, class Op>
void BindAndReply(common::websrv::Context& c, Op op) {
    T body{};
    if (auto st = c.BindJSON(body); !st) return Reply(c, st);
    Reply(c, op(body));
}

}  // namespace nv::nvserver::model
