"""LZ blocks of the render circuit, as the server writes them.

A block is b"LZ", an MSB-first bit stream of tokens, and b"JH" starting at the
first byte after the bit stream (padding bits of its last byte are zero).

Tokens:
  0 vvvvvvv                 literal v (0..127)
  1 0 vvvvvvv               literal v + 128
  1 1 <distance> <length>   copy length bytes from distance bytes back
Distance: 0+6 bits (0..63), 10+9 bits (+64), 11+12 bits (+576); 11 and twelve
one bits (4671) ends the stream.
Length: k zero bits, a one bit, k bits f; length = 2**k + f + 2 (k <= 15).

Command line (used by the library's tests):
  python3 -m zelpeer.lz encode {literal|greedy} IN OUT
  python3 -m zelpeer.lz broken DIR     writes broken blocks and DIR/expect.txt

encode_literal_fast makes the literal block at some 10 MB a second (the
greedy writer makes about 120 KB a second), for a server streaming
megabytes a second.
"""

import os
import sys

from .bits import BitWriter

MAX_DISTANCE = 4670
MIN_LENGTH = 3
MAX_LENGTH = 65537
END_DISTANCE = 4671


def put_literal(w, byte):
    if byte < 128:
        w.put(0, 1)
        w.put(byte, 7)
    else:
        w.put(0b10, 2)
        w.put(byte - 128, 7)


def put_distance(w, d):
    if 0 <= d < 64:
        w.put(0, 1)
        w.put(d, 6)
    elif d < 576:
        w.put(0b10, 2)
        w.put(d - 64, 9)
    elif d <= END_DISTANCE:
        w.put(0b11, 2)
        w.put(d - 576, 12)
    else:
        raise ValueError("distance %d too far" % d)


def put_length(w, length):
    if not MIN_LENGTH <= length <= MAX_LENGTH:
        raise ValueError("length %d out of range" % length)
    n = length - 2
    k = n.bit_length() - 1
    w.put(0, k)
    w.put(1, 1)
    w.put(n - (1 << k), k)


def put_copy(w, distance, length):
    w.put(0b11, 2)
    put_distance(w, distance)
    put_length(w, length)


def put_end(w):
    w.put(0b11, 2)
    put_distance(w, END_DISTANCE)


def frame(bitstream):
    return b"LZ" + bitstream + b"JH"


def encode_literal(data):
    """Every byte as a literal."""
    w = BitWriter()
    for b in data:
        put_literal(w, b)
    put_end(w)
    return frame(w.flush())


def encode_literal_fast(data):
    """The same block as encode_literal, made with numpy: a byte below 128 is its own 8 bits (0 and 7 bits); one above
    is 1 0 and its low 7 bits, that is its own 8 bits with a 0 put in after
    the first."""
    import numpy as np
    b = np.frombuffer(bytes(data), dtype=np.uint8)
    high = np.flatnonzero(b >= 128)
    stream = np.insert(np.unpackbits(b), high * 8 + 1, 0)
    # The end: 1 1, then the distance 4671 as 1 1 and twelve one bits.
    stream = np.concatenate([stream, np.ones(16, dtype=np.uint8)])
    return frame(np.packbits(stream).tobytes())


def _find_match(data, pos, chains, max_chain=64):
    best_len, best_dist = 0, 0
    if pos + MIN_LENGTH > len(data):
        return 0, 0
    key = bytes(data[pos:pos + MIN_LENGTH])
    limit = min(MAX_LENGTH, len(data) - pos)
    for cand in reversed(chains.get(key, [])[-max_chain:]):
        dist = pos - cand
        if dist > MAX_DISTANCE:
            break
        n = 0
        # The match may run into the bytes it produces (dist < length).
        while n < limit and data[cand + n] == data[pos + n]:
            n += 1
        if n > best_len:
            best_len, best_dist = n, dist
            if n == limit:
                break
    return best_len, best_dist


def encode_greedy(data):
    """Longest match at each position (distance 1..4670), else a literal."""
    data = bytes(data)
    w = BitWriter()
    chains = {}
    pos = 0

    def remember(p):
        if p + MIN_LENGTH <= len(data):
            chains.setdefault(data[p:p + MIN_LENGTH], []).append(p)

    while pos < len(data):
        length, dist = _find_match(data, pos, chains)
        if length >= MIN_LENGTH:
            put_copy(w, dist, length)
            for p in range(pos, pos + length):
                remember(p)
            pos += length
        else:
            put_literal(w, data[pos])
            remember(pos)
            pos += 1
    put_end(w)
    return frame(w.flush())


def broken_blocks():
    """(name, block, expected result of the decoder) for deliberately bad or
    unusual blocks. -1 is a bad frame, 0 a copy before the start."""
    cases = []

    def stream(build, end=True):
        w = BitWriter()
        build(w)
        if end:
            put_end(w)
        return w.flush()

    abc = lambda w: [put_literal(w, b) for b in b"abc"]
    cases.append(("no_trailer", b"LZ" + stream(abc), -1))
    cases.append(("wrong_trailer", b"LZ" + stream(abc) + b"JX", -1))
    cases.append(("half_trailer", b"LZ" + stream(abc) + b"J", -1))
    cases.append(("wrong_magic", b"LX" + stream(abc) + b"JH", -1))
    cases.append(("too_short", b"L", -1))
    cases.append(("empty", b"", -1))
    cases.append(("magic_then_trailer", b"LZJH", -1))
    cases.append(("copy_before_start", frame(stream(lambda w: put_copy(w, 1, 3))), 0))
    cases.append(("copy_too_far_back",
                  frame(stream(lambda w: (abc(w), put_copy(w, 4, 3)))), 0))
    cases.append(("copy_distance_zero",
                  frame(stream(lambda w: (abc(w), put_copy(w, 0, 3)))), -1))
    # A copy far longer than any output buffer the render path uses.
    cases.append(("copy_overlong",
                  frame(stream(lambda w: (abc(w), put_copy(w, 1, MAX_LENGTH)))), -1))
    # The stream stops inside a length code (its zero run meets the input end).
    w = BitWriter()
    abc(w)
    w.put(0b11, 2)
    put_distance(w, 2)
    w.put(0, 6)
    cases.append(("truncated_length", b"LZ" + w.flush(), -1))
    # Truncated inside a 12-bit distance.
    w = BitWriter()
    w.put(0b1111, 4)
    w.put(0, 3)
    cases.append(("truncated_distance", b"LZ" + w.flush(), -1))
    # Sixteen zero bits in a length code end the stream.
    w = BitWriter()
    abc(w)
    w.put(0b11, 2)
    put_distance(w, 1)
    w.put(0, 16)
    cases.append(("length_run_ends_stream", frame(w.flush()), 3))
    return cases


def _main(argv):
    if len(argv) == 4 and argv[0] == "encode":
        data = open(argv[2], "rb").read()
        enc = {"literal": encode_literal, "greedy": encode_greedy}[argv[1]]
        open(argv[3], "wb").write(enc(data))
        return 0
    if len(argv) == 2 and argv[0] == "broken":
        os.makedirs(argv[1], exist_ok=True)
        with open(os.path.join(argv[1], "expect.txt"), "w") as f:
            for name, block, expect in broken_blocks():
                open(os.path.join(argv[1], name + ".lz"), "wb").write(block)
                f.write("%s %d\n" % (name, expect))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
