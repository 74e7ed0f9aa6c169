"""Writes H.264 access units made by aiortc's encoder, as its sender puts
them into RTP packets and a receiver joins them again.

Usage: aiortc_h264_units.py OUT WIDTH HEIGHT FRAMES
Each unit goes to OUT as a 4-byte big-endian length and its Annex B bytes.
The pictures are grey with a bright square moving right, so that every
picture differs from the one before.
"""
import fractions
import struct
import sys

import av
import numpy
from aiortc.codecs.h264 import H264Encoder, h264_depayload


def picture(width, height, index):
    y = numpy.full((height, width), 90, dtype=numpy.uint8)
    side = height // 4
    left = (index * 8) % (width - side)
    y[height // 3:height // 3 + side, left:left + side] = 220
    u = numpy.full((height // 2, width // 2), 100, dtype=numpy.uint8)
    v = numpy.full((height // 2, width // 2), 160, dtype=numpy.uint8)
    frame = av.VideoFrame.from_ndarray(numpy.concatenate([y.reshape(-1), u.reshape(-1), v.reshape(-1)])
                                       .reshape(height * 3 // 2, width), format="yuv420p")
    frame.pts = index * 3000
    frame.time_base = fractions.Fraction(1, 90000)
    return frame


def main():
    out, width, height, frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    encoder = H264Encoder()
    with open(out, "wb") as f:
        for i in range(frames):
            payloads, _ = encoder.encode(picture(width, height, i), force_keyframe=(i == 0))
            unit = b"".join(h264_depayload(p) for p in payloads)
            if unit:
                f.write(struct.pack(">I", len(unit)) + unit)


main()
