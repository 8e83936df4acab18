/*
 * Has ffmpeg synthesise speech and write raw samples to its standard output, and measures the
 * loudness of samples.
 */
#include "speech.hpp"

#include "common/utils/exec.hpp"

#include <cmath>
#include <cstring>

namespace nv::testsupport {

std::vector<std::int16_t> Speech(const std::string& text, const std::string& voice, double seconds) {
    const std::string source = "flite=text='" + text + "':voice=" + voice;
    // The filter loops the spoken text without end, so it is -t that sets the length.
    auto pcm = common::utils::ExecCmdWithResult(
        "ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source, "-af",
                   "aloop=loop=-1:size=2e9,aresample=48000", "-t", std::to_string(seconds), "-ac", "1", "-f",
                   "s16le", "-"});
    if (!pcm) return {};
    // Two bytes make a sample; a trailing odd byte is left out.
    std::vector<std::int16_t> samples(pcm->size() / 2);
    std::memcpy(samples.data(), pcm->data(), samples.size() * 2);
    return samples;
}

double LevelDb(std::span<const std::int16_t> samples) {
    if (samples.empty()) return -200;
    double sum = 0;
    for (const auto s : samples) sum += static_cast<double>(s) * s;
    // Dividing by 32768 squared relates the power to full scale: a constant 16384 gives 0.25,
    // about -6 dB.
    const double mean = sum / static_cast<double>(samples.size()) / (32768.0 * 32768.0);
    return mean > 0 ? 10 * std::log10(mean) : -200;
}

}  // namespace nv::testsupport
