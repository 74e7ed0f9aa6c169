#!/usr/bin/env python3
"""Reference echo canceller in numpy, written from the algorithm's
description (not from the C++ code) for block-by-block comparison.

Usage: echo_reference.py NEAR.f32 FAR.f32 OUT.f32 STATS.txt
NEAR and FAR are raw little-endian float32 mono signals of equal length (a
multiple of 480 samples). OUT gets the canceller's output, STATS one line
per block: "adapted halved weight_energy".

The divergence guard halves the weights when the far side plays (far peak
above 0.0001) and the echo estimate's energy exceeds 4 x (near energy +
1e-4 x 480 x far peak^2). Without these two terms it fires in far pauses
(the estimate still draws on the far history, the microphone is silent)
and at every far onset while the echo has not yet reached the microphone,
and keeps a sound filter from ever converging on speech.

State and arithmetic are 32-bit (float32 and complex64); numpy's transforms
run in double precision and are rounded back to complex64. Sums of squares
over a block are taken in double precision.
"""

import sys

import numpy as np

BLOCK = 480
SIZE = 960
PARTS = 20
PEAKS = 20
F = np.float32


def fwd(x):
    return np.fft.fft(x, axis=-1).astype(np.complex64)


def inv(spectrum):
    # numpy's inverse already carries the 1/960 that follows the
    # unnormalised inverse transform.
    return np.fft.ifft(spectrum, axis=-1).astype(np.complex64)


def energy(x):
    return float(np.sum(x.astype(np.float64) ** 2))


class Canceller:
    def __init__(self):
        self.w = np.zeros((PARTS, SIZE), np.complex64)
        self.ring = np.zeros((PARTS, SIZE), np.complex64)
        self.pos = 0
        self.history = np.zeros(BLOCK, np.float32)
        self.p = np.full(SIZE, 1e-6, np.float32)
        self.g = np.ones(SIZE, np.float32)
        self.peaks = []

    def block(self, near, far):
        zeros = np.zeros(BLOCK, np.float32)
        # far spectrum over the previous and the current far block
        x = fwd(np.concatenate([self.history, far]))
        self.history = far.copy()
        self.pos = (self.pos + 1) % PARTS
        self.ring[self.pos] = x
        xj = self.ring[[(self.pos - j + PARTS) % PARTS for j in range(PARTS)]]

        # echo estimate, overlap-save: keep the last half
        y = np.sum(self.w * xj, axis=0, dtype=np.complex64)
        echo = inv(y).real[BLOCK:].astype(np.float32)
        e = (near - echo).astype(np.float32)

        near_peak = F(np.max(np.abs(near)))
        self.peaks.append(F(np.max(np.abs(far))))
        while len(self.peaks) > PEAKS:
            self.peaks.pop(0)
        far_peak = F(max(self.peaks))
        far_energy = energy(far)

        adapted = bool(near_peak <= F(0.7) * far_peak and far_peak > F(0.0001) and far_energy + 1e-9 > 1e-6)
        if adapted:
            err = fwd(np.concatenate([zeros, e]))
            slot_power = np.sum(self.ring.real**2 + self.ring.imag**2, axis=0, dtype=np.float32)
            self.p = (F(0.8) * self.p + F(0.2) * slot_power).astype(np.float32)
            floor = max(F(0.05) * F(np.sum(self.p, dtype=np.float64) / SIZE), F(0.001))
            self.p = np.maximum(self.p, floor).astype(np.float32)
            self.w = (self.w + (F(0.1) / self.p) * err * np.conj(xj)).astype(np.complex64)
            taps = inv(self.w).real
            taps[:, BLOCK:] = 0.0
            self.w = fwd(taps.astype(np.float32))
            self.w = (self.w * F(0.9999)).astype(np.complex64)

        # Divergence: see the note at the top.
        halved = bool(far_peak > F(0.0001)
                      and energy(echo) > 4.0 * (energy(near) + 1e-4 * BLOCK * float(far_peak) ** 2 + 1e-12))
        if halved:
            self.w = (self.w * F(0.5)).astype(np.complex64)

        e2 = fwd(np.concatenate([zeros, e]))
        ye = fwd(np.concatenate([zeros, echo]))
        pe = (e2.real**2 + e2.imag**2).astype(np.float32)
        py = (ye.real**2 + ye.imag**2).astype(np.float32)
        gain = np.clip(pe / (pe + F(2.0) * py + F(1e-9)), F(0.05), F(1.0)).astype(np.float32)
        self.g = (F(0.7) * self.g + F(0.3) * gain).astype(np.float32)
        out = inv(e2 * self.g).real[BLOCK:].astype(np.float32)
        weight_energy = float(np.sum(np.abs(self.w.astype(np.complex128)) ** 2))
        return out, adapted, halved, weight_energy


def main():
    near_path, far_path, out_path, stats_path = sys.argv[1:5]
    near = np.fromfile(near_path, dtype="<f4")
    far = np.fromfile(far_path, dtype="<f4")
    if len(near) != len(far) or len(near) % BLOCK:
        sys.exit("near and far must be equally long, whole blocks of 480")
    canceller = Canceller()
    outs = []
    with open(stats_path, "w") as stats:
        for b in range(len(near) // BLOCK):
            part = slice(b * BLOCK, (b + 1) * BLOCK)
            out, adapted, halved, weight_energy = canceller.block(near[part], far[part])
            outs.append(out)
            stats.write(f"{int(adapted)} {int(halved)} {weight_energy:.9e}\n")
    np.concatenate(outs).astype("<f4").tofile(out_path)


if __name__ == "__main__":
    main()
