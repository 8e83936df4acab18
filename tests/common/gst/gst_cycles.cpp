// Runs build-play-destroy cycles through the binding, then shuts GStreamer down so its
// leaks tracer reports what is still alive. Usage: gst_cycles <count> <mp3 file> [leak]
// ("leak" keeps one element alive on purpose, to show that the tracer sees it).
#include "common/gst/gst.hpp"

#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace nv::common::gst;
using namespace std::chrono_literals;

namespace {

template <class T>
T must(nv::Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().what().c_str());
        std::exit(2);
    }
    return std::move(*r);
}

// The broadcast shape: file, parser, payloader, application sink, pulled to the end.
void mp3Pipeline(const std::string& mp3) {
    Pipeline p = must(PipelineNew(""), "pipeline");
    Element source = must(ElementFactoryMake("filesrc", "source"), "filesrc");
    Element parse = must(ElementFactoryMake("mpegaudioparse", "parse"), "parse");
    Element rtp = must(ElementFactoryMake("rtpmpapay", "rtp"), "rtp");
    Element sink = must(ElementFactoryMake("appsink", "sink"), "sink");
    Element spare = must(ElementFactoryMake("queue", ""), "queue");  // never added
    source.SetObject("location", mp3);
    sink.SetObject("sync", false);
    p.AddMany(source, parse, rtp, sink);
    if (!source.Link(parse) || !parse.Link(rtp) || !rtp.Link(sink)) std::exit(3);
    if (p.SetState(StatePlaying) == StateChangeFailure) std::exit(4);
    while (sink.PullSample()) {
    }
    (void)p.QueryDuration();
}  // dropped in PLAYING at end of stream

void dynamicPads(const std::string& mp3) {
    Pipeline p = must(ParseLaunch("filesrc location=" + mp3 + " ! decodebin name=demux  fakesink name=out sync=false"),
                      "decodebin");
    Pad out = p.GetByName("out").GetStaticPad("sink");
    Element demux = p.GetByName("demux");
    demux.SetPadAddedCallback([out](Element, Pad pad) { pad.Link(out); });
    p.SetState(StatePlaying);
    Bus bus = p.GetBus();
    Message m = bus.TimedPopFiltered(5s, MessageEos | MessageError);
    if (m.GetType() != MessageEos) {
        std::fprintf(stderr, "dynamic pads: %s\n", m.GetName().c_str());
        std::exit(5);
    }
}

void appSourceAndSink() {
    Pipeline p = must(ParseLaunch("appsrc name=source format=time "
                                  "caps=audio/x-raw,format=S16LE,rate=8000,channels=1,layout=interleaved ! "
                                  "tee name=t ! appsink name=sink sync=false"),
                      "app");
    Element source = p.GetByName("source"), sink = p.GetByName("sink"), tee = p.GetByName("t");
    Pad extra = tee.GetRequestPad(tee.GetPadTemplate("src_%u"), "");
    p.SetState(StatePlaying);
    const std::uint8_t bytes[160] = {};
    for (int i = 0; i < 3; ++i) (void)source.PushBuffer(bytes);
    (void)source.EndOfStream();
    while (sink.PullSample()) {
    }
    Caps caps = sink.GetStaticPad("sink").GetCurrentCaps();
    if (caps.GetStructure(0).GetInt("rate").value_or(0) != 8000) std::exit(6);
    Bus bus = p.GetBus();
    while (Message m = bus.Pop()) (void)m.ParseStateChanged();
}

void stoppedWhilePulling() {
    Pipeline p = must(ParseLaunch("appsrc name=source ! appsink name=sink"), "stop");
    Element sink = p.GetByName("sink");
    p.SetState(StatePlaying);
    std::thread puller([sink] { (void)sink.PullSample(); });
    std::this_thread::sleep_for(1ms);
    p.SetState(StateNull);
    puller.join();
}

// Dropped while data flows: queued samples, bus messages and streaming threads.
void droppedMidStream() {
    Pipeline p = must(ParseLaunch("audiotestsrc is-live=true samplesperbuffer=80 ! appsink name=sink sync=false"), "live");
    Element sink = p.GetByName("sink");
    p.SetState(StatePlaying);
    (void)sink.PullSample();
    (void)sink.PullSample();
}

}  // namespace

// The element the "leak" run leaves behind: alive for the tracer, yet still held from here,
// so the address sanitizer's leak check at exit does not count it.
GstElement* gKept = nullptr;

int main(int argc, char** argv) {
    if (argc < 3) return 1;
    X_gst_shim_init();
    const int count = std::atoi(argv[1]);
    const std::string mp3 = argv[2];
    for (int i = 0; i < count; ++i) {
        mp3Pipeline(mp3);
        dynamicPads(mp3);
        appSourceAndSink();
        stoppedWhilePulling();
        droppedMidStream();
        (void)ParseLaunch("fakesrc ! nosuchelement ! fakesink");
    }
    if (argc > 3 && std::string(argv[3]) == "leak") {
        gKept = GST_ELEMENT(gst_object_ref(must(ElementFactoryMake("identity", "kept"), "identity").Native()));
    }
    gst_deinit();
    std::puts("cycles done");
    return 0;
}
