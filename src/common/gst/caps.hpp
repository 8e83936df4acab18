#pragma once
// Caps and the structures inside caps and messages.
#include "common/gst/handle.hpp"
#include "common/utils/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace nv::common::gst {

struct PropValue;

// Borrowed from its caps or message: valid only while that owner lives, and writable
// only when the owner is (a caps held once, not yet shared).
class Structure {
public:
    Structure() = default;
    explicit Structure(GstStructure* s) : s_(s) {}
    GstStructure* Native() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

    std::string GetName() const;
    // A field missing or of another type gives
    // "structure does not have a <type> named <field>".
    Result<bool> GetBool(std::string_view field) const;
    Result<std::int64_t> GetInt(std::string_view field) const;
    Result<std::int64_t> GetInt64(std::string_view field) const;
    Result<std::uint64_t> GetUint(std::string_view field) const;
    Result<std::string> GetString(std::string_view field) const;
    // Booleans, unsigned 32-bit integers, texts and signed integers (as their low 32 bits);
    // other kinds set nothing.
    void SetValue(std::string_view field, const PropValue& value) const;
    std::string ToString() const;

private:
    GstStructure* s_ = nullptr;
};

class Caps {
public:
    Caps() = default;
    explicit Caps(Handle<GstCaps> h) : h_(std::move(h)) {}
    GstCaps* Native() const { return h_.get(); }
    explicit operator bool() const { return bool(h_); }

    std::string ToString() const;
    std::string String() const { return ToString(); }
    // Empty when the caps have no structure at that index.
    Structure GetStructure(std::uint32_t index) const;

private:
    Handle<GstCaps> h_;
};

}  // namespace nv::common::gst
