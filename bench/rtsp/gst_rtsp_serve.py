#!/usr/bin/python3
"""gst-rtsp-server serving one H.264/AAC MP4 file (whatever its name) at
rtsp://127.0.0.1:PORT/clip, for the benchmark's reference figures.

   gst_rtsp_serve.py PORT FILE
Prints "listening" once the server is attached; runs until killed (its
streaming threads outlive a SIGTERM, so the benchmark ends it with SIGKILL)."""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

Gst.init(None)
port, path = sys.argv[1], sys.argv[2]
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(port)
factory = GstRtspServer.RTSPMediaFactory()
location = path.replace("\\", "\\\\").replace('"', '\\"')
factory.set_launch(
    f'( filesrc location="{location}" ! qtdemux name=d '
    "d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 "
    "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )")
factory.set_shared(False)
server.get_mount_points().add_factory("/clip", factory)
if server.attach(None) == 0:
    sys.exit("cannot listen on port " + port)
loop = GLib.MainLoop()
print("listening", flush=True)
loop.run()
