"""DSA for the peer: the client's 1024/160 signatures are checked with
python3-cryptography; the server's own 512/160 key (which that library will
not handle) signs with plain integers."""

import hashlib
import json
import os
import secrets

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import dsa as cdsa
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed, encode_dss_signature

from . import ber


def verify_with_library(p, q, g, y, digest: bytes, r: int, s: int) -> bool:
    """Standard DSA verification of a SHA-1 digest by python3-cryptography."""
    if not (0 < r < q and 0 < s < q):
        return False
    pub = cdsa.DSAPublicNumbers(y, cdsa.DSAParameterNumbers(p, q, g)).public_key()
    try:
        pub.verify(encode_dss_signature(r, s), digest, Prehashed(hashes.SHA1()))
        return True
    except InvalidSignature:
        return False


def verify_plain(p, q, g, y, h: int, r: int, s: int) -> bool:
    if not (0 < r < q and 0 < s < q):
        return False
    w = pow(s, -1, q)
    v = (pow(g, h * w % q, p) * pow(y, r * w % q, p)) % p % q
    return v == r


def sign_plain(p, q, g, x, h: int):
    while True:
        k = secrets.randbelow(q - 1) + 1
        r = pow(g, k, p) % q
        if r == 0:
            continue
        s = pow(k, -1, q) * (h + x * r) % q
        if s:
            return r, s


def fingerprint(p, q, g, y) -> str:
    """MD5 over the four INTEGERs y, p, q, g with nothing around them."""
    blob = ber.integer(y) + ber.integer(p) + ber.integer(q) + ber.integer(g)
    return hashlib.md5(blob).hexdigest()


def load_keys(directory: str):
    """The server's signing key and the client parameter table, as written
    by the generator script (JSON with hexadecimal numbers)."""
    with open(os.path.join(directory, "server_key.json")) as f:
        sk = {k: int(v, 16) if isinstance(v, str) else v for k, v in json.load(f).items()}
    with open(os.path.join(directory, "params_x1.json")) as f:
        table = [{k: int(v, 16) for k, v in e.items()} for e in json.load(f)]
    return sk, table
