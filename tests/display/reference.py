#!/usr/bin/env python3
"""Reference renderer of the display drawing commands, written apart from
the library: it reads a stream of downstream commands (network order) and
draws them with numpy onto a given frame, so that the library's frames can be
compared byte for byte.

usage: reference.py WIDTH HEIGHT ROWS background.raw stream.bin out.raw

The frames are ROWS x WIDTH little-endian 32-bit pixels 0xAARRGGBB; HEIGHT
is the visible height (ROWS = 2 * HEIGHT with an off-screen area).
"""
import struct
import sys

import numpy as np


def be16(b, o):
    return (b[o] << 8) | b[o + 1]


def be32(b, o):
    return struct.unpack_from(">I", b, o)[0]


def s8(v):
    return v - 256 if v >= 128 else v


def s16(v):
    return v - 65536 if v >= 32768 else v


def word_pixel(b, o):
    # pad, blue, green, red -> 0xAARRGGBB
    pad, blue, green, red = b[o], b[o + 1], b[o + 2], b[o + 3]
    return (pad << 24) | (red << 16) | (green << 8) | blue


def rop_reduce(op, blue, green, red):
    """The raster operation as (kind, mask bytes b, g, r). Masks are 32-bit
    with c = blue<<16|green<<8|red; ~c has its top byte set."""
    c = (blue << 16) | (green << 8) | red
    nc = (~c) & 0xFFFFFFFF
    full = 0xFFFFFFFF
    table = {
        0: (0, 0), 1: (c, 0), 2: (c, c), 3: (0, c), 4: (nc, 0), 5: (full, 0),
        6: (full, c), 7: (nc, c), 8: (nc, nc), 9: (full, nc), 10: (full, full),
        11: (nc, full), 12: (0, nc), 13: (c, nc), 14: (c, full), 15: (0, full),
    }
    a, x = table[op]
    if a == 0:
        kind, m = "copy", x
    elif a == full:
        kind, m = "xor", x
    elif x == 0:
        kind, m = "and", a
    else:
        kind, m = "set", 0
    return kind, ((m >> 16) & 0xFF, (m >> 8) & 0xFF, m & 0xFF)


class Frame:
    def __init__(self, width, height, rows, pixels):
        self.w, self.h, self.rows = width, height, rows
        # bytes b, g, r, a per pixel
        self.px = pixels.reshape(rows, width, 4)

    def put(self, region, pixel):
        region[..., 0] = pixel & 0xFF
        region[..., 1] = (pixel >> 8) & 0xFF
        region[..., 2] = (pixel >> 16) & 0xFF
        region[..., 3] = (pixel >> 24) & 0xFF

    def rop(self, region, kind, masks, set_alpha):
        for i in range(3):
            if kind == "copy":
                region[..., i] = masks[i]
            elif kind == "xor":
                region[..., i] ^= np.uint8(masks[i])
            elif kind == "and":
                region[..., i] &= np.uint8(masks[i])
            else:
                region[..., i] = 0xFF
        if kind == "set" and set_alpha:
            region[..., 3] = 0xFF


