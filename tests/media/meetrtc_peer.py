"""The independent WebRTC peer of the media thread's interop test, on loopback.

Usage: meetrtc_peer.py AUDIO_FRAMES VIDEO_FRAMES
Reads an offer (SDP text ending with a line "END") on stdin and writes its
answer the same way. It sends a 440 Hz tone and 320x240 pictures whose top
row carries the picture's number in 16 black or white blocks (a key frame
only at the start and when asked for one). Once it has decoded the given
numbers of audio and video frames it prints "RESULT {json}": per kind the
frames, their sizes, for video how often each step between picture times
came, for audio the measured pitch, and "WAITING"; on a line "GO" it offers anew with one more video line it only sends
on ("REOFFER", the offer, "END") and reads the answer. A line
"KEYFRAME_REQUEST video" is printed for each key-frame request it gets. It
ends when its standard input closes.
"""
import asyncio
import fractions
import json
import math
import os
import sys
import time

import aioice.ice
import av
import numpy
from aiortc import RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc import rtcrtpsender
from aiortc.codecs import h264
from aiortc.mediastreams import MediaStreamTrack

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

_send_keyframe = rtcrtpsender.RTCRtpSender._send_keyframe


def _report_keyframe_request(sender):
    print("KEYFRAME_REQUEST " + sender.kind, flush=True)
    _send_keyframe(sender)


rtcrtpsender.RTCRtpSender._send_keyframe = _report_keyframe_request


def _encoder_context(codec_name, width, height, bitrate):
    # A key frame only when one is asked for, so the test sees whether our
    # request brought it.
    codec = av.CodecContext.create(codec_name, "w")
    codec.width = width
    codec.height = height
    codec.bit_rate = bitrate
    codec.pix_fmt = "yuv420p"
    codec.framerate = fractions.Fraction(30, 1)
    codec.time_base = fractions.Fraction(1, 30)
    codec.gop_size = 1000000
    codec.options = {
        "profile": "baseline",
        "level": "31",
        "tune": "zerolatency",
        "x264-params": "keyint=1000000:min-keyint=1000000:scenecut=0",
        "forced-idr": "1",
    }
    codec.open()
    return codec, False




def _encode_frame(self, frame, force_keyframe):
    # As the library's own, but a key frame is made when one was asked for.
    if self.codec is None or frame.width != self.codec.width or frame.height != self.codec.height:
        self.codec, _ = _encoder_context("libx264", frame.width, frame.height, self.target_bitrate)
    frame.pict_type = av.video.frame.PictureType.I if force_keyframe else av.video.frame.PictureType.NONE
    data = b"".join(bytes(p) for p in self.codec.encode(frame))
    if data:
        yield from self._split_bitstream(data)


h264.H264Encoder._encode_frame = _encode_frame

LIMIT_SECONDS = 90
RATE = 48000


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self):
        super().__init__()
        self.sent = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.time()
        wait = self.start + self.sent / RATE - time.time()
        if wait > 0:
            await asyncio.sleep(wait)
        t = (numpy.arange(960) + self.sent) / RATE
        samples = (8000 * numpy.sin(2 * math.pi * 440 * t)).astype(numpy.int16)
        frame = av.AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.pts = self.sent
        frame.time_base = fractions.Fraction(1, RATE)
        self.sent += 960
        return frame


class Numbered(MediaStreamTrack):
    """320x240 pictures at 30 per second, numbered in the top row."""

    kind = "video"

    def __init__(self):
        super().__init__()
        self.count = 0
        self.start = None
        ramp = numpy.arange(320, dtype=numpy.uint16)
        self.ramp = numpy.tile(ramp, (240, 1))

    async def recv(self):
        if self.start is None:
            self.start = time.time()
        wait = self.start + self.count / 30 - time.time()
        if wait > 0:
            await asyncio.sleep(wait)
        n = self.count
        img = numpy.empty((240, 320, 3), numpy.uint8)
        moving = ((self.ramp + 4 * n) % 256).astype(numpy.uint8)
        img[:, :, 0] = moving
        img[:, :, 1] = 128
        img[:, :, 2] = 255 - moving
        for bit in range(16):
            img[0:20, bit * 20 : bit * 20 + 20, :] = 255 if (n >> bit) & 1 else 0
        frame = av.VideoFrame.from_ndarray(img, format="rgb24")
        frame.pts = n * 3000
        frame.time_base = fractions.Fraction(1, 90000)
        self.count += 1
        return frame


def read_sdp():
    lines = []
    for line in sys.stdin:
        line = line.rstrip("\r\n")
        if line == "END":
            break
        lines.append(line)
    return "\r\n".join(lines) + "\r\n"


