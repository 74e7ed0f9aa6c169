"""An independent meeting participant (python3-aiortc) on loopback only.

Usage: aiortc_participant.py [--room-key TEXT]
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

With --room-key it takes part in an end-to-end encrypted meeting: what it
sends is sealed (by the independent implementation of the sealed formats in
tests/media/meetseal_peer.py, under a sender id of its own), and what it
receives is not decoded but checked as it arrives: the report then holds,
per mid, the RTP packets taken, the first 128 bits of the SHA-256 of their
payloads (at most SEALED_HASHES, hex) and how many opened as sealed audio frames.
"""
import asyncio
import hashlib
import json
import os
import secrets
import sys

import aioice.ice
import aiortc.rtcrtpsender
from aiortc import RTCPeerConnection, RTCRtpReceiver, RTCRtpSender, RTCSessionDescription
from aiortc.codecs import is_rtx
from aiortc.codecs.h264 import H264Encoder
from aiortc.codecs.opus import OpusEncoder
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "media"))
import meetseal_peer  # noqa: E402

# The sandbox has only loopback: offer exactly that address as the host candidate.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

LIMIT_SECONDS = 120  # never outlive a test that forgot us
SEALED_HASHES = 300  # payload digests (128 bits of SHA-256) reported per mid


class Sealing:
    """Seals what the encoders make and checks what the receivers get."""

    def __init__(self, key_text):
        self.keys = meetseal_peer.room_keys(key_text)
        if self.keys is None:
            raise SystemExit("bad room key")
        self.sender = secrets.token_bytes(16)
        # Counters start at random values below 2^31, one per key.
        self.audio_counter = secrets.randbelow(1 << 31)
        self.video_counter = secrets.randbelow(1 << 31)
        self.received = {}  # mid -> {"packets", "hashes", "opened"}

    def seal_opus(self, payloads):
        out = []
        for p in payloads:
            out.append(meetseal_peer.seal_audio(self.keys, self.sender, False, self.audio_counter, 0, p))
            self.audio_counter += 1
        return out

    def seal_h264(self, nals):
        unit = b"".join(b"\x00\x00\x00\x01" + n for n in nals)
        sealed = meetseal_peer.seal_video(self.keys, self.sender, self.video_counter, unit)
        self.video_counter += 1
        if sealed is None:
            return []
        return [sealed[h:end] for _start, h, end in meetseal_peer.split(sealed)]

    def note(self, mid, kind, payload):
        entry = self.received.setdefault(mid, {"packets": 0, "hashes": [], "opened": 0})
        entry["packets"] += 1
        if len(entry["hashes"]) < SEALED_HASHES:
            entry["hashes"].append(hashlib.sha256(payload).hexdigest()[:32])
        if kind == "audio" and meetseal_peer.open_audio(self.keys, payload) is not None:
            entry["opened"] += 1


def install_sealing(sealing, pc):
    """Encoders whose output is sealed, and receivers that check instead of decoding."""

    class SealedOpusEncoder(OpusEncoder):
        def encode(self, frame, force_keyframe=False):
            payloads, timestamp = super().encode(frame, force_keyframe)
            return sealing.seal_opus(payloads), timestamp

    class SealedH264Encoder(H264Encoder):
        def _encode_frame(self, frame, force_keyframe):
            yield from sealing.seal_h264(list(super()._encode_frame(frame, force_keyframe)))

    plain_get_encoder = aiortc.rtcrtpsender.get_encoder

    def get_encoder(codec):
        name = codec.mimeType.lower()
        if name == "audio/opus":
            return SealedOpusEncoder()
        if name == "video/h264":
            return SealedH264Encoder()
        return plain_get_encoder(codec)

    aiortc.rtcrtpsender.get_encoder = get_encoder

    async def handle_rtp_packet(receiver, packet, arrival_time_ms):
        codec = receiver._RTCRtpReceiver__codecs.get(packet.payload_type)
        if codec is None or is_rtx(codec):
            return  # a repair: the first transmission was noted or is lost
        for t in pc.getTransceivers():
            if t.receiver is receiver:
                sealing.note(t.mid, t.kind, packet.payload)

    RTCRtpReceiver._handle_rtp_packet = handle_rtp_packet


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
    sealing = None
    if len(sys.argv) == 3 and sys.argv[1] == "--room-key":
        sealing = Sealing(sys.argv[2])
        install_sealing(sealing, pc)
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
            report = {"frames": frames, "directions": directions, "state": pc.connectionState}
            if sealing:
                report["sealed"] = sealing.received
            print("REPORT " + json.dumps(report), flush=True)
    os._exit(0)


if __name__ == "__main__":
    loop = asyncio.new_event_loop()
    loop.call_later(LIMIT_SECONDS, lambda: os._exit(1))
    loop.run_until_complete(main())
