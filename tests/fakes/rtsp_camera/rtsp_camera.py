#!/usr/bin/python3
"""A network camera on loopback for tests: an RTSP server (GStreamer) with basic authentication.

Start:  /usr/bin/python3 rtsp_camera.py --user USER --password PASSWORD [--path /cam]
                                        [--h264-file FILE.mp4 [--h264-path /h264]] [--address IP]
                                        [--no-auth] [--numbered [--h264] [--fps N]]
Ready:  one JSON line on stdout: {"port": <listening port>, "path": "/cam"}, plus "h264_path" when
        --h264-file is given
        It listens on 127.0.0.1 (or the --address), on a port the system picks.
Stream: a moving test pattern, JPEG over RTP (payload type 26), at the given path; every client
        must authenticate with the user and password (HTTP basic, so any password text works),
        unless --no-auth is given.
        With --h264-file, a second mount serves the H.264 video track of that MP4 file, as it is,
        once through (the stream ends with the file).
        With --numbered, the picture is 640x360 at 10 frames a second and carries, as 40x40 black
        and white blocks (16 a row, most significant bit first, white = 1), the instant the frame
        was made (rows 0-1: milliseconds of CLOCK_MONOTONIC modulo 2^32) and its number (row 2, 16
        bits), then the same 48 bits inverted (rows 3-5) and their CRC-16 (row 6, CRC-CCITT from
        0xFFFF); read_numbered_frame reads them back from a decoded grey picture of any size and
        refuses a picture whose check bits disagree.
        With --h264 too, the numbered picture is sent as H.264 (payload type 96) the way a network
        camera sends it: no B-frames, one key frame a second, parameter sets with every key frame.
        --fps sets its frame rate (10 unless given).
Stop:   SIGTERM, SIGINT, or closing its standard input.
"""
import argparse
import binascii
import os
import json
import signal
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

ROLE = "camera-user"
# rtpjpegpay takes only planar 4:2:0 input: the caps fix the layout before the encoder.
PIPELINE = (
    "( videotestsrc is-live=true pattern=ball "
    "! video/x-raw,format=I420,width=320,height=240,framerate=10/1 "
    "! jpegenc ! rtpjpegpay name=pay0 pt=26 )"
)


NUMBERED_W, NUMBERED_H, NUMBERED_FPS, BLOCK = 640, 360, 10, 40
# Blocks that carry something: 48 bits, their inverted copy, a CRC-16.
NUMBERED_BITS = 48 + 48 + 16


def numbered_pipeline(fps, h264):
    if h264:
        # A key frame every second; openh264 knows no B-frames and no look-ahead.
        encode = (
            "openh264enc gop-size=%d bitrate=2000000 rate-control=bitrate complexity=low "
            "! video/x-h264,profile=constrained-baseline ! h264parse "
            "! rtph264pay name=pay0 pt=96 config-interval=-1" % fps
        )
    else:
        encode = "jpegenc quality=90 ! rtpjpegpay name=pay0 pt=26"
    return (
        "( appsrc name=numbered is-live=true format=time do-timestamp=true "
        "caps=video/x-raw,format=GRAY8,width=%d,height=%d,framerate=%d/1 "
        "! videoconvert ! video/x-raw,format=I420 ! %s )" % (NUMBERED_W, NUMBERED_H, fps, encode)
    )


def numbered_bits(made_ms, number):
    """The blocks of one numbered picture, row by row: the instant (32 bits) and the number (16), the same
    48 bits inverted, then the CRC-16 of the six bytes. A decoder's broken or half-updated picture, or a
    block read wrong, fails the copy or the CRC, so that it is refused rather than read as an age."""
    data = (made_ms & 0xFFFFFFFF) << 16 | (number & 0xFFFF)
    crc = binascii.crc_hqx(data.to_bytes(6, "big"), 0xFFFF)
    word = (data << 64) | ((data ^ 0xFFFFFFFFFFFF) << 16) | crc
    return [(word >> (NUMBERED_BITS - 1 - i)) & 1 for i in range(NUMBERED_BITS)]


