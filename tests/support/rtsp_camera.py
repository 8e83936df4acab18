#!/usr/bin/python3
"""An RTSP camera for tests on gst-rtsp-server, listening on 127.0.0.1.

It serves /cam: H.264 at 25 frames a second (one slice a frame), with A-law audio
unless --video-only, the audio as the first stream with --audio-first. --login USER:PASS
asks for basic authentication; --delay S holds each DESCRIBE answer back S seconds. The
bound port is written to --port-file once the server listens. With --sdp-only the SPS and
PPS travel in the SDP's sprop-parameter-sets alone, never in the RTP stream. --stats FILE
keeps "clients sessions in-band-parameter-sets describes" there, counted since the start;
a DESCRIBE counts as it arrives, before any delay.
"""
import argparse
import os
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

args = argparse.ArgumentParser()
args.add_argument("--port-file", required=True)
args.add_argument("--video-only", action="store_true")
args.add_argument("--audio-first", action="store_true")
args.add_argument("--login")
args.add_argument("--delay", type=float, default=0)
args.add_argument("--sdp-only", action="store_true")
args.add_argument("--stats")
opts = args.parse_args()

Gst.init(None)

video = (
    "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 ! "
    "x264enc tune=zerolatency speed-preset=ultrafast threads=1 key-int-max=25{} ! "
    "video/x-h264,profile=constrained-baseline{} ! rtph264pay name=pay{{}} pt=96 config-interval=0"
).format(
    # Without repeated headers the parameter sets live only in the AVC caps, from which
    # the payloader writes sprop-parameter-sets.
    *((" option-string=repeat-headers=0", ",stream-format=avc") if opts.sdp_only else ("", ""))
)
audio = (
    "audiotestsrc is-live=true wave=sine freq=440 samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1 ! "
    "alawenc ! rtppcmapay name=pay{} pt=8"
)
if opts.video_only:
    launch = video.format(0)
elif opts.audio_first:
    launch = audio.format(0) + " " + video.format(1)
else:
    launch = video.format(0) + " " + audio.format(1)

server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service("0")
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch("( " + launch + " )")
factory.set_shared(True)
server.get_mount_points().add_factory("/cam", factory)

if opts.login:
    user, password = opts.login.split(":", 1)
    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string("media.factory.role", "viewer")
    auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
    server.set_auth(auth)
    permissions = GstRtspServer.RTSPPermissions()
    permissions.add_role_from_structure(
        Gst.Structure.new_from_string("viewer,media.factory.access=true,media.factory.construct=true")
    )
    factory.set_permissions(permissions)


counts = {"clients": 0, "sessions": 0, "in-band": 0, "describes": 0}


def write_stats():
    if opts.stats:
        with open(opts.stats + ".tmp", "w") as f:
            f.write(f"{counts['clients']} {counts['sessions']} {counts['in-band']} {counts['describes']}\n")
        os.rename(opts.stats + ".tmp", opts.stats)


def count(what):
    counts[what] += 1
    write_stats()


SPS, PPS, STAP_A = 7, 8, 24


def carries_parameter_sets(payload):
    kind = payload[0] & 0x1F
    if kind == STAP_A:
        at = 1
        while at + 2 < len(payload):
            size = int.from_bytes(payload[at:at + 2], "big")
            if payload[at + 2] & 0x1F in (SPS, PPS):
                return True
            at += 2 + size
        return False
    return kind in (SPS, PPS)


def check_packet(buf):
    ok, data = buf.map(Gst.MapFlags.READ)
    if ok:
        raw = bytes(data.data)
        buf.unmap(data)
        head = 12 + 4 * (raw[0] & 0x0F)
        if len(raw) > head and carries_parameter_sets(raw[head:]):
            count("in-band")


def on_video_packet(_pad, info):
    if info.type & Gst.PadProbeType.BUFFER_LIST:
        packets = info.get_buffer_list()
        for i in range(packets.length()):
            check_packet(packets.get(i))
    else:
        check_packet(info.get_buffer())
    return Gst.PadProbeReturn.OK


def on_media(_factory, media):
    for name in ("pay0", "pay1"):
        pay = media.get_element().get_by_name(name)
        if pay and pay.get_factory().get_name() == "rtph264pay":
            pay.get_static_pad("src").add_probe(
                Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, on_video_packet
            )


factory.connect("media-configure", on_media)


def on_describe(*_):
    count("describes")
    time.sleep(opts.delay)
    return GstRtsp.RTSPStatusCode.OK


def on_client(_server, client):
    count("clients")
    client.connect("new-session", lambda *_: count("sessions"))
    client.connect("pre-describe-request", on_describe)


server.connect("client-connected", on_client)
server.attach(None)
write_stats()
tmp = opts.port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.get_bound_port()))
os.rename(tmp, opts.port_file)
GLib.MainLoop().run()
