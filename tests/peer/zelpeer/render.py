"""Render-circuit datagrams as the server sees them.

Header, 16 bytes, big-endian:
  0-1 sequence   2-3 continuation length (down) / 0 (up)
  4-5 status echo (down) / status sequence (up)   6-7 hold time
  8-9 bandwidth ask (down) / grant (up)   10 zero   11 queue ask / grant
  12-13 last sequence taken (up)   14-15 flags
Crypto extension (flag 0x0010), 8 bytes: keystream position, key id.

Subkeys: PRF(master key, b"session keys" XOR key id repeated, 32 bytes):
bytes 0-15 key the client-to-server stream, 16-31 the server-to-client one.

Command line (used by the library's tests):
  python3 -m zelpeer.render decode [--master HEX] FILE...
prints one line of key=value fields per datagram file.
"""

import bisect
import struct
import sys

from .prf import prf
from .rc4 import RC4

HEADER = struct.Struct(">HHHHHBBHH")
assert HEADER.size == 16

F_VALID_MASK = 0x0F00
F_VALID = 0x0900
F_FROM_CLIENT = 0x0008
F_UP_CRYPT = 0x0001
F_DOWN_CRYPT = 0x0002
F_EXT_SEEN = 0x0004
F_EXTENSION = 0x0010
F_ENCIPHERED = 0x0040
F_COMPRESSED = 0x0080
F_NO_SEQ_CHECK = 0x1000
F_COMPRESSION = 0x2000
F_LOSSLESS = 0x4000

CLIENT_MAX = 1448
LABEL = b"session keys"


def subkeys(master, key_id):
    """(up key, down key) for a key id."""
    idb = struct.pack(">I", key_id & 0xFFFFFFFF)
    label = bytes(c ^ idb[k % 4] for k, c in enumerate(LABEL))
    out = prf(master, label, 32, compat=True)
    return out[:16], out[16:32]


class Header:
    FIELDS = ("seq", "cont", "status", "hold", "bw", "pad", "queue", "last", "flags")

    def __init__(self, **kw):
        for f in self.FIELDS:
            setattr(self, f, kw.get(f, 0))

    @classmethod
    def parse(cls, data):
        if len(data) < 16:
            raise ValueError("datagram shorter than a header")
        return cls(**dict(zip(cls.FIELDS, HEADER.unpack_from(data))))

    def pack(self):
        return HEADER.pack(*(getattr(self, f) for f in self.FIELDS))


# Upstream commands whose shape is known: opcode -> check of a payload
# that starts with it. Random bytes (a payload deciphered under a key the
# client did not use) pass the checks of the commands a session sends
# with a chance of 2^-23 or less (the media replies 0xCC and 0xCF,
# which only their length checks, 2^-7).
def _loss(p):
    # 16-byte entries: opcode, epoch (below 2^16), two 24-bit numbers.
    return (len(p) >= 16 and len(p) % 16 == 0 and
            all(p[k] == 0xC4 and p[k + 4] == p[k + 5] == p[k + 8] == p[k + 12] == 0 for k in range(0, len(p), 16)))


def _input_state(p):
    if len(p) == 56 and p[28] == 0xCA and p[44] == 0xC2:
        return True
    return len(p) >= 40 and p[28] == 0xC2 and (len(p) - 40) % 16 == 0


_SHAPES = {
    0xC4: _loss,
    # 18 or 19 entries of two words, each opening with the opcode.
    0xC5: lambda p: len(p) in (144, 152) and all(p[k] == 0xC5 for k in range(0, len(p), 8)),
    # Bytes 4-5: the length of the body that follows them.
    0xC6: lambda p: len(p) >= 6 and struct.unpack_from(">H", p, 4)[0] + 4 == len(p),
    0xC7: _input_state,
    # The port (5498, or 0 for a refusal or stop), then two zero bytes.
    0xC9: lambda p: len(p) == 8 and p[4:8] in (b"\x15\x7a\0\0", b"\0\0\0\0"),
    0xCB: lambda p: len(p) == 24 and p[4] == 0 and p[5] == 24,
    0xCC: lambda p: len(p) in (20, 32),
    0xCD: lambda p: len(p) == 12 and p[4] == 0 and p[5] == 0,
    0xCF: lambda p: len(p) in (20, 32),
}


def plausible_upstream(payload):
    """Whether a deciphered upstream payload has the shape of a client
    command."""
    shape = _SHAPES.get(payload[0]) if payload else None
    return bool(shape and shape(payload))


