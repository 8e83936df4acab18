/*
 * Reads and writes structure fields by name and turns caps and structures into text. The number
 * and boolean getters go through getField, while GetString copies the text the structure owns.
 * Without a structure the getters fail as for a missing field, texts are empty and SetValue does
 * nothing.
 */
#include "common/gst/internal.hpp"

namespace nv::common::gst {
namespace {

std::unexpected<Error> noField(const char* type, std::string_view field) {
    return Fail(std::string("structure does not have a ") + type + " named " + std::string(field));
}

// Reads a field with GStreamer's typed getter into `Native`, then widens it to `Out`.
template <class Out, class Native, class Get>
Result<Out> getField(GstStructure* s, const char* type, std::string_view field, Get get) {
    Native out{};
    // The C getter needs a terminated name, which a string_view does not promise, hence the
    // std::string; it lives until the call returns. A false result covers both a missing field and
    // one of another type.
    if (!s || !get(s, std::string(field).c_str(), &out)) return noField(type, field);
    return Out(out);
}

}  // namespace

std::string Structure::GetName() const { return s_ ? gst_structure_get_name(s_) : ""; }

Result<bool> Structure::GetBool(std::string_view field) const {
    // gboolean is an int, so the value is read as one and then compared with 1, the value of TRUE.
    auto b = getField<int, gboolean>(s_, "bool", field, gst_structure_get_boolean);
    if (!b) return std::unexpected(b.error());
    return *b == 1;
}

Result<std::int64_t> Structure::GetInt(std::string_view field) const {
    return getField<std::int64_t, gint>(s_, "int", field, gst_structure_get_int);
}

Result<std::int64_t> Structure::GetInt64(std::string_view field) const {
    return getField<std::int64_t, gint64>(s_, "int64", field, gst_structure_get_int64);
}

Result<std::uint64_t> Structure::GetUint(std::string_view field) const {
    return getField<std::uint64_t, guint>(s_, "uint", field, gst_structure_get_uint);
}

Result<std::string> Structure::GetString(std::string_view field) const {
    const gchar* text = s_ ? gst_structure_get_string(s_, std::string(field).c_str()) : nullptr;
    if (!text) return noField("string", field);
    return std::string(text);
}

void Structure::SetValue(std::string_view field, const PropValue& value) const {
    if (!s_) return;
    GValue v = G_VALUE_INIT;
    if (auto* b = std::get_if<bool>(&value.v)) {
        g_value_init(&v, G_TYPE_BOOLEAN);
        g_value_set_boolean(&v, *b);
    } else if (auto* u = std::get_if<std::uint32_t>(&value.v)) {
        g_value_init(&v, G_TYPE_UINT);
        g_value_set_uint(&v, *u);
    } else if (auto* t = std::get_if<std::string>(&value.v)) {
        g_value_init(&v, G_TYPE_STRING);
        g_value_set_string(&v, t->c_str());
    } else if (auto* i = std::get_if<std::int64_t>(&value.v)) {
        g_value_init(&v, G_TYPE_INT);
        // For example, 4294967297 is stored as 1, its low 32 bits.
        g_value_set_int(&v, gint(*i));
    } else {
        // Nothing to unset: v was not initialised on this path.
        return;
    }
    gst_structure_set_value(s_, std::string(field).c_str(), &v);  // keeps a copy
    g_value_unset(&v);
}

std::string Structure::ToString() const { return s_ ? detail::TakeString(gst_structure_to_string(s_)) : ""; }

std::string Caps::ToString() const { return h_ ? detail::TakeString(gst_caps_to_string(h_.get())) : ""; }

Structure Caps::GetStructure(std::uint32_t index) const {
    // With one structure only index 0 passes; ANY and empty caps have size 0 and give an empty
    // Structure at once.
    if (!h_ || index >= gst_caps_get_size(h_.get())) return {};
    return Structure(gst_caps_get_structure(h_.get(), index));
}

}  // namespace nv::common::gst
