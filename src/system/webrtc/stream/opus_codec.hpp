/*
 * Ties libopus states to unique_ptr types that free them with the matching destroy call, and
 * declares makers that report a failed creation as a Result.
 */
#pragma once
// Owners of libopus encoders and decoders.
#include "common/utils/deleter.hpp"
#include "common/utils/error.hpp"

#include <opus/opus.h>

#include <memory>

namespace nv::system::webrtc::stream {

using OpusEncoderPtr = std::unique_ptr<OpusEncoder, common::utils::Deleter<opus_encoder_destroy>>;
using OpusDecoderPtr = std::unique_ptr<OpusDecoder, common::utils::Deleter<opus_decoder_destroy>>;

Result<OpusEncoderPtr> NewOpusEncoder(int sampleRate, int channels, int application);
Result<OpusDecoderPtr> NewOpusDecoder(int sampleRate, int channels);

}  // namespace nv::system::webrtc::stream
