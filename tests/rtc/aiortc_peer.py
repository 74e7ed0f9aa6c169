"""The independent WebRTC peer of the interop test, on loopback only.

Usage: aiortc_peer.py answer|offer AUDIO_FRAMES VIDEO_FRAMES
  answer: reads an offer (SDP text ending with a line "END") on stdin and
          writes its answer the same way on stdout.
  offer:  writes an offer (one audio and one video line) and reads the answer;
          after its report a line "REOFFER" and a new offer with a second
          video line, whose answer it reads the same way.
Either way it sends its own audio and video (H.264 preferred) and, once it
has decoded the given numbers of frames, prints one line "RESULT {json}"
with what it received per kind and the round trip times its senders
measured from our receiver reports; a line "KEYFRAME_REQUEST video" for each
key-frame request it gets. It ends when its standard input closes.
"""
import asyncio
import json
import logging
import os
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc import rtcrtpsender
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack

# The sandbox has only loopback: offer exactly that address as the host candidate.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

# Our key-frame requests must reach the peer's sender. Its H.264 encoder
# does not act on them, so the sender says it got one instead.
_send_keyframe = rtcrtpsender.RTCRtpSender._send_keyframe


def _report_keyframe_request(sender):
    print("KEYFRAME_REQUEST " + sender.kind, flush=True)
    _send_keyframe(sender)


rtcrtpsender.RTCRtpSender._send_keyframe = _report_keyframe_request

if os.environ.get("PEER_DEBUG"):
    logging.basicConfig(level=logging.DEBUG)

LIMIT_SECONDS = 90  # never outlive a test that forgot us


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


def prefer_h264(pc):
    caps = RTCRtpSender.getCapabilities("video").codecs
    h264 = [c for c in caps if c.mimeType in ("video/H264", "video/rtx")]
    for t in pc.getTransceivers():
        if t.kind == "video":
            t.setCodecPreferences(h264)


async def consume(track, stats, changed):
    entry = stats.setdefault(track.kind, {"frames": 0, "sizes": [], "steps": []})
    last_pts = None
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        entry["frames"] += 1
        if track.kind == "video":
            size = [frame.width, frame.height]
            # Pictures in a row are one RTP picture interval apart; a lost
            # one shows as a larger step.
            if last_pts is not None and frame.pts - last_pts not in entry["steps"]:
                entry["steps"].append(frame.pts - last_pts)
            last_pts = frame.pts
        else:
            size = [frame.samples, frame.sample_rate]
        if size not in entry["sizes"]:
            entry["sizes"].append(size)
        changed.set()


async def main(role, audio_target, video_target):
    pc = RTCPeerConnection()
    stats = {}
    changed = asyncio.Event()
    tasks = []

    @pc.on("track")
    def on_track(track):
        tasks.append(asyncio.ensure_future(consume(track, stats, changed)))

    # Tracks and codec preferences come before either description: the
    # peer keeps the offer's codec order when it answers, so preferences set
    # after the offer was read would not reach the answer.
    pc.addTrack(AudioStreamTrack())
    pc.addTrack(VideoStreamTrack())
    prefer_h264(pc)
    if role == "answer":
        await pc.setRemoteDescription(RTCSessionDescription(read_sdp(), "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        write_sdp(pc.localDescription.sdp)
    else:
        await pc.setLocalDescription(await pc.createOffer())
        write_sdp(pc.localDescription.sdp)
        await pc.setRemoteDescription(RTCSessionDescription(read_sdp(), "answer"))

    async def round_trips():
        # What the peer's senders made of our receiver reports: a round
        # trip time needs our last-SR and delay-since-last-SR fields right.
        out = {}
        for sender in pc.getSenders():
            for s in (await sender.getStats()).values():
                if s.type == "remote-inbound-rtp" and s.roundTripTime is not None:
                    out[s.kind] = s.roundTripTime
        return out

    async def done():
        return (
            stats.get("audio", {}).get("frames", 0) >= audio_target
            and stats.get("video", {}).get("frames", 0) >= video_target
            and len(await round_trips()) == 2
        )

    while not await done():
        changed.clear()
        try:
            await asyncio.wait_for(changed.wait(), 0.2)
        except asyncio.TimeoutError:
            pass
    stats["rtt"] = await round_trips()
    stats["state"] = pc.connectionState
    print("RESULT " + json.dumps(stats), flush=True)

    loop = asyncio.get_running_loop()
    if role == "offer":
        # A second camera joins: a new offer with one more video line, its
        # answer read as the first one was.
        pc.addTrack(VideoStreamTrack())
        prefer_h264(pc)
        await pc.setLocalDescription(await pc.createOffer())
        print("REOFFER", flush=True)
        write_sdp(pc.localDescription.sdp)
        answer = await loop.run_in_executor(None, read_sdp)
        await pc.setRemoteDescription(RTCSessionDescription(answer, "answer"))

    # Keep sending and answering until the test closes our input.
    await loop.run_in_executor(None, sys.stdin.read)
    os._exit(0)


if __name__ == "__main__":
    loop = asyncio.new_event_loop()
    loop.call_later(LIMIT_SECONDS, lambda: os._exit(1))
    loop.run_until_complete(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