def draw_bitmap(f, x, y, w, h, bits, fg, bg):
    if x >= f.w or y >= f.rows:
        return
    rb = (w + 7) // 8
    for j in range(h):
        yy = y + j
        if yy >= f.rows:
            break
        for i in range(w):
            xx = x + i
            if xx >= f.w:
                break
            byte = bits[j * rb + i // 8]
            on = (byte >> (7 - i % 8)) & 1  # wire order: MSB leftmost
            if on:
                f.put(f.px[yy, xx], fg)
            elif bg is not None:
                f.put(f.px[yy, xx], bg)


def spans(b, o, length):
    """Yields the spans of a list (x, y, w, h) in order."""
    x = y = w = h = 0
    flags = 0
    end = o + length
    p = o
    while p < end:
        c = b[p]
        p += 1
        if c == 0:
            return
        if c & 0xEC == 0x60:
            n = c & 3
            dx = dy = 0
            dw, dh = (0, n - 1) if c & 0x10 else (n - 1, 0)
            x, y, w, h = apply(x, y, w, h, flags, dx, dy, dw, dh)
            yield x, y, w, h
            continue
        if c & 0x80:
            if c & 0x40:
                if p + 2 > end:
                    return
                rep = s16(be16(b, p))
                p += 2
            else:
                if p + 1 > end:
                    return
                rep = b[p]
                p += 1
        elif c & 0x40:
            rep = 1
        else:
            if p + 1 > end:
                return
            flags = b[p]
            p += 1
            rep = 0
        d = []
        for bit, wide in ((0x08, c & 0x20), (0x04, c & 0x20), (0x02, c & 0x10), (0x01, c & 0x10)):
            if not c & bit:
                d.append(0)
            elif wide:
                if p + 2 > end:
                    return
                d.append(s16(be16(b, p)))
                p += 2
            else:
                if p + 1 > end:
                    return
                d.append(s8(b[p]))
                p += 1
        if rep == 0:
            x, y, w, h = d
            yield x, y, w, h
        elif rep > 0:
            for _ in range(rep):
                x, y, w, h = apply(x, y, w, h, flags, *d)
                yield x, y, w, h
        else:
            yield x, y, w, h


def apply(x, y, w, h, flags, dx, dy, dw, dh):
    nw, nh = w + dw, h + dh
    if flags & 1 == 0:
        return x + dx, y + dy, nw, nh
    nx = x + dx + w if flags & 2 == 0 else x + dx - nw
    ny = y + dy + h if flags & 4 == 0 else y + dy - nh
    return nx, ny, nw, nh


def line_pixels(x1, y1, x2, y2):
    """Zero-width line with the end point left out: the X sample server's
    Bresenham walk with its default bias (octants 3, 4, 6, 7 of the
    numbering 4*(dx<0) + 2*(dy<0) + (|dx|<=|dy|))."""
    dx, dy = x2 - x1, y2 - y1
    adx, ady = abs(dx), abs(dy)
    octant = (4 if dx < 0 else 0) + (2 if dy < 0 else 0) + (1 if adx <= ady else 0)
    bias = 1 if octant in (3, 4, 6, 7) else 0
    ymajor = adx <= ady
    major, minor = (ady, adx) if ymajor else (adx, ady)
    stepx = -1 if dx < 0 else 1
    stepy = -1 if dy < 0 else 1
    err = 2 * minor - major - bias
    x, y = x1, y1
    out = []
    for _ in range(major):
        out.append((x, y))
        if err >= 0:
            if ymajor:
                x += stepx
            else:
                y += stepy
            err += 2 * minor - 2 * major
        else:
            err += 2 * minor
        if ymajor:
            y += stepy
        else:
            x += stepx
    return out


def render(f, b):
    pos = 0
    n = len(b)
    while pos + 12 <= n:
        op = b[pos]
        x, y, w, h = be16(b, pos + 4), be16(b, pos + 6), be16(b, pos + 8), be16(b, pos + 10)
        c = pos + 12
        if op == 0xA1:  # N_SET32
            length = 12 + 4 * w * h
            cols = min(w, max(f.w - x, 0))
            for j in range(h):
                if y + j >= f.rows:
                    break
                for i in range(cols):
                    o = c + 4 * (j * w + i)
                    f.put(f.px[y + j, x + i], 0xFF000000 | (b[o + 3] << 16) | (b[o + 2] << 8) | b[o + 1])
        elif op == 0xA6:  # N_SET24
            words = (3 * w + 3) // 4
            length = 12 + 4 * words * h
            cols = min(w, max(f.w - x, 0))
            for j in range(h):
                if y + j >= f.rows:
                    break
                for i in range(cols):
                    o = c + 4 * words * j + 3 * i
                    f.put(f.px[y + j, x + i], 0xFF000000 | (b[o + 2] << 16) | (b[o + 1] << 8) | b[o])
        elif op in (0xA2, 0xBB):  # N_FILL, N_ROPFILL
            length = 16
            if x < f.w and y < f.h and x + w <= f.w and y + h <= f.h:
                region = f.px[y:y + h, x:x + w]
                if op == 0xA2:
                    f.put(region, word_pixel(b, c))
                else:
                    kind, masks = rop_reduce(b[c] & 15, b[c + 1], b[c + 2], b[c + 3])
                    f.rop(region, kind, masks, True)
        elif op == 0xA4:  # N_COPY
            length = 16
            sx, sy = be16(b, c), be16(b, c + 2)
            ok = x < f.w and y < f.h and x + w <= f.w and y + h <= f.h
            ok = ok and sx < f.w and sy < f.h and sx + w <= f.w and sy + h <= f.h
            if ok:
                src = f.px[sy:sy + h, sx:sx + w].copy()
                f.px[y:y + h, x:x + w] = src
        elif op in (0xA3, 0xA5):  # N_GLYPH, N_BILEVEL
            head = 16 if op == 0xA3 else 20
            size = (w + 7) // 8 * h
            length = head + (size + 3) // 4 * 4
            bits = b[pos + head:pos + head + size]
            if op == 0xA3:
                draw_bitmap(f, x, y, w, h, bits, word_pixel(b, c), None)
            else:
                draw_bitmap(f, x, y, w, h, bits, word_pixel(b, c + 4), word_pixel(b, c))
        elif op in (0xAE, 0xBC):  # N_SPANS, N_ROPSPAN
            lst = be16(b, c + 4)
            length = ((20 if op == 0xAE else 18) + lst + 3) // 4 * 4
            if op == 0xBC:
                kind, masks = rop_reduce(b[c] & 15, b[c + 1], b[c + 2], b[c + 3])
            for sx, sy, sw, sh in spans(b, c + 6, lst):
                if sx < 0 or sy < 0 or sw <= 0 or sh <= 0:
                    continue
                if sx + sw > f.w or sy + sh > f.h:
                    break
                region = f.px[sy:sy + sh, sx:sx + sw]
                if op == 0xAE:
                    f.put(region, word_pixel(b, c))
                else:
                    f.rop(region, kind, masks, False)
        elif op in (0xB0, 0xBD):  # N_LINESEGS, N_ROPLINE
            count = be32(b, c + 4) & 0x3FF
            length = 20 + 8 * count
            if op == 0xBD:
                kind, masks = rop_reduce(b[c] & 15, b[c + 1], b[c + 2], b[c + 3])
            plain = word_pixel(b, c)
            for k in range(count):
                o = pos + 20 + 8 * k
                x1, y1 = be16(b, o) & 0x1FFF, be16(b, o + 2) & 0x1FFF
                x2, y2 = be16(b, o + 4) & 0x1FFF, be16(b, o + 6) & 0x1FFF
                if min(x1, x2) >= f.w or min(y1, y2) >= f.h or max(x1, x2) > f.w or max(y1, y2) > f.h:
                    break
                sloped = x1 != x2 and y1 != y2
                for px, py in line_pixels(x1, y1, x2, y2):
                    if px >= f.w or py >= f.h:
                        continue  # a start point on the far edge is not drawn
                    cell = f.px[py, px]
                    if op == 0xBD:
                        f.rop(cell, kind, masks, False)
                    elif sloped:
                        alpha = int(cell[3])
                        f.put(cell, (plain & 0xFFFFFF) | (alpha << 24))
                    else:
                        f.put(cell, plain)
        else:
            raise SystemExit("reference: opcode %#x not drawn here" % op)
        pos += length


def main():
    width, height, rows = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    pixels = np.fromfile(sys.argv[4], dtype=np.uint8)
    assert pixels.size == width * rows * 4, "background size"
    f = Frame(width, height, rows, pixels.copy())
    with open(sys.argv[5], "rb") as fh:
        stream = fh.read()
    render(f, stream)
    f.px.reshape(-1).tofile(sys.argv[6])


if __name__ == "__main__":
    main()
