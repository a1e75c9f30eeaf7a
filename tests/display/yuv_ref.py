#!/usr/bin/python3
"""Reference YUV conversion with numpy, written apart from the library.

yuv_ref.py JOBS, where every line of the file JOBS is
IN OUT SW SH HF VF DELTA ROUND
IN: the planes as they travel (luma rows, then U and V when HF and VF are not
0); DELTA 1 for 4-bit delta luma; ROUND 0 for the player's half-width
converter (blue and red without the + 1). OUT: SW x SH native 32-bit words
0x00RRGGBB, little-endian."""
import sys

import numpy as np

STEPS = np.array([-100, -80, -60, -40, -20, -10, -4, -1, 1, 4, 10, 20, 40, 60, 80, 100])


def convert(src, dst, sw, sh, hf, vf, delta, rnd):
    data = np.fromfile(src, dtype=np.uint8)

    if delta:
        row = (sw + 1) // 2
        packed = data[: row * sh].reshape(sh, row).astype(np.int32)
        nib = np.empty((sh, row * 2), dtype=np.int32)
        nib[:, 0::2] = packed >> 4
        nib[:, 1::2] = packed & 15
        y = np.empty((sh, sw), dtype=np.int32)
        prev = np.full(sh, 128, dtype=np.int32)
        for i in range(sw):
            prev = np.clip(prev + STEPS[nib[:, i]], 0, 255)
            y[:, i] = prev
        off = row * sh
    else:
        y = data[: sw * sh].reshape(sh, sw).astype(np.int32)
        off = sw * sh

    if hf and vf:
        cw, ch = -(-sw // hf), -(-sh // vf)
        u = data[off : off + cw * ch].reshape(ch, cw).astype(np.int32)
        v = data[off + cw * ch : off + 2 * cw * ch].reshape(ch, cw).astype(np.int32)
        rows = np.arange(sh) // vf
        cols = np.arange(sw) // hf
        U = 3 * u[np.ix_(rows, cols)] - 384
        V = 3 * v[np.ix_(rows, cols)] - 384
        b = (2 * y + U + rnd) >> 1
        r = (2 * y + V + rnd) >> 1
        g = (8 * y - U - 2 * V) >> 3
    else:
        b = g = r = y
    b, g, r = (np.clip(c, 0, 255).astype(np.uint32) for c in (b, g, r))
    ((r << 16) | (g << 8) | b).astype("<u4").tofile(dst)


for line in open(sys.argv[1]):
    if line.strip():
        a = line.split()
        convert(a[0], a[1], *(int(v) for v in a[2:8]))
