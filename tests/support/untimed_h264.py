#!/usr/bin/python3
"""Writes an MP4 of H.264 as many network cameras send it: no frame rate anywhere in the stream.

Usage:  /usr/bin/python3 untimed_h264.py OUT.mp4 FRAMES
Writes: FRAMES frames of a moving test pattern, 320x240 at 10 frames a second, encoded by openh264
        (whose sequence parameters carry no timing information, unlike libx264's), one key frame a
        second, no B-frames. Exits 0 once the file is complete, 1 with a message otherwise.
"""
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def main(argv):
    if len(argv) != 2 or not argv[1].isdigit():
        sys.stderr.write(__doc__)
        return 1
    Gst.init(None)
    pipeline = Gst.parse_launch(
        "videotestsrc num-buffers=%d pattern=ball "
        "! video/x-raw,format=I420,width=320,height=240,framerate=10/1 "
        "! openh264enc gop-size=10 bitrate=500000 rate-control=bitrate complexity=low "
        "! video/x-h264,profile=constrained-baseline ! h264parse ! mp4mux ! filesink name=out" % int(argv[1])
    )
    pipeline.get_by_name("out").set_property("location", argv[0])
    pipeline.set_state(Gst.State.PLAYING)
    message = pipeline.get_bus().timed_pop_filtered(60 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    if message is None or message.type != Gst.MessageType.EOS:
        detail = message.parse_error()[0].message if message is not None else "no end within 60 s"
        sys.stderr.write("untimed_h264: %s\n" % detail)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
