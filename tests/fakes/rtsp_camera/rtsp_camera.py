#!/usr/bin/python3
"""A network camera on loopback for tests: an RTSP server (GStreamer) with basic authentication.

Start:  /usr/bin/python3 rtsp_camera.py --user USER --password PASSWORD [--path /cam]
                                        [--h264-file FILE.mp4 [--h264-path /h264]] [--address IP]
                                        [--no-auth]
Ready:  one JSON line on stdout: {"port": <listening port>, "path": "/cam"}, plus "h264_path" when
        --h264-file is given
        It listens on 127.0.0.1 (or the --address), on a port the system picks.
Stream: a moving test pattern, JPEG over RTP (payload type 26), at the given path; every client
        must authenticate with the user and password (HTTP basic, so any password text works),
        unless --no-auth is given.
        With --h264-file, a second mount serves the H.264 video track of that MP4 file, as it is,
        once through (the stream ends with the file).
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
    parser.add_argument("--h264-file")
    parser.add_argument("--h264-path", default="/h264")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--no-auth", action="store_true", help="serve every client without credentials")
    return parser.parse_args(argv)


def h264_file_pipeline(path):
    # qtdemux hands out the avc/au form that rtph264pay takes; the file's own key frames are kept.
    return '( filesrc location="%s" ! qtdemux ! rtph264pay name=pay0 pt=96 config-interval=-1 )' % path


def make_factory(launch, shared):
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(shared)
    permissions, _ = Gst.Structure.from_string(
        "%s, media.factory.access=(boolean)true, media.factory.construct=(boolean)true" % ROLE)
    factory.add_role_from_structure(permissions)
    return factory


def make_server(args):
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service("0")

    mounts = server.get_mount_points()
    mounts.add_factory(args.path, make_factory(PIPELINE, True))
    if args.h264_file:
        # Not shared: every client gets the file from its start.
        mounts.add_factory(args.h264_path, make_factory(h264_file_pipeline(args.h264_file), False))

    if args.no_auth:
        return server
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
        sys.stderr.write("rtsp_camera: cannot listen on %s\n" % args.address)
        return 1

    def stop(*_):
        loop.quit()
        return GLib.SOURCE_REMOVE

    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, stop)
    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_stdin, loop)

    ready = {"port": server.get_bound_port(), "path": args.path}
    if args.h264_file:
        ready["h264_path"] = args.h264_path
    sys.stdout.write(json.dumps(ready) + "\n")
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
