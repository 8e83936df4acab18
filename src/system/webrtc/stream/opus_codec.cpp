/*
 * Creates libopus states and hands them over already owned, so no path leaks one.
 */
#include "system/webrtc/stream/opus_codec.hpp"

namespace nv::system::webrtc::stream {

Result<OpusEncoderPtr> NewOpusEncoder(int sampleRate, int channels, int application) {
    int err = OPUS_OK;
    OpusEncoderPtr enc(opus_encoder_create(sampleRate, channels, application, &err));
    // Text from opus_strerror becomes the error; a null state is refused too, so a successful
    // result holds a usable pointer.
    if (err != OPUS_OK || !enc) return Fail(opus_strerror(err));
    return enc;
}

Result<OpusDecoderPtr> NewOpusDecoder(int sampleRate, int channels) {
    int err = OPUS_OK;
    OpusDecoderPtr dec(opus_decoder_create(sampleRate, channels, &err));
    if (err != OPUS_OK || !dec) return Fail(opus_strerror(err));
    return dec;
}

}  // namespace nv::system::webrtc::stream