def numbered_frame(made_ms, number):
    """The GRAY8 bytes of one numbered picture."""
    bits = numbered_bits(made_ms, number)
    cols = NUMBERED_W // BLOCK
    rows = []
    for r in range(NUMBERED_H // BLOCK):
        line = bytearray()
        for c in range(cols):
            i = r * cols + c
            bit = bits[i] if i < len(bits) else 0
            line += (b"\xff" if bit else b"\x00") * BLOCK
        rows.append(bytes(line) * BLOCK)
    return b"".join(rows)


def read_numbered_frame(gray, width, height, stride):
    """(made_ms, number) read from the centres of the blocks of a decoded grey picture, or None when a
    block is neither black nor white or the check bits disagree (a misread)."""
    cols, rows = NUMBERED_W // BLOCK, NUMBERED_H // BLOCK
    word = 0
    for i in range(NUMBERED_BITS):
        r, c = divmod(i, cols)
        x = int((c + 0.5) * width / cols)
        y = int((r + 0.5) * height / rows)
        level = gray[y * stride + x]
        if 64 <= level < 192:
            return None
        word = (word << 1) | (1 if level >= 128 else 0)
    data, inverted, crc = word >> 64, (word >> 16) & 0xFFFFFFFFFFFF, word & 0xFFFF
    if data ^ inverted != 0xFFFFFFFFFFFF or binascii.crc_hqx(data.to_bytes(6, "big"), 0xFFFF) != crc:
        return None
    return data >> 16, data & 0xFFFF


KEPT = []


class NumberedSource:
    """Feeds every media of the numbered mount from one clock: frame n is made at start + n/fps."""

    def __init__(self, fps):
        self.fps = fps
        self.sources = []
        self.number = 0
        self.start = None

    def attach(self, _factory, media):
        src = media.get_element().get_by_name("numbered")
        self.sources.append(src)

    def tick(self):
        now = GLib.get_monotonic_time()
        if self.start is None:
            self.start = now
        made_ms = (time.monotonic_ns() // 1_000_000) & 0xFFFFFFFF
        data = numbered_frame(made_ms, self.number & 0xFFFF)
        for src in list(self.sources):
            if src.emit("push-buffer", Gst.Buffer.new_wrapped(data)) != Gst.FlowReturn.OK:
                self.sources.remove(src)
        self.number += 1
        # The next frame on the camera's own clock, not a drifting pause.
        due = self.start + self.number * 1_000_000 // self.fps
        GLib.timeout_add(max(0, (due - GLib.get_monotonic_time()) // 1000), self.tick)
        return GLib.SOURCE_REMOVE


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--path", default="/cam")
    parser.add_argument("--h264-file")
    parser.add_argument("--h264-path", default="/h264")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--no-auth", action="store_true", help="serve every client without credentials")
    parser.add_argument("--numbered", action="store_true", help="serve the numbered picture")
    parser.add_argument("--h264", action="store_true", help="send the numbered picture as H.264")
    parser.add_argument("--fps", type=int, default=NUMBERED_FPS, help="frame rate of the numbered picture")
    return parser.parse_args(argv)


def h264_file_pipeline(path):
    # qtdemux hands out the avc/au form that rtph264pay takes; the file's own key frames are kept.
    return '( filesrc location="%s" ! qtdemux ! rtph264pay name=pay0 pt=96 config-interval=-1 )' % path


def make_factory(launch, shared):
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(shared)
    permissions, _ = Gst.Structure.from_string(
        "%s, media.factory.access=(boolean)true, media.factory.construct=(boolean)true" % ROLE
    )
    factory.add_role_from_structure(permissions)
    return factory


def make_server(args):
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service("0")

    mounts = server.get_mount_points()
    if args.numbered:
        factory = make_factory(numbered_pipeline(args.fps, args.h264), True)
        numbered = NumberedSource(args.fps)
        factory.connect("media-configure", numbered.attach)
        GLib.idle_add(numbered.tick)
        KEPT.append(numbered)  # lives as long as the process
    else:
        factory = make_factory(PIPELINE, True)
    mounts.add_factory(args.path, factory)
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
