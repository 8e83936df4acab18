#include "nvserver/model/reply.hpp"

#include "common/websrv/context.hpp"
#include "nvserver/model/response.hpp"

namespace nv::nvserver::model {

void ReplyStatus(common::websrv::Context& c, const Status& st) {
    c.JSON(200, Response{.Status = st ? 0 : 1, .Msg = st ? "" : st.error().msg, .Data = nullptr});
}

void ReplyData(common::websrv::Context& c, common::json::Value data) {
    c.JSON(200, Response{.Status = 0, .Msg = "", .Data = std::move(data)});
}

}  // namespace nv::nvserver::model
