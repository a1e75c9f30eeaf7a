"""The protocol's base64 (own alphabet, no padding) and hexadecimal forms."""

ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./"
_VALUE = {c: i for i, c in enumerate(ALPHABET)}


def b64_encode(data: bytes) -> str:
    """Bytes, most significant bit first, cut into 6-bit groups; the last
    group is filled with zero bits; no padding character."""
    bits = "".join(f"{b:08b}" for b in data)
    if len(bits) % 6:
        bits += "0" * (6 - len(bits) % 6)
    return "".join(ALPHABET[int(bits[i:i + 6], 2)] for i in range(0, len(bits), 6))


def b64_decode(text: str) -> bytes:
    """Decodes up to the first character outside the alphabet; leftover bits
    (fewer than 8) are dropped."""
    bits = []
    for c in text:
        if c not in _VALUE:
            break
        bits.append(f"{_VALUE[c]:06b}")
    s = "".join(bits)
    n = len(s) // 8
    return bytes(int(s[i * 8:i * 8 + 8], 2) for i in range(n))


def words_of(v: int) -> int:
    """32-bit words a non-negative number uses (at least one)."""
    return max(1, (v.bit_length() + 31) // 32)


def big_to_b64(v: int, words: int | None = None) -> str:
    """A number as its words' bit string (32 bits a word, top word first,
    leading zeros of the top word included)."""
    w = words if words is not None else words_of(v)
    return b64_encode(v.to_bytes(4 * w, "big"))


def b64_to_big(text: str) -> int:
    """floor(6 * len / 32) words from the decoded bit string."""
    n = 0
    for c in text:
        if c not in _VALUE:
            break
        n += 1
    text = text[:n]
    w = 6 * n // 32
    bits = "".join(f"{_VALUE[c]:06b}" for c in text)[:32 * w]
    return int(bits, 2) if bits else 0


def hex_lower(data: bytes) -> str:
    return data.hex()


def hex_to_addr(text: str, size: int) -> bytes:
    """The session's compact hexadecimal address form: the address bytes as
    hexadecimal digits (read right-aligned)."""
    digits = text.strip()
    raw = bytes.fromhex(digits.rjust(2 * size, "0")[-2 * size:])
    return raw
