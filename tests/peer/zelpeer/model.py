"""The picture a client should show after a drawing script: a frame of 32-bit
pixels 0xAARRGGBB in numpy, drawn by the rules of the display commands and
nothing else (no code shared with the library).

Rules kept here:
- fills (plain and with a raster operation) and copies draw only when the
  whole rectangle (and a copy's source) lies inside the frame; a copy
  behaves as if it went through a separate buffer;
- one- and two-colour bitmaps are clipped to the frame, the most significant
  bit of each row byte the leftmost pixel; set bits of a one-colour bitmap
  draw, clear bits keep the pixel;
- plain colours keep their pad byte as alpha; 32- and 24-bit pixels get
  alpha 0xFF;
- a raster operation c (X11 function numbering) is pixel = (pixel AND A) XOR X
  reduced to one of: copy X, xor X, and A, set; copy, xor and and change
  blue, green, red and keep alpha; set makes all four bytes 0xFF.

Frame.save(path) writes the rows as little-endian 32-bit words: the bytes
blue, green, red, alpha of each pixel, as the frame buffer holds them.
"""

import numpy as np

FULL = 0xFFFFFFFF


def rop_reduce(op, rgb):
    """(kind, 24-bit mask in colour order blue<<16|green<<8|red)."""
    r, g, b = (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF
    c = (b << 16) | (g << 8) | r
    nc = ~c & FULL
    a, x = {
        0: (0, 0), 1: (c, 0), 2: (c, c), 3: (0, c), 4: (nc, 0), 5: (FULL, 0), 6: (FULL, c), 7: (nc, c),
        8: (nc, nc), 9: (FULL, nc), 10: (FULL, FULL), 11: (nc, FULL), 12: (0, nc), 13: (c, nc),
        14: (c, FULL), 15: (0, FULL),
    }[op]
    if a == 0:
        return "copy", x & 0xFFFFFF
    if a == FULL:
        return "xor", x & 0xFFFFFF
    if x == 0:
        return "and", a & 0xFFFFFF
    return "set", 0


def _as_pixel_mask(mask):
    """Mask bytes blue<<16|green<<8|red -> the pixel's 0x00RRGGBB layout."""
    b, g, r = (mask >> 16) & 0xFF, (mask >> 8) & 0xFF, mask & 0xFF
    return np.uint32((r << 16) | (g << 8) | b)


def unpack_bits(bitmap, w, h):
    """Packed rows (MSB leftmost) -> an h x w array of 0/1."""
    stride = (w + 7) // 8
    a = np.frombuffer(bytes(bitmap[:stride * h]), dtype=np.uint8).reshape(h, stride)
    return np.unpackbits(a, axis=1)[:, :w]


class Cursor:
    def __init__(self, hx, hy, w, h, fg, bg, pointer, mask):
        self.hx, self.hy, self.w, self.h = hx, hy, w, h
        self.fg = 0xFF000000 | (fg & 0xFFFFFF)
        self.bg = 0xFF000000 | (bg & 0xFFFFFF)
        # The client hands its front end the planes with bit 0 the leftmost
        # pixel: each byte's bits reversed.
        rev = bytes(int("{:08b}".format(v)[::-1], 2) for v in range(256))
        self.pointer = bytes(rev[v] for v in pointer)
        self.mask = bytes(rev[v] for v in mask)

    def describe(self):
        return {"hot_x": self.hx, "hot_y": self.hy, "width": self.w, "height": self.h,
                "fg": self.fg, "bg": self.bg, "pointer": self.pointer.hex(), "mask": self.mask.hex()}


class Frame:
    def __init__(self, width=0, height=0):
        self.px = np.zeros((height, width), dtype=np.uint32)
        self.cursor = None
        self.pointer = None

    @property
    def width(self):
        return self.px.shape[1]

    @property
    def height(self):
        return self.px.shape[0]

    def _inside(self, x, y, w, h):
        return x < self.width and y < self.height and x + w <= self.width and y + h <= self.height

    # -- commands ---------------------------------------------------------
    def set_display(self, w, h):
        if (h, w) != self.px.shape:
            self.px = np.zeros((h, w), dtype=np.uint32)

    def fill(self, x, y, w, h, argb):
        if self._inside(x, y, w, h):
            self.px[y:y + h, x:x + w] = np.uint32(argb)

    def ropfill(self, x, y, w, h, rgb, rop):
        if not self._inside(x, y, w, h):
            return
        kind, mask = rop_reduce(rop if rop else 0, rgb)
        area = self.px[y:y + h, x:x + w]
        m = _as_pixel_mask(mask)
        alpha = area & np.uint32(0xFF000000)
        if kind == "copy":
            area[...] = alpha | m
        elif kind == "xor":
            area[...] = area ^ m
        elif kind == "and":
            area[...] = alpha | (area & m)
        else:
            area[...] = np.uint32(FULL)

    def copy(self, sx, sy, x, y, w, h):
        if self._inside(x, y, w, h) and self._inside(sx, sy, w, h):
            self.px[y:y + h, x:x + w] = self.px[sy:sy + h, sx:sx + w].copy()

    def _bitmap(self, x, y, w, h, bits, fg, bg):
        if x >= self.width or y >= self.height:
            return
        cw, ch = min(w, self.width - x), min(h, self.height - y)
        b = unpack_bits(bits, w, h)[:ch, :cw].astype(bool)
        area = self.px[y:y + ch, x:x + cw]
        area[b] = np.uint32(fg)
        if bg is not None:
            area[~b] = np.uint32(bg)

    def glyph(self, x, y, w, h, argb, bitmap):
        self._bitmap(x, y, w, h, bitmap, argb, None)

    def bilevel(self, x, y, w, h, bg, fg, bitmap):
        self._bitmap(x, y, w, h, bitmap, fg, bg)

    def set32(self, x, y, w, h, pixels):
        a = np.array(pixels, dtype=np.uint32).reshape(h, w)
        self.px[y:y + h, x:x + w] = (a & np.uint32(0xFFFFFF)) | np.uint32(0xFF000000)

    def set24(self, x, y, w, h, pixels):
        self.set32(x, y, w, h, pixels)

    def set_cursor(self, hx, hy, w, h, fg, bg, pointer, mask):
        if hx < w and hy < h:
            self.cursor = Cursor(hx, hy, w, h, fg, bg, pointer, mask)

    def set_pointer(self, x, y):
        self.pointer = (x, y)

    # -- output -----------------------------------------------------------
    def tobytes(self):
        return self.px.astype("<u4").tobytes()

    def save(self, path):
        with open(path, "wb") as f:
            f.write(self.tobytes())

    def describe(self):
        """Size, the bounding box of every pixel not 0 (what must have been
        announced as damaged), and the cursor."""
        nz = np.argwhere(self.px != 0)
        box = None
        if len(nz):
            (y0, x0), (y1, x1) = nz.min(axis=0), nz.max(axis=0)
            box = [int(x0), int(y0), int(x1 - x0 + 1), int(y1 - y0 + 1)]
        return {"width": self.width, "height": self.height, "drawn_box": box,
                "cursor": self.cursor.describe() if self.cursor else None,
                "pointer": list(self.pointer) if self.pointer else None}
