#!/usr/bin/python3
"""A browser stand-in on webrtcbin for the WebRTC service's tests.

It sends a tone as Opus under the payload type given, writes its offer (Base64) to
DIR/offer.b64, waits for DIR/answer.b64, and logs every RTP packet it sends and receives,
as "ssrc pt seq timestamp payload-hex" lines, to DIR/sent.txt and DIR/received.txt. With --tamper the offer's
fingerprint names another certificate than the one the peer shows in DTLS. SIGUSR1
silences the tone (the packets go on). With --viewer it sends nothing: it offers to
receive A-law and H.264 under Chromium's payload numbers, and writes a line to
DIR/decoded.txt for each video frame it decodes.
"""
import argparse
import base64
import ctypes
import os
import signal
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

args = argparse.ArgumentParser()
args.add_argument("--dir", required=True)
args.add_argument("--pt", type=int, default=111)
args.add_argument("--tamper", action="store_true")
args.add_argument("--volume", type=float, default=0.8)
args.add_argument("--viewer", action="store_true")
opts = args.parse_args()

Gst.init(None)
VIEWER_AUDIO = "application/x-rtp,media=audio,encoding-name=PCMA,clock-rate=8000,payload=8"
VIEWER_VIDEO = ";".join(
    f"application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload={pt},"
    f"packetization-mode=(string){mode},profile-level-id=(string){profile},level-asymmetry-allowed=(string)1"
    for pt, mode, profile in [(102, 1, "42001f"), (104, 0, "42001f"), (108, 1, "42e01f"), (114, 0, "42e01f"),
                              (116, 1, "4d001f"), (39, 0, "4d001f"), (41, 1, "f4001f"), (43, 0, "f4001f")]
)

def viewer_pipeline():
    p = Gst.Pipeline.new("viewer")
    bin = Gst.ElementFactory.make("webrtcbin", "webrtc")
    bin.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
    p.add(bin)
    return p


pipeline = viewer_pipeline() if opts.viewer else Gst.parse_launch(
    f"audiotestsrc name=tone is-live=true wave=sine freq=440 volume={opts.volume} ! audioconvert ! audioresample ! "
    f"opusenc frame-size=20 ! rtpopuspay name=pay pt={opts.pt} ! "
    f"application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload={opts.pt} ! "
    "webrtcbin name=webrtc bundle-policy=max-bundle"
)
webrtc = pipeline.get_by_name("webrtc")

# PyGObject takes over webrtcbin's own reference to its ICE agent on the first read of
# the property; one more reference keeps the agent alive.
gobject = ctypes.CDLL("libgobject-2.0.so.0")
gobject.g_object_ref.argtypes = [ctypes.c_void_p]
ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p
ctypes.pythonapi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
ice = webrtc.get_property("ice-agent")
gobject.g_object_ref(ctypes.pythonapi.PyCapsule_GetPointer(ice.__gpointer__, None))
ice.set_property("ice-tcp", False)
ice.get_property("agent").set_property("upnp", False)
ice.emit("add-local-ip-address", "127.0.0.1")

sent = open(os.path.join(opts.dir, "sent.txt"), "w", buffering=1)


def on_packet(pad, info):
    return log_packet(sent, info)


def log_packet(log, info):
    buf = info.get_buffer()
    ok, data = buf.map(Gst.MapFlags.READ)
    if ok:
        raw = bytes(data.data)
        buf.unmap(data)
        cc = raw[0] & 0x0F
        head = 12 + 4 * cc
        if raw[0] & 0x10:
            head += 4 + 4 * int.from_bytes(raw[head + 2:head + 4], "big")
        seq = int.from_bytes(raw[2:4], "big")
        ts = int.from_bytes(raw[4:8], "big")
        ssrc = int.from_bytes(raw[8:12], "big")
        log.write(f"{ssrc} {raw[1] & 0x7F} {seq} {ts} {raw[head:].hex()}\n")
    return Gst.PadProbeReturn.OK


if opts.viewer:
    for caps in (VIEWER_AUDIO, VIEWER_VIDEO):
        webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, Gst.Caps.from_string(caps))
else:
    pipeline.get_by_name("pay").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_packet)
decoded = open(os.path.join(opts.dir, "decoded.txt"), "w", buffering=1)


def on_decoded(pad, info):
    decoded.write(f"{info.get_buffer().pts}\n")
    return Gst.PadProbeReturn.OK


def decode_video(pad):
    bin = Gst.parse_bin_from_description("rtph264depay ! avdec_h264 name=dec ! fakesink", True)
    pipeline.add(bin)
    bin.sync_state_with_parent()
    pad.link(bin.get_static_pad("sink"))
    bin.get_by_name("dec").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_decoded)

received = open(os.path.join(opts.dir, "received.txt"), "w", buffering=1)


def on_received(pad, info):
    return log_packet(received, info)


def on_track(element, pad):
    if pad.get_direction() != Gst.PadDirection.SRC:
        return
    pad.add_probe(Gst.PadProbeType.BUFFER, on_received)
    caps = pad.get_current_caps() or pad.query_caps(None)
    if opts.viewer and caps.get_structure(0).get_value("media") == "video":
        decode_video(pad)
        return
    sink = Gst.ElementFactory.make("fakesink")
    pipeline.add(sink)
    sink.sync_state_with_parent()
    pad.link(sink.get_static_pad("sink"))


webrtc.connect("pad-added", on_track)


def write_atomic(name, text):
    path = os.path.join(opts.dir, name)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def tampered(sdp):
    out = []
    for line in sdp.split("\r\n"):
        if line.startswith("a=fingerprint:"):
            head, digest = line.rsplit(" ", 1)
            digest = ("0" if digest[0] != "0" else "1") + digest[1:]
            line = head + " " + digest
        out.append(line)
    return "\r\n".join(out)


def when_gathered(then):
    def poll():
        if webrtc.get_property("ice-gathering-state") != GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            return True
        then(webrtc.get_property("local-description").sdp.as_text())
        return False

    GLib.timeout_add(5, poll)


def publish_offer(sdp):
    if opts.tamper:
        sdp = tampered(sdp)
    write_atomic("offer.b64", base64.b64encode(sdp.encode()).decode())
    GLib.timeout_add(10, take_answer)


def take_answer():
    path = os.path.join(opts.dir, "answer.b64")
    if not os.path.exists(path):
        return True
    text = base64.b64decode(open(path).read()).decode()
    ok, sdp = GstSdp.SDPMessage.new_from_text(text)
    answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, sdp)
    webrtc.emit("set-remote-description", answer, None)
    return False


def on_offer(promise, _):
    reply = promise.get_reply()  # owns the offer: it must outlive the call below
    offer = reply.get_value("offer")
    webrtc.emit("set-local-description", offer, None)
    when_gathered(publish_offer)


def start():
    webrtc.emit("create-offer", None, Gst.Promise.new_with_change_func(on_offer, None))
    return False


def silence():
    pipeline.get_by_name("tone").set_property("volume", 0.0)
    return True


GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, silence)
pipeline.set_state(Gst.State.PLAYING)
GLib.idle_add(start)
try:
    GLib.MainLoop().run()
except KeyboardInterrupt:
    pass
pipeline.set_state(Gst.State.NULL)
sys.exit(0)
