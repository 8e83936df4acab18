/*
 * Fills the reply envelope with either the data or the error's text; data passed along with a
 * failed status is discarded.
 */
#include "common/httputils/httputils.hpp"
#include "nvserver/handler/internal.hpp"

namespace nv::nvserver::handler {

void reply(common::websrv::Context& c, const Status& st, common::json::Value data) {
    common::httputils::DataRes res;
    if (st) {
        res.Data = std::move(data);
    } else {
        res.Status = 1;
        res.Msg = st.error().msg;
    }
    c.JSON(200, res);
}

}  // namespace nv::nvserver::handler
