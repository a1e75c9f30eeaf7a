"""MSB-first bit writer."""


class BitWriter:
    def __init__(self):
        self._out = bytearray()
        self._acc = 0
        self._n = 0

    def put(self, value, nbits):
        """Appends the low nbits of value, most significant bit first."""
        if nbits == 0:
            return
        if value < 0 or value >= (1 << nbits):
            raise ValueError("value %d does not fit %d bits" % (value, nbits))
        self._acc = (self._acc << nbits) | value
        self._n += nbits
        while self._n >= 8:
            self._n -= 8
            self._out.append((self._acc >> self._n) & 0xFF)
        self._acc &= (1 << self._n) - 1

    def bits(self, text):
        """Appends bits written as a string of '0' and '1'."""
        for c in text:
            self.put(1 if c == "1" else 0, 1)

    def flush(self):
        """Pads the last byte with zero bits; returns the bytes."""
        if self._n:
            self._out.append((self._acc << (8 - self._n)) & 0xFF)
            self._acc = 0
            self._n = 0
        return bytes(self._out)
