"""Downstream display commands as the server writes them (network order).

Every command starts with a 32-bit word: the 8-bit opcode and a 24-bit
command sequence number. The sequence number is filled in when the command
is sent (Command.wire(seq)); the builders below leave it 0. Drawing commands
carry x, y, width, height as 16-bit fields in bytes 4-11.

Colours are given as 0xAARRGGBB (the frame buffer's pixel form); on the wire
a colour word is the bytes pad, blue, green, red, and a plain drawing stores
the pad byte as the pixel's alpha.
"""

import struct

N_SET32 = 0xA1
N_FILL = 0xA2
N_GLYPH = 0xA3
N_COPY = 0xA4
N_BILEVEL = 0xA5
N_SET24 = 0xA6
N_SET_DISPLAY = 0xA8
N_SET_CURSOR = 0xA9
N_SET_POINTER = 0xAA
N_SET_LOCKS = 0xAB
N_DAMAGE_REPAIR = 0xAC
N_FLUSH = 0xAF
N_KBD_ACK = 0xB9
N_ROPFILL = 0xBB
N_REQ_PERF = 0xD1

NAMES = {v: k for k, v in globals().items() if k.startswith("N_")}

# Upstream opcodes (client to server).
U_MOUSE = 0xC2
U_LOSS = 0xC4
U_CAPS = 0xC5
U_DEVICE = 0xC6
U_INPUT_STATE = 0xC7
U_MIC = 0xC9
U_KEY = 0xCA
U_STATUS = 0xCB
U_OFFSCREEN = 0xCD

DRAWING = {N_SET32, N_FILL, N_GLYPH, N_COPY, N_BILEVEL, N_SET24, N_ROPFILL}

SEQ_MASK = 0xFFFFFF


class Command:
    """One command: opcode, its bytes after word 0, and what it touches.

    rect: (x, y, w, h) of the frame it may change (None for control
    commands); src: the source rectangle of a copy."""

    def __init__(self, op, body, rect=None, src=None):
        self.op = op
        self.body = bytes(body)
        assert len(self.body) % 4 == 0, "commands are whole words"
        self.rect = rect
        self.src = src

    def __len__(self):
        return 4 + len(self.body)

    def wire(self, seq):
        return struct.pack(">I", (self.op << 24) | (seq & SEQ_MASK)) + self.body

    @property
    def name(self):
        return NAMES.get(self.op, "0x%02X" % self.op)


