#pragma once
// Shared by the binding's tests: GStreamer started once for the binary with criticals
// made fatal and dot dumps enabled, media files made with ffmpeg, and small helpers.
#include "common/gst/gst.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace nv::common::gst::test {

// The folder GST_DEBUG_DUMP_DOT_DIR names for this binary.
const std::string& DotDir();

// An mp3 of a 440 Hz stereo tone, made once per length.
const std::string& Mp3File(double seconds);

// A media file made by ffmpeg from the given arguments (after the inputs), once per name.
const std::string& MediaFile(const std::string& name, const std::vector<std::string>& ffmpegArgs);

template <class T>
T Must(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().what());
    return std::move(*r);
}

// The error text of a result, empty on success.
template <class T>
std::string ErrorText(const Result<T>& r) {
    return r ? std::string() : r.error().what();
}

// The first message of one of the types within the time-out, or an empty one.
Message WaitMessage(const Element& pipeline, MessageType types, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace nv::common::gst::test
