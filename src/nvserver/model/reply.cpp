/*
 * Turns a Status into the plain reply record; HTTP 200 is sent for errors too, so clients must
 * read "status".
 */
#include "nvserver/model/reply.hpp"

#include "nvserver/model/response.hpp"

namespace nv::nvserver::model {

void Reply(common::websrv::Context& c, const Status& st, common::json::Value data) {
    if (st) c.JSON(200, Response{.Status = 0, .Msg = "", .Data = std::move(data)});
    else c.JSON(200, Response{.Status = 1, .Msg = st.error().msg, .Data = nullptr});
}

}  // namespace nv::nvserver::model
