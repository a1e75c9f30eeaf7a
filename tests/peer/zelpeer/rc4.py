"""RC4 of the render circuit: keyed with a 16-byte subkey, the first 256
keystream bytes dropped, and a keystream position counted from there.

The keystream comes from python3-cryptography's ARC4. Seeking forward
discards keystream; seeking backward starts again from the key (simple and
obviously right; datagrams are small)."""

import warnings

try:  # cryptography 43 and later
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4 as _ARC4
except ImportError:  # Debian's older releases
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from cryptography.hazmat.primitives.ciphers.algorithms import ARC4 as _ARC4
from cryptography.hazmat.primitives.ciphers import Cipher


class RC4:
    def __init__(self, key, drop=256):
        if not key:
            raise ValueError("empty key")
        self.key = bytes(key)
        self.drop = drop
        self.reset()

    def reset(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self._gen = Cipher(_ARC4(self.key), mode=None).encryptor()
        self.position = -self.drop
        self._skip(self.drop)

    def _skip(self, n):
        if n > 0:
            self._gen.update(bytes(n))
            self.position += n

    def keystream(self, n):
        out = self._gen.update(bytes(n))
        self.position += n
        return out

    def seek(self, position):
        if position < self.position:
            self.reset()
        self._skip(position - self.position)

    def crypt(self, data, position=None):
        """XORs data with the keystream at position (default: where the
        stream stands); the stream ends after it."""
        if position is not None:
            self.seek(position)
        ks = self.keystream(len(data))
        return (int.from_bytes(data, "big") ^ int.from_bytes(ks, "big")).to_bytes(len(data), "big")
