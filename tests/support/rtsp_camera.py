#!/usr/bin/python3
"""An RTSP camera for tests on gst-rtsp-server, listening on 127.0.0.1.

It serves /cam: H.264 at 25 frames a second (one slice a frame), with A-law audio
unless --video-only, the audio as the first stream with --audio-first. --login USER:PASS
asks for basic authentication; --delay S holds each DESCRIBE answer back S seconds. The
bound port is written to --port-file once the server listens.
"""
import argparse
import os
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

args = argparse.ArgumentParser()
args.add_argument("--port-file", required=True)
args.add_argument("--video-only", action="store_true")
args.add_argument("--audio-first", action="store_true")
args.add_argument("--login")
args.add_argument("--delay", type=float, default=0)
opts = args.parse_args()

Gst.init(None)

video = (
    "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1 ! "
    "x264enc tune=zerolatency speed-preset=ultrafast threads=1 key-int-max=25 ! "
    "video/x-h264,profile=constrained-baseline ! rtph264pay name=pay{} pt=96 config-interval=0"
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


def on_client(_server, client):
    if opts.delay > 0:
        client.connect("pre-describe-request", lambda *_: (time.sleep(opts.delay), 200)[1])


server.connect("client-connected", on_client)
server.attach(None)
tmp = opts.port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.get_bound_port()))
os.rename(tmp, opts.port_file)
GLib.MainLoop().run()
