#pragma once
// Time bounds of tests, stretched by NV_TIME_SCALE: the sanitizer runs set it, as their
// slowdown breaks bounds that hold for the plain build. Unset (the normal suite) means 1.
// Some bounds no scale mends; those hold only when kSanitized is false.
#include <chrono>
#include <cstdlib>

namespace nv::testsupport {

// A sanitizer's shadow memory and its quarantine of freed blocks make a process's resident
// memory no measure of what it holds, and its slowdown can outlast the server's own fixed
// deadlines.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline double TimeScale() {
    static const double scale = [] {
        const char* text = std::getenv("NV_TIME_SCALE");
        const double value = text ? std::strtod(text, nullptr) : 1.0;
        return value > 1.0 ? value : 1.0;
    }();
    return scale;
}

// `bound` times the scale.
template <class Rep, class Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> bound) {
    const std::chrono::duration<double, std::milli> scaled = bound * TimeScale();
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(scaled.count()));
}

}  // namespace nv::testsupport
