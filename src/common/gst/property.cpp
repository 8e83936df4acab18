// Properties are set through a GValue of the property's declared type, so a value of a
// neighbouring kind (an integer for an enum or a 64-bit property, a text for an enum)
// is converted rather than read from varargs as the wrong type.
#include "common/gst/internal.hpp"
#include "common/utils/logger.hpp"

#include <cstdio>
#include <cstdlib>

namespace nv::common::gst::detail {
namespace {

// Merges the call operators of several lambdas into one visitor, so std::visit picks the branch by
// the held type; an alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Unsets the value on every way out of a scope. A value that was never initialised fails
// G_IS_VALUE and is left alone; copying is deleted because two owners would release the same
// contents twice.
struct GValueOwner {
    GValue v = G_VALUE_INIT;
    GValueOwner() = default;
    GValueOwner(const GValueOwner&) = delete;
    GValueOwner& operator=(const GValueOwner&) = delete;
    ~GValueOwner() {
        if (G_IS_VALUE(&v)) g_value_unset(&v);
    }
};

// A GValue of the value's own kind.
void fromKind(const PropValue& value, GValue* out) {
    std::visit(Overloaded{
                   [&](bool b) {
                       g_value_init(out, G_TYPE_BOOLEAN);
                       g_value_set_boolean(out, b);
                   },
                   [&](double d) {
                       g_value_init(out, G_TYPE_DOUBLE);
                       g_value_set_double(out, d);
                   },
                   [&](const Structure& s) {
                       g_value_init(out, GST_TYPE_STRUCTURE);
                       // The GValue gets its own copy, so unsetting it later leaves the caller's
                       // structure untouched.
                       g_value_set_boxed(out, s.Native());
                   },
                   [&](const Caps& c) {
                       g_value_init(out, GST_TYPE_CAPS);
                       g_value_set_boxed(out, c.Native());
                   },
                   [&](std::uint32_t u) {
                       g_value_init(out, G_TYPE_UINT);
                       g_value_set_uint(out, u);
                   },
                   [&](const std::string& s) {
                       g_value_init(out, G_TYPE_STRING);
                       g_value_set_string(out, s.c_str());
                   },
                   [&](std::int64_t i) {
                       g_value_init(out, G_TYPE_INT64);
                       g_value_set_int64(out, i);
                   },
                   [&](const Element& e) {
                       g_value_init(out, GST_TYPE_ELEMENT);
                       g_value_set_object(out, e.Native());
                   },
               },
               value.v);
}

bool isInteger(GType t) { return t == G_TYPE_INT64 || t == G_TYPE_UINT; }

// Call only with a type that isInteger accepts: anything but a 64-bit integer is read as an
// unsigned int.
gint64 integerOf(const GValue* v) {
    return G_VALUE_TYPE(v) == G_TYPE_INT64 ? g_value_get_int64(v) : gint64(g_value_get_uint(v));
}

// `dst` is initialised to the target type.
bool convert(const GValue* src, GValue* dst) {
    const GType from = G_VALUE_TYPE(src);
    const GType to = G_VALUE_TYPE(dst);
    // Covers equal types and a derived type going to its base. A text for a string property ends
    // here and is never parsed.
    if (g_value_type_compatible(from, to)) {
        g_value_copy(src, dst);
        return true;
    }
    // GStreamer parses the text by the target type, such as an enum's nickname or a caps
    // description, and returns false when it cannot.
    if (from == G_TYPE_STRING) return gst_value_deserialize(dst, g_value_get_string(src));
    if (isInteger(from) && G_TYPE_IS_ENUM(to)) {
        // The integer is taken as the enum's number; whether the enum has such a member is settled
        // by the validation in SetProperty.
        g_value_set_enum(dst, gint(integerOf(src)));
        return true;
    }
    if (isInteger(from) && G_TYPE_IS_FLAGS(to)) {
        g_value_set_flags(dst, guint(integerOf(src)));
        return true;
    }
    // Other pairs rely on GLib's registered transforms: an int64 of 5 for a double property
    // becomes 5.0.
    return g_value_type_transformable(from, to) && g_value_transform(src, dst);
}

const char* kindName(const PropValue& value) {
    // Indexed by the variant's alternative number, so the order here must follow the order of the
    // alternatives in PropValue.
    static constexpr const char* names[] = {"bool",          "double",      "nv::common::gst::Structure",
                                            "nv::common::gst::Caps", "uint32_t", "std::string",
                                            "int64_t",       "nv::common::gst::Element"};
    return names[value.v.index()];
}

}  // namespace

void SetProperty(GObject* object, std::string_view name, const PropValue& value) {
    if (!object) return;
    const std::string prop(name);
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), prop.c_str());
    // A construct-only property can be set only while its object is being created, so it is
    // refused here like a read-only one.
    if (!spec || !(spec->flags & G_PARAM_WRITABLE) || (spec->flags & G_PARAM_CONSTRUCT_ONLY)) {
        utils::StdLog("SetObject: " + std::string(G_OBJECT_TYPE_NAME(object)) + " has no writable property " + prop);
        return;
    }
    GValueOwner src, dst;
    fromKind(value, &src.v);
    // The property's declared type, not the kind of the given value, fixes the target; convert
    // reads it from dst.
    g_value_init(&dst.v, G_PARAM_SPEC_VALUE_TYPE(spec));
    // Validation returns true when it had to alter the value, so an unfit value is refused, not
    // clamped: with a range of 0 to 100, 150 would become 100 and is rejected. It must follow
    // convert, which fills dst.
    if (!convert(&src.v, &dst.v) || g_param_value_validate(spec, &dst.v)) {
        utils::StdLog("SetObject: cannot set " + prop + " of " + G_OBJECT_TYPE_NAME(object) + " from a " +
                      kindName(value) + " value");
        return;
    }
    g_object_set_property(object, prop.c_str(), &dst.v);
}

void UnsupportedKind(const PropValue& value) {
    // Written to stderr, which is not fully buffered, because abort does not flush pending output.
    std::fprintf(stderr, "SetObject: don't know how to set value for type %s\n", kindName(value));
    std::abort();
}

}  // namespace nv::common::gst::detail

namespace nv::common::gst {

// An empty handle yields a null object, which SetProperty ignores without a log line. Unlike
// Pad::SetObject, this accepts an Element value.
void Element::SetObject(std::string_view name, const PropValue& value) const {
    detail::SetProperty(G_OBJECT(Native()), name, value);
}

}  // namespace nv::common::gst
