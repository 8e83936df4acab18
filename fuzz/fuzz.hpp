#pragma once
// What the fuzz targets share: the input as text, a check that stops the run with a
// message (so a broken property shows as a crash), quiet package loggers and
// temporary folders.
#include "common/utils/logger.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace nv::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A property every input must keep; a broken one aborts, which libFuzzer reports as a crash.
inline void Check(bool ok, const char* property) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", property);
    std::abort();
}

// The package loggers a target reaches, made now and silenced: a log line per input
// would cost more than the input.
inline void Quiet(std::initializer_list<const char*> names) {
    for (const char* name : names) common::utils::NewLogger(name)->set_level(spdlog::level::off);
}

// A fresh folder below the system's temporary folder, removed with what it holds.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "nv-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace nv::fuzz
