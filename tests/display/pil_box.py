#!/usr/bin/python3
"""Box-filter resize with Pillow: pil_box.py IN OUT SW SH DW DH.

IN holds SW x SH pixels of 3 bytes (red, green, blue); OUT receives DW x DH."""
import sys

from PIL import Image

src, dst = sys.argv[1], sys.argv[2]
sw, sh, dw, dh = (int(v) for v in sys.argv[3:7])
with open(src, "rb") as f:
    img = Image.frombytes("RGB", (sw, sh), f.read())
out = img.resize((dw, dh), Image.BOX)
with open(dst, "wb") as f:
    f.write(out.tobytes())
