// The route table and its handlers. Bodies are read into the records by their field
// tables: only their fields are taken, and a value of the wrong type is refused.
#include "common/websrv/context.hpp"
#include "nvserver/model/reply.hpp"
#include "system/operation/operation_internal.hpp"

namespace nv::system::operation {
namespace {

using common::websrv::Context;
using nvserver::model::BindAndReply;
using nvserver::model::Reply;

// The body of a delete; absent and null stay apart from the empty list.
struct deleteBody {
    std::optional<std::vector<std::string>> OIDS{};
};
constexpr auto NvFields(std::type_identity<deleteBody>) {
    using common::json::Field;
    return std::tuple{Field("OIDS", &deleteBody::OIDS)};
}

void getFaultTypes(Context& c) { Reply(c, {}, common::json::ToValue(gOperaSrv()->getFaultTypes())); }

void createOperation(Context& c) {
    BindAndReply<opRecord>(c, [](const opRecord& r) { return gOperaSrv()->create(r); });
}

void queryOperation(Context& c) {
    BindAndReply<opQuery>(c, [](const opQuery& q) { return gOperaSrv()->query(q); });
}

void modifyOperation(Context& c) {
    BindAndReply<opRecord>(c, [](const opRecord& r) { return gOperaSrv()->update(r); });
}

void deleteOperation(Context& c) {
    BindAndReply<deleteBody>(c, [](const deleteBody& b) { return gOperaSrv()->remove(b.OIDS); });
}

// Failures answer 406 with their text; the workbook is sent after the lock is released.
void exportOperation(Context& c) {
    opQuery q;
    if (auto st = c.BindJSON(q); !st) return c.String(406, st.error().msg);
    auto book = gOperaSrv()->exportOperation(q);
    if (!book) return c.String(406, book.error().msg);
    c.SetHeader("Content-Disposition", kXlsxDisposition);
    c.Data(200, kXlsxContentType, std::move(*book));
}

}  // namespace

std::vector<srvmagn::RouteHandler> Routes() {
    return {
        {"get", "/operation/fault/list", "", getFaultTypes},
        {"post", "/operation/new", "", createOperation},
        {"post", "/operation/list", "", queryOperation},
        {"post", "/operation/update", "", modifyOperation},
        {"post", "/operation/delete", "", deleteOperation},
        {"post", "/operation/export", "", exportOperation, common::websrv::RouteClass::LongJob},
    };
}

}  // namespace nv::system::operation