class UpKeys:
    """What the client enciphered upstream, under every master key of the
    session (masters: a list the session appends each renewed key to; its
    index is the key's generation).

    A datagram names only a key id: the generation is the one whose up key
    deciphers it into a client command (with one master key no choice is
    made). Every (generation, key id) stream keeps the keystream ranges its
    datagrams used; a range that overlaps one used before is a position
    enciphered twice, which the client must never do (reused, one line per
    case)."""

    def __init__(self, masters):
        self.masters = masters
        self.ciphers = {}       # (generation, key id) -> RC4 of the up key
        self.ranges = {}        # (generation, key id) -> sorted [(start, end)]
        self.counts = {}        # (generation, key id) -> datagrams
        self.reused = []
        self.ambiguous = 0      # deciphered into a command under two keys

    def _cipher(self, gen, key_id):
        c = self.ciphers.get((gen, key_id))
        if c is None:
            c = self.ciphers[(gen, key_id)] = RC4(subkeys(self.masters[gen], key_id)[0])
        return c

    def decipher(self, position, key_id, body):
        """(generation, payload) of an enciphered upstream payload; raises
        ValueError when no master key gives a client command."""
        gens = range(len(self.masters))
        if not gens:
            raise ValueError("enciphered datagram and no master key")
        found = []
        for gen in reversed(gens):
            p = self._cipher(gen, key_id).crypt(body, position)
            if len(gens) == 1 or plausible_upstream(p):
                found.append((gen, p))
        if not found:
            raise ValueError("upstream under key id 0x%x at %d deciphers under no master key (%d tried)"
                             % (key_id, position, len(gens)))
        if len(found) > 1:
            self.ambiguous += 1
            # The stream it continues (a client's up keystream runs on from
            # where its last payload ended), else one whose ranges it does
            # not overlap, else the newest.
            ends = [f for f in found if any(e == position for _, e in self.ranges.get((f[0], key_id), []))]
            fresh = [f for f in found if not self._overlaps(f[0], key_id, position, len(body))]
            found = ends or fresh or found
        gen, payload = found[0]
        self._note(gen, key_id, position, len(body))
        return gen, payload

    def _overlaps(self, gen, key_id, start, length):
        rs = self.ranges.get((gen, key_id), [])
        k = bisect.bisect_left(rs, (start, start))
        end = start + length
        return (k > 0 and rs[k - 1][1] > start) or (k < len(rs) and rs[k][0] < end)

    def _note(self, gen, key_id, start, length):
        key = (gen, key_id)
        self.counts[key] = self.counts.get(key, 0) + 1
        if length == 0:
            return
        if self._overlaps(gen, key_id, start, length):
            self.reused.append("master %d key id 0x%x: bytes %d-%d enciphered again"
                               % (gen, key_id, start, start + length - 1))
        bisect.insort(self.ranges.setdefault(key, []), (start, start + length))


class Upstream:
    """A client datagram taken apart (and deciphered when keys are known:
    one master key, with streams the RC4 states by key id, or an UpKeys
    book that finds the master key and notes the positions)."""

    def __init__(self, data, master=None, streams=None, book=None):
        self.raw = bytes(data)
        self.header = Header.parse(data)
        f = self.header.flags
        body = self.raw[16:]
        self.position = None
        self.key_id = None
        self.generation = None
        if (f & F_VALID_MASK) == F_VALID and f & F_EXTENSION:
            if len(body) < 8:
                raise ValueError("extension flag without extension")
            self.position, self.key_id = struct.unpack(">II", body[:8])
            body = body[8:]
        if (f & F_VALID_MASK) == F_VALID and f & F_ENCIPHERED:
            if book is not None:
                self.generation, body = book.decipher(self.position, self.key_id, body)
            else:
                if master is None:
                    raise ValueError("enciphered datagram and no master key")
                streams = {} if streams is None else streams
                if self.key_id not in streams:
                    streams[self.key_id] = RC4(subkeys(master, self.key_id)[0])
                body = streams[self.key_id].crypt(body, self.position)
        self.payload = body

    def describe(self):
        h = self.header
        parts = ["len=%d" % len(self.raw), "seq=%d" % h.seq, "cont=%d" % h.cont,
                 "status=%d" % h.status, "hold=%d" % h.hold, "bw=%d" % h.bw,
                 "pad=%d" % h.pad, "queue=%d" % h.queue, "last=%d" % h.last,
                 "flags=0x%04x" % h.flags]
        if self.position is None:
            parts.append("ext=none")
        else:
            parts.append("ext=%d/%d" % (self.position, self.key_id))
        parts.append("payload=%s" % (self.payload.hex() or "-"))
        return " ".join(parts)


def build_downstream(seq, payload=b"", cont=0, echo=0, hold=0, bw=1, queue=1,
                     flags=F_VALID, key_id=None, master=None, stream=None,
                     position=0, compress=None):
    """A server datagram. With key_id the extension is added (flag 0x0010);
    with a stream (RC4 keyed with the down key) the payload is enciphered at
    position (flag 0x0040); compress(payload) -> LZ block (flag 0x0080)."""
    if compress is not None:
        payload = compress(payload)
        flags |= F_COMPRESSED
    ext = b""
    if key_id is not None:
        flags |= F_EXTENSION
        if stream is None and master is not None:
            stream = RC4(subkeys(master, key_id)[1])
        if stream is not None:
            payload = stream.crypt(payload, position)
            flags |= F_ENCIPHERED
        ext = struct.pack(">II", position & 0xFFFFFFFF, key_id)
    h = Header(seq=seq, cont=cont, status=echo, hold=hold, bw=bw, queue=queue, flags=flags)
    return h.pack() + ext + payload


def _main(argv):
    if not argv or argv[0] != "decode":
        sys.stderr.write(__doc__)
        return 2
    args = argv[1:]
    master = None
    if len(args) >= 2 and args[0] == "--master":
        master = bytes.fromhex(args[1])
        args = args[2:]
    streams = {}
    for path in args:
        with open(path, "rb") as f:
            data = f.read()
        try:
            print(Upstream(data, master, streams).describe())
        except ValueError as e:
            print("error=%s" % str(e).replace(" ", "_"))
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
