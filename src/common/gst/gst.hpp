#pragma once
// The binding to GStreamer: element, bin and pipeline handles made by factory, by name
// or from launch descriptions; linking, properties, states, queries, seeks and clocks;
// pushing bytes into an application source and pulling samples from an application
// sink; pads with the pad-added handler, bus messages, caps and structures, the video
// overlay and dot-file dumps. Every pipeline runs on the wall clock.
#include "common/gst/bus.hpp"
#include "common/gst/caps.hpp"
#include "common/gst/element.hpp"
#include "common/gst/enums.hpp"
#include "common/gst/pad.hpp"
#include "common/gst/pipeline.hpp"

namespace nv::common::gst {

// Starts GStreamer, once, before any other use; writes its start lines to standard
// error and standard output.
void X_gst_shim_init();

}  // namespace nv::common::gst
