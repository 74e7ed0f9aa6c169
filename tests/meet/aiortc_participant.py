"""An independent meeting participant (python3-aiortc) on loopback only.

Usage: aiortc_participant.py
It sends a tone-less audio track and a video track (H.264 preferred) and
speaks a line protocol on its standard input and output; SDP texts end with
a line "END":
  out  OFFER + sdp          its offer, at start
  in   ANSWER + sdp         the server's answer to it
  in   OFFER + sdp          a re-offer of the server; out: ANSWER + sdp
  in   REPORT               out: one line "REPORT {json}": per mid of the
                            lines it receives on, the frames decoded, picture
                            sizes, mean brightness (luma) of a recent picture,
                            the loudest audio sample (peak) with the zero
                            crossings and seconds of the loud audio, and the
                            line's current direction
It ends when its standard input closes.
"""
import asyncio
import json
import os
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack

# The sandbox has only loopback: offer exactly that address as the host candidate.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

LIMIT_SECONDS = 120  # never outlive a test that forgot us


def write_sdp(tag, text):
    sys.stdout.write(tag + "\n" + text.replace("\r\n", "\n") + "END\n")
    sys.stdout.flush()


async def consume(mid, track, frames):
    entry = frames.setdefault(mid, {"kind": track.kind, "frames": 0, "sizes": []})
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        entry["frames"] += 1
        if track.kind == "video" and [frame.width, frame.height] not in entry["sizes"]:
            entry["sizes"].append([frame.width, frame.height])
        if track.kind == "audio":
            measure_audio(entry, frame)
        elif entry["frames"] % 10 == 1:
            entry["luma"] = float(frame.reformat(format="gray").to_ndarray().mean())


def measure_audio(entry, frame):
    """The loudest sample, and the zero crossings of the loud frames, from
    which the pitch of a tone follows."""
    channels = len(frame.layout.channels)
    samples = frame.to_ndarray().reshape(-1)[::channels].astype("int32")
    peak = int(abs(samples).max()) if len(samples) else 0
    entry["peak"] = max(entry.get("peak", 0), peak)
    if peak < 1000:
        return
    signs = samples[samples != 0] > 0
    entry["crossings"] = entry.get("crossings", 0) + int((signs[1:] != signs[:-1]).sum())
    entry["seconds"] = entry.get("seconds", 0.0) + len(samples) / frame.sample_rate


async def main():
    pc = RTCPeerConnection()
    frames = {}
    pending = []

    @pc.on("track")
    def on_track(track):
        pending.append(track)

    def bind_tracks():
        # A track event comes before its transceiver has a mid; bind them by receiver.
        for t in pc.getTransceivers():
            if t.receiver.track in pending:
                pending.remove(t.receiver.track)
                asyncio.ensure_future(consume(t.mid, t.receiver.track, frames))

    pc.addTrack(AudioStreamTrack())
    pc.addTrack(VideoStreamTrack())
    caps = RTCRtpSender.getCapabilities("video").codecs
    for t in pc.getTransceivers():
        if t.kind == "video":
            t.setCodecPreferences([c for c in caps if c.mimeType in ("video/H264", "video/rtx")])
    await pc.setLocalDescription(await pc.createOffer())
    write_sdp("OFFER", pc.localDescription.sdp)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    async def read_sdp():
        lines = []
        while True:
            line = (await reader.readline()).decode().rstrip("\r\n")
            if line == "END":
                return "\r\n".join(lines) + "\r\n"
            lines.append(line)

    while True:
        line = await reader.readline()
        if not line:
            break
        cmd = line.decode().strip()
        if cmd == "ANSWER":
            await pc.setRemoteDescription(RTCSessionDescription(await read_sdp(), "answer"))
            bind_tracks()
        elif cmd == "OFFER":
            await pc.setRemoteDescription(RTCSessionDescription(await read_sdp(), "offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            bind_tracks()
            write_sdp("ANSWER", pc.localDescription.sdp)
        elif cmd == "REPORT":
            directions = {t.mid: t.currentDirection for t in pc.getTransceivers()}
            print("REPORT " + json.dumps({"frames": frames, "directions": directions,
                                          "state": pc.connectionState}), flush=True)
    os._exit(0)


if __name__ == "__main__":
    loop = asyncio.new_event_loop()
    loop.call_later(LIMIT_SECONDS, lambda: os._exit(1))
    loop.run_until_complete(main())
