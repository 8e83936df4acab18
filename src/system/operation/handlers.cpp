// The route table and its handlers. Bodies are read into the records by their field
// tables: only their fields are taken, and a value of the wrong type is refused.
#include "common/websrv/context.hpp"
#include "nvserver/model/response.hpp"
#include "system/operation/operation_internal.hpp"

namespace nv::system::operation {
namespace {

using common::websrv::Context;

// The body of a delete; absent and null stay apart from the empty list.
struct deleteBody {
    std::optional<std::vector<std::string>> OIDS{};
};
constexpr auto NvFields(std::type_identity<deleteBody>) {
    using common::json::Field;
    return std::tuple{Field("OIDS", &deleteBody::OIDS)};
}

void reply(Context& c, const Status& st, common::json::Value data = nullptr) {
    nvserver::model::Response r;
    if (st) r.Data = std::move(data);
    else r = {1, st.error().msg, nullptr};
    c.JSON(200, r);
}

template <class T>
void reply(Context& c, const Result<T>& result) {
    if (!result) return reply(c, std::unexpected(result.error()));
    reply(c, {}, common::json::ToValue(*result));
}

// Reads the body into a fresh T and runs `op` on it; the reply carries what `op` gives.
template <class T, class Op>
void bindAndRun(Context& c, Op op) {
    T body;
    if (auto st = c.BindJSON(body); !st) return reply(c, st);
    reply(c, op(body));
}

void getFaultTypes(Context& c) { reply(c, {}, common::json::ToValue(gOperaSrv()->getFaultTypes())); }

void createOperation(Context& c) {
    bindAndRun<opRecord>(c, [](const opRecord& r) { return gOperaSrv()->create(r); });
}

void queryOperation(Context& c) {
    bindAndRun<opQuery>(c, [](const opQuery& q) { return gOperaSrv()->query(q); });
}

void modifyOperation(Context& c) {
    bindAndRun<opRecord>(c, [](const opRecord& r) { return gOperaSrv()->update(r); });
}

void deleteOperation(Context& c) {
    bindAndRun<deleteBody>(c, [](const deleteBody& b) { return gOperaSrv()->remove(b.OIDS); });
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
        {"post", "/operation/export", "", exportOperation},
    };
}

}  // namespace nv::system::operation
