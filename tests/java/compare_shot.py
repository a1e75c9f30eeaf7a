#!/usr/bin/python3
"""compare_shot.py EXPECTED SHOT.png [CURSOR.json]

Compares the front end's screenshot with the picture the test session server
drew (EXPECTED: rows of little-endian 32-bit pixels 0xAARRGGBB, described by
EXPECTED.json with width and height). Colours are compared (a PNG of the
screen keeps no alpha). With CURSOR.json, the last cursor the front end took
is compared with the server's cursor (hot spot, size, colours, both planes).
Exit status 0 when everything matches; else the differences are listed.
"""

import json
import sys

import numpy as np
from PIL import Image


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__)
        return 2
    expected_path, shot_path = sys.argv[1], sys.argv[2]
    with open(expected_path + ".json") as f:
        desc = json.load(f)
    w, h = desc["width"], desc["height"]
    raw = np.fromfile(expected_path, dtype="<u4")
    if raw.size != w * h:
        print(f"expected picture holds {raw.size} pixels, not {w} x {h}")
        return 1
    want = (raw.reshape(h, w) & 0xFFFFFF).astype(np.uint32)
    img = Image.open(shot_path).convert("RGB")
    if img.size != (w, h):
        print(f"screenshot is {img.size[0]} x {img.size[1]}, expected {w} x {h}")
        return 1
    a = np.asarray(img, dtype=np.uint32)
    got = (a[:, :, 0] << 16) | (a[:, :, 1] << 8) | a[:, :, 2]
    bad = np.argwhere(got != want)
    status = 0
    if bad.size:
        status = 1
        ys, xs = bad[:, 0], bad[:, 1]
        print(f"{len(bad)} of {w * h} pixels differ, within x {xs.min()}..{xs.max()}, y {ys.min()}..{ys.max()}")
        for y, x in bad[:10]:
            print(f"  ({x}, {y}): got {got[y, x]:06x}, expected {want[y, x]:06x}")
    else:
        print(f"screenshot matches the server's picture ({w} x {h})")

    if len(sys.argv) == 4:
        want_cursor = desc.get("cursor")
        try:
            with open(sys.argv[3]) as f:
                got_cursor = json.load(f)
        except FileNotFoundError:
            # The front end writes it only when it took a cursor.
            print("no cursor was shown" + (", the server set one" if want_cursor else ""))
            return 1
        keys = ["hot_x", "hot_y", "width", "height", "fg", "bg", "pointer", "mask"]
        diff = [k for k in keys if not want_cursor or got_cursor.get(k) != want_cursor.get(k)]
        if diff:
            status = 1
            print("cursor differs in " + ", ".join(diff))
            print("  got      " + json.dumps({k: got_cursor.get(k) for k in keys}))
            print("  expected " + json.dumps({k: (want_cursor or {}).get(k) for k in keys}))
        else:
            print("cursor matches the server's ({width} x {height}, hot spot {hot_x},{hot_y})".format(**got_cursor))
    return status


if __name__ == "__main__":
    sys.exit(main())