def colour_word(argb):
    """0xAARRGGBB -> the wire's pad, blue, green, red."""
    a, r, g, b = (argb >> 24) & 0xFF, (argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF
    return bytes((a, b, g, r))


def _rect(x, y, w, h):
    return struct.pack(">HHHH", x, y, w, h)


def _pad4(data):
    return bytes(data) + b"\0" * (-len(data) % 4)


def pack_bits(rows, width):
    """Rows of 0/1 (or strings of '.'/'#') -> the wire's bitmap: each row
    (width + 7) // 8 bytes, most significant bit the leftmost pixel."""
    out = bytearray()
    stride = (width + 7) // 8
    for row in rows:
        bits = [1 if c in (1, "#", "X", "1") else 0 for c in row]
        bits += [0] * (stride * 8 - len(bits))
        for k in range(stride):
            v = 0
            for b in bits[8 * k:8 * k + 8]:
                v = (v << 1) | b
            out.append(v)
    return bytes(out)


def fill(x, y, w, h, argb):
    return Command(N_FILL, _rect(x, y, w, h) + colour_word(argb), rect=(x, y, w, h))


def ropfill(x, y, w, h, rgb, rop):
    """rgb 0xRRGGBB; rop 0-15 in the low bits of the pad byte."""
    word = bytes((rop & 0x0F, rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF))
    return Command(N_ROPFILL, _rect(x, y, w, h) + word, rect=(x, y, w, h))


def copy(sx, sy, x, y, w, h):
    return Command(N_COPY, _rect(x, y, w, h) + struct.pack(">HH", sx, sy), rect=(x, y, w, h),
                   src=(sx, sy, w, h))


def glyph(x, y, w, h, argb, bitmap):
    """bitmap: packed rows (pack_bits); at most 516 bytes once padded."""
    assert len(bitmap) == h * ((w + 7) // 8)
    return Command(N_GLYPH, _rect(x, y, w, h) + colour_word(argb) + _pad4(bitmap), rect=(x, y, w, h))


def bilevel(x, y, w, h, bg, fg, bitmap):
    assert len(bitmap) == h * ((w + 7) // 8)
    return Command(N_BILEVEL, _rect(x, y, w, h) + colour_word(bg) + colour_word(fg) + _pad4(bitmap),
                   rect=(x, y, w, h))


def set32(x, y, w, h, pixels):
    """pixels: w * h values 0x??RRGGBB, row after row (drawn with alpha 0xFF)."""
    assert len(pixels) == w * h and 1 <= w * h <= 512
    body = b"".join(colour_word(p) for p in pixels)
    return Command(N_SET32, _rect(x, y, w, h) + body, rect=(x, y, w, h))


def set32_array(x, y, a):
    """set32 of an h x w numpy array of 0x??RRGGBB, its wire form made at
    once (set32 makes each pixel's word in Python: too slow for megabytes
    a second)."""
    import numpy as np
    h, w = a.shape
    assert 1 <= w * h <= 512
    v = np.asarray(a, dtype=np.uint32)
    word = ((v >> 24) << 24) | ((v & 0xFF) << 16) | (v & 0xFF00) | ((v >> 16) & 0xFF)
    return Command(N_SET32, _rect(x, y, w, h) + word.astype(">u4").tobytes(), rect=(x, y, w, h))


def set24(x, y, w, h, pixels):
    """pixels: w * h values 0xRRGGBB; each row blue, green, red, padded to 4."""
    assert len(pixels) == w * h
    rows = b""
    for r in range(h):
        row = b"".join(bytes((p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF)) for p in pixels[r * w:(r + 1) * w])
        rows += _pad4(row)
    assert 1 <= len(rows) <= 1536
    return Command(N_SET24, _rect(x, y, w, h) + rows, rect=(x, y, w, h))


def set_display(w, h):
    return Command(N_SET_DISPLAY, _rect(0, 0, 0, 0) + struct.pack(">HHHH", 0, 0, w, h))


def set_cursor(hx, hy, w, h, fg, bg, pointer, mask):
    """fg, bg 0xRRGGBB; pointer and mask planes packed with pack_bits."""
    plane = h * ((w + 7) // 8)
    assert len(pointer) == plane and len(mask) == plane
    return Command(N_SET_CURSOR, _rect(hx, hy, w, h) + colour_word(bg) + colour_word(fg) + _pad4(pointer + mask))


def set_pointer(x, y):
    return Command(N_SET_POINTER, _rect(x, y, 0, 0) + b"\0" * 4)


def flush(epoch):
    """N_FLUSH: its sequence number is that of the last command sent."""
    return Command(N_FLUSH, struct.pack(">I", epoch) + b"\0" * 16)


def damage_repair(epoch, seq):
    return Command(N_DAMAGE_REPAIR, _rect(0, 0, 0, 0) + struct.pack(">II", epoch, seq & SEQ_MASK))


def req_perf(flags):
    """Request flags: 1 status bodies, 2 off-screen area, 4 command cache."""
    return Command(N_REQ_PERF, _rect(flags, 0, 0, 0))


def kbd_ack(last, new):
    """Key acknowledgement: the last key sequence taken and the new base.
    (Bytes 4-11 are two 32-bit words, not the header's fields.)"""
    return Command(N_KBD_ACK, struct.pack(">II", last & 0xFFFFFFFF, new & 0xFFFFFFFF))
