"""A small BER reader and writer for the keys the client announces."""


class BerError(ValueError):
    pass


def _read_len(b: bytes, i: int):
    if i >= len(b):
        raise BerError("truncated length")
    first = b[i]
    i += 1
    if first < 0x80:
        return first, i
    n = first & 0x7F
    if n == 0 or n > 4 or i + n > len(b):
        raise BerError("bad length")
    return int.from_bytes(b[i:i + n], "big"), i + n


def read_item(b: bytes, i: int = 0):
    """Returns (identifier byte, content bytes, next offset). Only one-byte
    identifiers are needed here."""
    if i >= len(b):
        raise BerError("truncated item")
    ident = b[i]
    if ident & 0x1F == 0x1F:
        raise BerError("long tag numbers not used here")
    n, j = _read_len(b, i + 1)
    if j + n > len(b):
        raise BerError("content runs past the end")
    return ident, b[j:j + n], j + n


def read_integers(content: bytes):
    out, i = [], 0
    while i < len(content):
        ident, body, i = read_item(content, i)
        if ident != 0x02 or not body:
            raise BerError("expected INTEGER")
        out.append(int.from_bytes(body, "big", signed=True))
    return out


def parse_public_key(blob: bytes):
    """Full form [APPLICATION 0] {y, p, q, g} or indexed form
    [APPLICATION 1] {y, index}. Returns ("full", y, p, q, g) or
    ("indexed", y, index)."""
    ident, content, end = read_item(blob, 0)
    if end != len(blob):
        raise BerError("trailing bytes")
    ints = read_integers(content)
    if ident == 0x60 and len(ints) == 4:
        return ("full", *ints)
    if ident == 0x61 and len(ints) == 2:
        return ("indexed", *ints)
    raise BerError(f"unexpected key encoding {ident:#x} with {len(ints)} integers")


def integer(v: int) -> bytes:
    """DER/BER INTEGER of a non-negative number (minimal, 0x00 in front when
    the top bit is set)."""
    body = v.to_bytes(max(1, (v.bit_length() + 7) // 8), "big")
    if body[0] & 0x80:
        body = b"\0" + body
    return b"\x02" + length(len(body)) + body


def length(n: int) -> bytes:
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body
