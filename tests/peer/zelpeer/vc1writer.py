"""A small VC-1 stream writer for tests (Debian has no VC-1 encoder).

It writes what a decoder must handle without any motion search: intra
pictures whose 8x8 blocks carry only a DC value (flat or gradient pictures),
and P pictures whose macroblocks are all skipped (the previous picture again).

Forms:
  rcv(pictures, w, h, ext=True)   RCV file of simple-profile frames; ext=True
                                  writes the 0xC5 form (time stamp per frame,
                                  extension header) that ffmpeg's vc1test
                                  demuxer reads, ext=False the 0x85 form.
  advanced(pictures, w, h)        advanced-profile elementary stream: sequence
                                  header, entry point, then one frame unit per
                                  picture (start codes, emulation prevention),
                                  ending with an end-of-sequence unit.
A picture is ("I", dc) with dc(plane, bx, by) -> quantised DC level of the 8x8
block (plane 0 luma, 1 U, 2 V), or ("P",) for a fully skipped P picture.
rcv_frames / advanced_units give the pieces one by one (one per data block).

Command line: python3 -m zelpeer.vc1writer FORM OUT W H PATTERN...
  FORM rcv | rcv85 | adv (an entry point every two pictures); PATTERN I:flat:N | I:grad | P (N a DC level)
"""

import struct
import sys

from .bits import BitWriter

PQINDEX = 4  # uniform quantiser 4: DC scale 8, a DC level is about a sample value

# DC differential codes (table 0 of the DC differential tables): index 0 and
# the escape index 119; an escaped magnitude takes 8 bits at this quantiser.
DC_LUMA = {"zero": (0x1, 1), "esc": (0x6078F, 24)}
DC_CHROMA = {"zero": (0x0, 2), "esc": (0x60888F, 23)}
DC_SCALE = 8  # luma and chroma DC step at quantiser 4


