// JSON bodies bound into a record of every field kind. What binds is written and must
// read back to the same record, and must come back from storage (BSON) as it went in,
// as far as storage keeps it.
#include "common/db/codec.hpp"
#include "fuzz.hpp"
#include "record.hpp"

namespace json = nv::common::json;
using nv::fuzz::AllKinds;
using nv::fuzz::Check;

namespace {

bool holdsNul(std::string_view key) { return key.find('\0') != std::string_view::npos; }

// What storage keeps of free JSON: no key with a NUL (BSON has no such key), and an
// integer past INT64_MAX as a double.
void asStored(json::Value& v) {
    if (v.is_uint64() && v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) v = static_cast<double>(v.get_uint64());
    if (v.is_array())
        for (auto& item : v.get_array()) asStored(item);
    if (v.is_object()) {
        boost::json::object kept;
        for (auto& kv : v.get_object()) {
            if (holdsNul(kv.key())) continue;
            asStored(kv.value());
            kept.emplace(kv.key(), std::move(kv.value()));
        }
        v = std::move(kept);
    }
}

// The record as storage keeps it: without its never-stored fields, times to the millisecond.
AllKinds asStored(AllKinds rec) {
    rec.Local.clear();
    rec.At = std::chrono::time_point_cast<std::chrono::milliseconds>(rec.At);
    std::erase_if(rec.Counts, [](const auto& kv) { return holdsNul(kv.first); });
    std::erase_if(rec.Named, [](const auto& kv) { return holdsNul(kv.first); });
    asStored(rec.Any);
    return rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = nv::fuzz::Text(data, size);
    AllKinds each;
    (void)json::UnmarshalEachKey(text, each);
    AllKinds rec;
    if (!json::Unmarshal(text, rec)) return 0;

    // The first writing may spell invalid UTF-8 as \ufffd escapes, which read back as the
    // character itself; from the second writing on the text stays.
    AllKinds once, twice;
    Check(json::Unmarshal(json::Marshal(rec), once).has_value(), "a written record reads back");
    const std::string written = json::Marshal(once);
    Check(json::Unmarshal(written, twice).has_value() && json::Marshal(twice) == written,
          "a written record reads back as itself");

    const AllKinds stored = asStored(rec);
    const auto doc = nv::common::db::ToBson(stored);
    const auto loaded = nv::common::db::FromBson<AllKinds>(doc.get());
    Check(loaded.has_value(), "a stored record reads back");
    Check(json::Marshal(*loaded) == json::Marshal(stored), "a stored record reads back as itself");
    return 0;
}
