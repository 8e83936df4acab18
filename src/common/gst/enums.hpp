/*
 * Mirrors GStreamer's enumerations as plain enums with fixed underlying types, so that values
 * cross into the C library by a cast and need no lookup table. The numbers are therefore a
 * contract: changing one changes what GStreamer is asked to do or how its answer is read. Static
 * assertions in bus.cpp and element.cpp check a few of them at build time.
 */
#pragma once
// GStreamer's own enumeration values, passed to and from GStreamer unchanged.
#include <cstdint>

namespace nv::common::gst {

// GStreamer steps through the states between, so going from StateNull to StatePlaying passes
// StateReady and StatePaused.
enum StateOptions : int {
    StateVoidPending = 0,
    StateNull = 1,
    StateReady = 2,
    StatePaused = 3,
    StatePlaying = 4,
};

enum StateChangeReturn : int {
    StateChangeFailure = 0,
    StateChangeSuccess = 1,
    StateChangeAsync = 2,
    StateChangePreroll = 3,  // GStreamer's no-preroll: a live source
};

enum FormatOptions : int {
    FormatUndefined = 0,
    FormatDefault = 1,
    FormatBytes = 2,
    FormatTime = 3,
    FormatBuffers = 4,
    FormatPercent = 5,
};

enum SeekFlags : unsigned {
    SeekFlagNone = 0,
    SeekFlagFlush = 1,
    SeekFlagAccurate = 2,
    SeekFlagKeyUnit = 4,
    SeekFlagSegment = 8,
    SeekFlagTrickmode = 16,
    // The same bit as SeekFlagTrickmode, so one switch cannot have a case for both.
    SeekFlagSkip = 16,
    SeekFlagSnapBefore = 32,
    SeekFlagSnapAfter = 64,
    // Both snap bits together: 32 + 64.
    SeekFlagSnapNearest = 96,
    SeekFlagTrickmodeKeyUnits = 128,
    SeekFlagTrickmodeNoAudio = 256,
};
// The built-in operator would give an unsigned, which does not convert back to SeekFlags by
// itself. Flush with key unit gives 1 | 4 = 5.
constexpr SeekFlags operator|(SeekFlags a, SeekFlags b) { return SeekFlags(unsigned(a) | unsigned(b)); }

enum PadLinkReturn : int {
    // Success is zero and the failures are negative, so compare with PadLinkOk and do not test the
    // value as a boolean.
    PadLinkOk = 0,
    PadLinkWrongHierarchy = -1,
    PadLinkWasLinked = -2,
    PadLinkWrongDirection = -3,
    PadLinkNoFormat = -4,
    PadLinkNoSched = -5,
    PadLinkRefused = -6,
};

enum PadDirection : int {
    PAD_UNKNOWN = 0,
    PAD_SRC = 1,
    PAD_SINK = 2,
};

// Bit flags: a filter may combine several.
enum MessageType : std::int32_t {
    MessageUnknown = 0,
    MessageEos = 1,
    MessageError = 2,
    MessageWarning = 4,
    MessageInfo = 8,
    MessageTag = 16,
    MessageBuffering = 32,
    MessageStateChanged = 64,
    MessageStateDirty = 128,
    MessageStepDone = 256,
    MessageClockProvide = 512,
    MessageClockLost = 1024,
    MessageStructureChange = 4096,
    MessageApplication = 16384,
    MessageElement = 32768,
    MessageSegmentStart = 65536,
    MessageSegmentDone = 131072,
    MessageDurationChanged = 262144,
    MessageLatency = 524288,
    MessageAsyncStart = 1048576,
    MessageAsyncDone = 2097152,
    MessageRequestState = 4194304,
    MessageStepStart = 8388608,
    MessageQos = 16777216,
    MessageProgress = 33554432,
    MessageToc = 67108864,
    MessageResetTime = 134217728,
    MessageStreamStart = 268435456,
    MessageNeedContext = 536870912,
    MessageHaveContext = 1073741824,
    // Bit 31 alone. The extended types count up from it and are not single flags:
    // MessageDeviceAdded also has the bit of MessageEos set.
    MessageExtended = INT32_MIN,
    MessageDeviceAdded = INT32_MIN + 1,
    MessageDeviceRemoved = INT32_MIN + 2,
    // All 32 bits set.
    MessageAny = -1,
};
constexpr MessageType operator|(MessageType a, MessageType b) {
    return MessageType(std::uint32_t(a) | std::uint32_t(b));
}

}  // namespace nv::common::gst