def _dc_default():
    return (1024 + DC_SCALE // 2) // DC_SCALE


class _DcGrid:
    """Quantised DC levels of one plane's blocks, for prediction."""

    def __init__(self, bw, bh):
        self.bw, self.bh = bw, bh
        self.q = [[0] * bw for _ in range(bh)]

    def pred(self, bx, by):
        d = _dc_default()
        top = self.q[by - 1][bx] if by > 0 else d
        left = self.q[by][bx - 1] if bx > 0 else d
        topleft = self.q[by - 1][bx - 1] if bx > 0 and by > 0 else d
        return left if abs(top - topleft) <= abs(topleft - left) else top


def _put_dc(bw, table, diff):
    if diff == 0:
        bw.put(*table["zero"])
        return
    bw.put(*table["esc"])
    bw.put(abs(diff), 8)
    bw.put(1 if diff < 0 else 0, 1)


def _intra_macroblocks(bw, w, h, dc, advanced):
    mbw, mbh = (w + 15) // 16, (h + 15) // 16
    grids = [_DcGrid(mbw * 2, mbh * 2), _DcGrid(mbw, mbh), _DcGrid(mbw, mbh)]
    for my in range(mbh):
        for mx in range(mbw):
            bw.put(0x1, 1)  # CBPCY: no coded AC in any block
            if not advanced:
                bw.put(0, 1)  # ACPRED (advanced profile: a raw bitplane in the header)
            for k in range(6):
                if k < 4:
                    plane, bx, by, tab = 0, mx * 2 + (k & 1), my * 2 + (k >> 1), DC_LUMA
                else:
                    plane, bx, by, tab = k - 3, mx, my, DC_CHROMA
                g = grids[plane]
                level = max(1, min(255, int(dc(plane, bx, by))))
                _put_dc(bw, tab, level - g.pred(bx, by))
                g.q[by][bx] = level


def _bitplane_all_ones(bw, w, h):
    """A bitplane of ones: inverted, row-skip mode with every row empty."""
    bw.put(1, 1)  # INVERT
    bw.bits("010")  # IMODE row-skip
    for _ in range((h + 15) // 16):
        bw.put(0, 1)


def _bitplane_all_zeros(bw, w, h):
    bw.put(0, 1)
    bw.bits("010")
    for _ in range((h + 15) // 16):
        bw.put(0, 1)


def struct_c():
    """Simple-profile sequence-layer data (4 bytes)."""
    b = BitWriter()
    b.put(0, 2)  # PROFILE simple
    b.put(0, 2)  # reserved
    b.put(3, 3)  # FRMRTQ_POSTPROC
    b.put(31, 5)  # BITRTQ_POSTPROC
    b.put(0, 1)  # LOOPFILTER
    b.put(0, 1)  # reserved (X8)
    b.put(0, 1)  # MULTIRES
    b.put(1, 1)  # FASTTX
    b.put(1, 1)  # FASTUVMC
    b.put(0, 1)  # EXTENDED_MV
    b.put(0, 2)  # DQUANT
    b.put(0, 1)  # VSTRANSFORM
    b.put(0, 1)  # reserved
    b.put(0, 1)  # OVERLAP
    b.put(0, 1)  # SYNCMARKER
    b.put(0, 1)  # RANGERED
    b.put(0, 3)  # MAXBFRAMES
    b.put(0, 2)  # QUANTIZER implicit
    b.put(0, 1)  # FINTERPFLAG
    b.put(1, 1)  # RTM flag
    return b.flush()


def simple_frame(pic, w, h, count):
    b = BitWriter()
    b.put(count & 3, 2)  # FRMCNT
    if pic[0] == "I":
        b.put(0, 1)  # PTYPE I
        b.put(0, 7)  # buffer fullness
        b.put(PQINDEX, 5)
        b.put(0, 1)  # HALFQP
        b.put(0, 1)  # TRANSACFRM
        b.put(0, 1)  # TRANSACFRM2
        b.put(0, 1)  # TRANSDCTAB
        _intra_macroblocks(b, w, h, pic[1], False)
    else:
        b.put(1, 1)  # PTYPE P
        b.put(PQINDEX, 5)
        b.put(0, 1)  # HALFQP
        b.put(1, 1)  # MVMODE: one motion vector
        _bitplane_all_ones(b, w, h)  # SKIPMB
        b.put(0, 2)  # MVTAB
        b.put(0, 2)  # CBPTAB
        b.put(0, 1)  # TRANSACFRM
        b.put(0, 1)  # TRANSDCTAB
    return b.flush()


def rcv_header(w, h, frames, ext=True):
    seq = struct_c()
    out = struct.pack("<I", (frames & 0xFFFFFF) | ((0xC5 if ext else 0x85) << 24))
    out += struct.pack("<I", len(seq)) + seq + struct.pack("<II", h, w)
    if ext:
        # extension: level/buffer words and the frame rate
        out += struct.pack("<I", 12) + struct.pack("<III", 0x80000000, 0, 25)
    return out


def rcv_frames(pictures, w, h, ext=True):
    """The RCV header, then each frame with its size word (and time stamp)."""
    pieces = [rcv_header(w, h, len(pictures), ext)]
    for i, pic in enumerate(pictures):
        data = simple_frame(pic, w, h, i)
        key = 0x80000000 if pic[0] == "I" else 0
        if ext:
            pieces.append(struct.pack("<II", len(data) | key, i * 40) + data)
        else:
            pieces.append(struct.pack("<I", len(data)) + data)
    return pieces


def rcv(pictures, w, h, ext=True):
    return b"".join(rcv_frames(pictures, w, h, ext))


# ---------------------------------------------------------------- advanced

def escape(data):
    """Emulation prevention: 00 00 0x (x <= 3) becomes 00 00 03 0x."""
    out = bytearray()
    zeros = 0
    for c in data:
        if zeros >= 2 and c <= 3:
            out.append(3)
            zeros = 0
        out.append(c)
        zeros = zeros + 1 if c == 0 else 0
    return bytes(out)


def _flush_with_stuffing(b):
    # pad with a 1 then zeros to the byte boundary
    b.put(1, 1)
    return b.flush()


def sequence_header(w, h, level=1):
    b = BitWriter()
    b.put(3, 2)  # PROFILE advanced
    b.put(level, 3)  # LEVEL
    b.put(1, 2)  # COLORDIFF_FORMAT 4:2:0
    b.put(3, 3)  # FRMRTQ_POSTPROC
    b.put(31, 5)  # BITRTQ_POSTPROC
    b.put(0, 1)  # POSTPROCFLAG
    b.put(w // 2 - 1, 12)  # MAX_CODED_WIDTH
    b.put(h // 2 - 1, 12)  # MAX_CODED_HEIGHT
    b.put(0, 1)  # PULLDOWN
    b.put(0, 1)  # INTERLACE
    b.put(0, 1)  # TFCNTRFLAG
    b.put(0, 1)  # FINTERPFLAG
    b.put(0, 1)  # reserved
    b.put(0, 1)  # PSF
    b.put(0, 1)  # DISPLAY_EXT
    b.put(0, 1)  # HRD_PARAM_FLAG
    return b"\x00\x00\x01\x0f" + escape(_flush_with_stuffing(b))


def entry_point():
    b = BitWriter()
    b.put(0, 1)  # BROKEN_LINK
    b.put(1, 1)  # CLOSED_ENTRY
    b.put(0, 1)  # PANSCAN_FLAG
    b.put(0, 1)  # REFDIST_FLAG
    b.put(0, 1)  # LOOPFILTER
    b.put(1, 1)  # FASTUVMC
    b.put(0, 1)  # EXTENDED_MV
    b.put(0, 2)  # DQUANT
    b.put(0, 1)  # VSTRANSFORM
    b.put(0, 1)  # OVERLAP
    b.put(0, 2)  # QUANTIZER implicit
    b.put(0, 1)  # CODED_SIZE_FLAG
    b.put(0, 1)  # RANGE_MAPY_FLAG
    b.put(0, 1)  # RANGE_MAPUV_FLAG
    return b"\x00\x00\x01\x0e" + escape(_flush_with_stuffing(b))


def advanced_frame(pic, w, h):
    b = BitWriter()
    if pic[0] == "I":
        b.bits("110")  # PTYPE I
        b.put(0, 1)  # RNDCTRL
        b.put(PQINDEX, 5)
        b.put(0, 1)  # HALFQP
        _bitplane_all_zeros(b, w, h)  # ACPRED
        b.put(0, 1)  # TRANSACFRM
        b.put(0, 1)  # TRANSACFRM2
        b.put(0, 1)  # TRANSDCTAB
        _intra_macroblocks(b, w, h, pic[1], True)
    else:
        b.bits("1111")  # PTYPE skipped
    return b"\x00\x00\x01\x0d" + escape(_flush_with_stuffing(b))


def advanced_units(pictures, w, h, entry_every=0):
    units = [sequence_header(w, h), entry_point()]
    for i, pic in enumerate(pictures):
        if entry_every and i and i % entry_every == 0:
            units.append(entry_point())
        units.append(advanced_frame(pic, w, h))
    units.append(b"\x00\x00\x01\x0a")
    return units


def advanced(pictures, w, h, entry_every=0):
    return b"".join(advanced_units(pictures, w, h, entry_every))


# ---------------------------------------------------------------- patterns

def flat(level):
    return lambda plane, bx, by: level if plane == 0 else 128


def gradient(w, h):
    def dc(plane, bx, by):
        if plane == 0:
            return 30 + (bx * 160) // max(1, (w // 8) - 1) + (by * 40) // max(1, (h // 8) - 1)
        if plane == 1:
            return 90 + (by * 60) // max(1, (h // 16) - 1)
        return 170 - (bx * 60) // max(1, (w // 16) - 1)
    return dc


def parse_pattern(items, w, h):
    pics = []
    for it in items:
        f = it.split(":")
        if f[0] == "P":
            pics.append(("P",))
        elif f[1] == "flat":
            pics.append(("I", flat(int(f[2]))))
        else:
            pics.append(("I", gradient(w, h)))
    return pics


def main(argv):
    form, out, w, h = argv[0], argv[1], int(argv[2]), int(argv[3])
    pics = parse_pattern(argv[4:], w, h)
    if form == "adv":
        data = advanced(pics, w, h, entry_every=2)
    else:
        data = rcv(pics, w, h, ext=(form == "rcv"))
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1:])
