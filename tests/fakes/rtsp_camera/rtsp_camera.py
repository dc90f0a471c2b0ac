#!/usr/bin/python3
"""A network camera on loopback for tests: an RTSP server (GStreamer) with basic authentication.

Start:  /usr/bin/python3 rtsp_camera.py --user USER --password PASSWORD [--path /cam]
Ready:  one JSON line on stdout: {"port": <listening port>, "path": "/cam"}
        It listens on 127.0.0.1, on a port the system picks.
Stream: a moving test pattern, JPEG over RTP (payload type 26), at the given path; every client
        must authenticate with the user and password (HTTP basic, so any password text works).
Stop:   SIGTERM, SIGINT, or closing its standard input.
"""
import argparse
import os
import json
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

ROLE = "camera-user"
# rtpjpegpay takes only planar 4:2:0 input: the caps fix the layout before the encoder.
PIPELINE = ("( videotestsrc is-live=true pattern=ball "
            "! video/x-raw,format=I420,width=320,height=240,framerate=10/1 "
            "! jpegenc ! rtpjpegpay name=pay0 pt=26 )")


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--path", default="/cam")
    return parser.parse_args(argv)


def make_server(args):
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(PIPELINE)
    factory.set_shared(True)
    permissions, _ = Gst.Structure.from_string(
        "%s, media.factory.access=(boolean)true, media.factory.construct=(boolean)true" % ROLE)
    factory.add_role_from_structure(permissions)
    server.get_mount_points().add_factory(args.path, factory)

    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, ROLE)
    auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
    server.set_auth(auth)
    return server


def main(argv):
    args = parse_args(argv)
    Gst.init(None)
    loop = GLib.MainLoop()
    server = make_server(args)
    if server.attach(None) == 0:
        sys.stderr.write("rtsp_camera: cannot listen on 127.0.0.1\n")
        return 1

    def stop(*_):
        loop.quit()
        return GLib.SOURCE_REMOVE

    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, stop)
    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_stdin, loop)

    sys.stdout.write(json.dumps({"port": server.get_bound_port(), "path": args.path}) + "\n")
    sys.stdout.flush()
    loop.run()
    return 0


def on_stdin(fd, condition, loop):
    # Input is read and dropped; the end of it (or a broken pipe) ends the camera.
    if condition & GLib.IO_IN:
        try:
            if os.read(fd, 4096):
                return GLib.SOURCE_CONTINUE
        except OSError:
            pass
    loop.quit()
    return GLib.SOURCE_REMOVE


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