def write_sdp(text):
    sys.stdout.write(text.replace("\r\n", "\n"))
    sys.stdout.write("END\n")
    sys.stdout.flush()


def prefer_h264(transceiver):
    caps = RTCRtpSender.getCapabilities("video").codecs
    transceiver.setCodecPreferences([c for c in caps if c.mimeType in ("video/H264", "video/rtx")])


def pitch(samples):
    """Frequency of a tone from its periods (one channel): the time between
    rising zero crossings. A gap in the stream or a repaired loss gives a few
    odd periods, which the median leaves out."""
    s = numpy.asarray(samples, dtype=numpy.float64)
    if len(s) < 3:
        return 0.0
    s = s - s.mean()
    peak = numpy.abs(s).max()
    if peak < 32:
        return 0.0
    # Rising crossings, each counted only after the wave went well below
    # zero since the one before, so that noise at zero adds none.
    rising = numpy.nonzero((s[:-1] < 0) & (s[1:] >= 0))[0]
    below = numpy.cumsum(s < -0.2 * peak)
    counted = rising[numpy.diff(below[rising], prepend=0) > 0]
    crossings = counted + -s[counted] / (s[counted + 1] - s[counted])
    periods = numpy.diff(crossings)
    if len(periods) < 3:
        return 0.0
    median = numpy.median(periods)
    regular = periods[numpy.abs(periods - median) < 0.02 * median]
    return RATE / regular.mean()


async def consume(track, stats, changed):
    entry = stats.setdefault(track.kind, {"frames": 0, "sizes": [], "steps": {}})
    last_pts = None
    recent = []
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        entry["frames"] += 1
        if track.kind == "video":
            size = [frame.width, frame.height]
            if last_pts is not None:
                step = str(frame.pts - last_pts)
                entry["steps"][step] = entry["steps"].get(step, 0) + 1
            last_pts = frame.pts
        else:
            size = [frame.samples, frame.sample_rate]
            data = frame.to_ndarray()
            channels = len(frame.layout.channels)
            recent.extend(data.reshape(-1)[::channels].tolist())
            recent = recent[-RATE:]
            entry["pitch"] = pitch(recent)
        if size not in entry["sizes"]:
            entry["sizes"].append(size)
        changed.set()


async def main(audio_target, video_target):
    pc = RTCPeerConnection()
    stats = {}
    changed = asyncio.Event()
    tasks = []

    @pc.on("track")
    def on_track(track):
        tasks.append(asyncio.ensure_future(consume(track, stats, changed)))

    # The offer has audio, camera and screen lines: we send on the first
    # two. Tracks and codec preferences come before the offer is read, so
    # that the answer keeps them.
    pc.addTrack(Tone())
    pc.addTrack(Numbered())
    for t in pc.getTransceivers():
        if t.kind == "video":
            prefer_h264(t)
    await pc.setRemoteDescription(RTCSessionDescription(read_sdp(), "offer"))
    # This peer tells the video lines it receives on apart by payload type
    # alone when retransmissions come: it takes nothing on the screen line.
    pc.getTransceivers()[2].direction = "inactive"
    for t in pc.getTransceivers():
        if t.kind == "video":
            prefer_h264(t)
    await pc.setLocalDescription(await pc.createAnswer())
    write_sdp(pc.localDescription.sdp)

    def done():
        return (
            stats.get("audio", {}).get("frames", 0) >= audio_target
            and stats.get("video", {}).get("frames", 0) >= video_target
        )

    while not done():
        changed.clear()
        try:
            await asyncio.wait_for(changed.wait(), 0.2)
        except asyncio.TimeoutError:
            pass
    stats["state"] = pc.connectionState
    print("RESULT " + json.dumps(stats), flush=True)

    # A second sender joins when the test says so: a line we only send on.
    print("WAITING", flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.readline)
    added = pc.addTransceiver(Numbered(), direction="sendonly")
    prefer_h264(added)
    await pc.setLocalDescription(await pc.createOffer())
    print("REOFFER", flush=True)
    write_sdp(pc.localDescription.sdp)
    answer = await loop.run_in_executor(None, read_sdp)
    await pc.setRemoteDescription(RTCSessionDescription(answer, "answer"))
    print("REOFFER_DONE " + added.mid, flush=True)

    await loop.run_in_executor(None, sys.stdin.read)
    os._exit(0)


if __name__ == "__main__":
    loop = asyncio.new_event_loop()
    loop.call_later(LIMIT_SECONDS, lambda: os._exit(1))
    loop.run_until_complete(main(int(sys.argv[1]), int(sys.argv[2])))
