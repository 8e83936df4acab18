// BSON documents read back into a record of every field kind, as storage hands them
// over. A record that reads must store and read again to the same bytes, and its JSON
// for a client must read back. The input's length prefix is set to its size, so
// mutations inside the document stay documents.
#include "common/db/codec.hpp"
#include "fuzz.hpp"
#include "record.hpp"

#include <cstring>
#include <vector>

namespace db = nv::common::db;
namespace json = nv::common::json;
using nv::fuzz::AllKinds;
using nv::fuzz::Check;

namespace {

std::string_view bytesOf(const bson_t* doc) {
    return {reinterpret_cast<const char*>(bson_get_data(doc)), doc->len};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    std::vector<std::uint8_t> buf(data, data + size);
    const auto len = static_cast<std::uint32_t>(size);
    for (int i = 0; i < 4; ++i) buf[i] = static_cast<std::uint8_t>(len >> (8 * i));
    bson_t doc;
    if (!bson_init_static(&doc, buf.data(), buf.size())) return 0;

    bson_iter_t it;
    if (bson_iter_init(&it, &doc))
        while (bson_iter_next(&it)) {
            json::Value any;
            (void)db::ReadValue(&it, any);
        }
    AllKinds rec;
    if (!db::FromBson(&doc, rec)) return 0;

    const auto stored = db::ToBson(rec);
    const auto again = db::FromBson<AllKinds>(stored.get());
    Check(again.has_value(), "a record read from storage stores and reads again");
    Check(bytesOf(db::ToBson(*again).get()) == bytesOf(stored.get()), "a stored record reads back as itself");

    AllKinds fromJson;
    Check(json::Unmarshal(json::Marshal(rec), fromJson).has_value(), "a stored record's JSON reads back");
    return 0;
}
