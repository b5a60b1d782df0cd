#!/usr/bin/python3
"""Counts the picture events of a video file, as a GStreamer application does.

    count_picture_events.py FILE

Plays FILE through `filesrc ! decodebin ! videoconvert ! pictureevents !
fakesink`, takes every "picture-event" element message off the bus, and
prints the number of frames, the number of picture events and the rate at
which the frames went through:

    frames: 30, picture events: 30, 30 frames in 0.051 s (588.2 frames/s)

Exits 1 when the pipeline fails (its error is printed) and 2 for a wrong
command line. Needs python3-gi and the plugin (GST_PLUGIN_PATH, or installed
in the system's GStreamer plugin folder), with the picture events module
registered (picture-events register).

The element posts one message for every frame and the bus keeps each until
it is read: an application that does not read the bus sets events=false on
the element (or drops the messages with a bus sync handler), or its memory
grows with every frame.
"""
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def count(path):
    Gst.init(None)
    pipeline = Gst.parse_launch(
        "filesrc name=source ! decodebin ! videoconvert ! pictureevents name=events ! "
        "fakesink name=sink signal-handoffs=true")
    pipeline.get_by_name("source").set_property("location", path)
    frames = 0

    def on_handoff(sink, buffer, pad):
        nonlocal frames
        frames += 1

    pipeline.get_by_name("sink").connect("handoff", on_handoff)
    bus = pipeline.get_bus()
    events = 0
    started = time.monotonic()
    pipeline.set_state(Gst.State.PLAYING)
    failed = None
    while True:
        message = bus.timed_pop_filtered(
            Gst.CLOCK_TIME_NONE, Gst.MessageType.ELEMENT | Gst.MessageType.EOS | Gst.MessageType.ERROR)
        if message.type == Gst.MessageType.ELEMENT:
            structure = message.get_structure()
            if structure is not None and structure.get_name() == "picture-event":
                events += 1
        elif message.type == Gst.MessageType.ERROR:
            error, debug = message.parse_error()
            failed = "%s (%s)" % (error.message, debug)
            break
        else:
            break
    elapsed = time.monotonic() - started
    pipeline.set_state(Gst.State.NULL)
    if failed is not None:
        print("count_picture_events: %s: %s" % (path, failed), file=sys.stderr)
        return 1
    rate = frames / elapsed if elapsed > 0 else 0.0
    print("frames: %d, picture events: %d, %d frames in %.3f s (%.1f frames/s)" %
          (frames, events, frames, elapsed, rate))
    return 0


def main(argv):
    if len(argv) != 2:
        print("usage: count_picture_events.py FILE", file=sys.stderr)
        return 2
    return count(argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
