#pragma once
// Spoken test audio (ffmpeg's flite voices) as 48 kHz mono 16-bit PCM, and its level.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nv::testsupport {

// `seconds` of `voice` ("kal", "slt", "rms", "awb") reading `text` again and again;
// empty when ffmpeg fails.
std::vector<std::int16_t> Speech(const std::string& text, const std::string& voice, double seconds);

// Mean power of the samples in dB relative to full scale; -200 for silence.
double LevelDb(std::span<const std::int16_t> samples);

}  // namespace nv::testsupport
