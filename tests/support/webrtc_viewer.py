#!/usr/bin/python3
"""A WebRTC viewer for the tests: GStreamer's webrtcbin receiving one H.264 track and decoding it
with avdec_h264.

Lines on standard output (flushed one by one):
  offer <sdp as a JSON string>      the offer, after ICE gathering has finished
  candidate <candidate line>        each local candidate
  ice <state>                       each ICE connection state change (new, checking, connected, ...)
  frame <width>x<height> <count>    each decoded frame
  glass <number> <ms>               with --numbered: each decoded picture of the numbered test
                                    camera, its number and how long ago it was made (its age)
  misread <count>                   with --numbered: a decoded picture whose blocks failed their
                                    check bits (no age is read from it), the frame count as above
  error <text>                      a failure; the viewer then exits with status 1
Standard input: one line "answer <sdp as a JSON string>". The viewer ends when its input closes.

With --rtsp URL the same viewer decodes the camera straight from RTSP instead (no WebRTC), which
gives the floor of a glass-to-glass measurement; its lines are "frame", "glass" and "misread" only.
"""
import argparse
import importlib.util
import json
import os
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402


def say(*parts):
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()


def numbered_reader():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "rtsp_camera", "rtsp_camera.py")
    spec = importlib.util.spec_from_file_location("rtsp_camera", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.read_numbered_frame


# Decoded pictures end in this sink; grey with --numbered, so the blocks can be read.
def sink_description(numbered):
    grey = " ! video/x-raw,format=GRAY8" if numbered else ""
    return "videoconvert%s ! appsink name=sink emit-signals=true sync=false max-buffers=2 drop=false" % grey


def make_sample_handler(numbered):
    read = numbered_reader() if numbered else None
    frames = [0]

    def on_sample(sink):
        sample = sink.emit("pull-sample")
        now_ms = (time.monotonic_ns() // 1_000_000) & 0xFFFFFFFF
        s = sample.get_caps().get_structure(0)
        width, height = s.get_value("width"), s.get_value("height")
        frames[0] += 1
        say("frame", "%dx%d" % (width, height), frames[0])
        if read:
            buffer = sample.get_buffer()
            ok, info = buffer.map(Gst.MapFlags.READ)
            if ok:
                try:
                    stride = len(info.data) // height
                    read_back = read(info.data, width, height, stride)
                finally:
                    buffer.unmap(info)
                if read_back is None:
                    say("misread", frames[0])
                else:
                    made_ms, number = read_back
                    say("glass", number, (now_ms - made_ms) & 0xFFFFFFFF)
        return Gst.FlowReturn.OK

    return on_sample


def run_rtsp(url, numbered):
    Gst.init(None)
    loop = GLib.MainLoop()
    # No jitter buffer wait (latency=0): the floor is what the camera and the decoder cost.
    pipe = Gst.parse_launch(
        "rtspsrc location=%s latency=0 protocols=tcp ! decodebin ! %s" % (url, sink_description(numbered))
    )
    pipe.get_by_name("sink").connect("new-sample", make_sample_handler(numbered))

    def on_message(_, message):
        if message.type == Gst.MessageType.ERROR:
            err, _debug = message.parse_error()
            say("error", err.message)
            loop.quit()

    bus = pipe.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)

    def read_input():
        for _line in sys.stdin:
            pass
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_input, daemon=True).start()
    pipe.set_state(Gst.State.PLAYING)
    loop.run()
    pipe.set_state(Gst.State.NULL)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--numbered", action="store_true", help="read the numbered test camera's blocks")
    parser.add_argument("--rtsp", help="decode this RTSP address straight, without WebRTC")
    args = parser.parse_args(argv)
    if args.rtsp:
        return run_rtsp(args.rtsp, args.numbered)
    Gst.init(None)
    loop = GLib.MainLoop()
    pipe = Gst.Pipeline.new("viewer")
    webrtc = Gst.ElementFactory.make("webrtcbin", "webrtc")
    if webrtc is None:
        say("error", "webrtcbin is not installed")
        return 1
    webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
    if args.numbered:
        # A measuring viewer shows each frame as it is decoded: no jitter buffer wait of its own.
        webrtc.set_property("latency", 0)
    pipe.add(webrtc)
    caps = Gst.caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)640028"
    )
    webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY, caps)
    offered = [False]
    on_sample = make_sample_handler(args.numbered)

    def on_pad(_, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        chain = Gst.parse_bin_from_description(
            "rtph264depay ! h264parse ! avdec_h264 ! " + sink_description(args.numbered), True
        )
        pipe.add(chain)
        chain.get_by_name("sink").connect("new-sample", on_sample)
        chain.sync_state_with_parent()
        pad.link(chain.get_static_pad("sink"))

    def send_offer():
        if offered[0]:
            return
        offered[0] = True
        say("offer", json.dumps(webrtc.get_property("local-description").sdp.as_text()))

    def on_gathering(*_):
        if webrtc.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            GLib.idle_add(send_offer)

    def on_offer(promise):
        reply = promise.get_reply()
        if reply is None or not reply.has_field("offer"):
            say("error", "no offer: %s" % (reply.to_string() if reply else "none"))
            return
        offer = reply.get_value("offer")
        webrtc.emit("set-local-description", offer, None)

    def on_negotiation(_):
        webrtc.emit("create-offer", None, Gst.Promise.new_with_change_func(on_offer))

    def on_ice_state(*_):
        state = webrtc.get_property("ice-connection-state")
        say("ice", state.value_nick)

    webrtc.connect("on-negotiation-needed", on_negotiation)
    webrtc.connect("on-ice-candidate", lambda _, __, c: say("candidate", c))
    webrtc.connect("notify::ice-gathering-state", on_gathering)
    webrtc.connect("notify::ice-connection-state", on_ice_state)
    webrtc.connect("pad-added", on_pad)

    def on_message(_, message):
        if message.type == Gst.MessageType.ERROR:
            err, _debug = message.parse_error()
            say("error", err.message)
            loop.quit()

    bus = pipe.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)

    def set_answer(text):
        _, msg = GstSdp.SDPMessage.new_from_text(text)
        answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, msg)
        webrtc.emit("set-remote-description", answer, None)
        return False

    def read_input():
        for line in sys.stdin:
            if line.startswith("answer "):
                GLib.idle_add(set_answer, json.loads(line[len("answer ") :]))
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_input, daemon=True).start()
    pipe.set_state(Gst.State.PLAYING)
    loop.run()
    pipe.set_state(Gst.State.NULL)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
