#pragma once
// Answers with the plain reply record: status 0 and an empty "msg" on success,
// status 1 with the error's text otherwise.
#include "common/json/json.hpp"
#include "common/utils/error.hpp"

namespace nv::common::websrv {
class Context;
}

namespace nv::nvserver::model {

void ReplyStatus(common::websrv::Context& c, const Status& st);
void ReplyData(common::websrv::Context& c, common::json::Value data);

// The data on success, the error's text otherwise.
template <class T>
void ReplyResult(common::websrv::Context& c, const Result<T>& r) {
    if (!r) return ReplyStatus(c, std::unexpected(r.error()));
    ReplyData(c, common::json::ToValue(*r));
}

}  // namespace nv::nvserver::model
