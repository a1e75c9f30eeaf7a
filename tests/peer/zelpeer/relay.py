"""A relay on the render circuit's downstream path that loses what a bad link
loses right after a key change: the first datagrams sent under the new key;
or a stretch of the stream under the key in use.

It stands between the render server and the client and sees each datagram
as the network does: it reads only the clear header and the crypto
extension (keystream position and key id), never the server's state. A key
start is a datagram at keystream position 0 whose key id differs from the
previous enciphered datagram's, or that follows one of the same key id past
position 0 (the same id under a renewed master key). Position 0 of the
first datagram of the circuit is not a change.

From a key start on, the relay drops every datagram of that key while
either limit holds:
  count   the key's first `count` datagrams
  nbytes  datagrams that start within the key's first `nbytes` bytes of
          keystream
and lets everything after pass (the server enciphers in order, so its later
datagrams, its repairs included, come after them). skip: the first `skip`
key starts pass untouched. Clear datagrams, and every datagram when both
limits are 0, pass.

A range (at, length): under the circuit's first key (before any key change)
every datagram that starts within keystream bytes [at, at + length) is
dropped, once: the key in use loses that stretch (tens of megabytes, beyond
half the 16-bit datagram numbering, when length says so), and no later key.

    relay = KeyStartRelay(nbytes=100_000)
    if relay.passes(datagram): sock.sendto(datagram, client)
    relay.summary()  # relay_key_starts, relay_dropped, relay_dropped_bytes, relay_log
"""

import struct

from . import render


class KeyStartRelay:
    def __init__(self, count=0, nbytes=0, skip=0, at=0, length=0):
        self.count = max(0, int(count))
        self.nbytes = max(0, int(nbytes))
        self.skip = max(0, int(skip))
        self.at = max(0, int(at))
        self.length = max(0, int(length))
        self.ranged = 0         # datagrams dropped in the range
        self.key_id = None      # of the last enciphered datagram seen
        self.position = 0       # its keystream position
        self.starts = 0         # key changes seen
        self.dropping = False
        self.dropped_here = 0   # datagrams dropped at the current key start
        self.dropped = 0
        self.dropped_bytes = 0  # keystream bytes of the datagrams dropped
        self.log = []           # [key id, datagrams, keystream bytes] per key start hit

    def passes(self, data):
        """Whether the datagram goes on to the client."""
        if len(data) < render.HEADER.size + 8:
            return True
        flags = render.HEADER.unpack_from(data)[-1]
        if not flags & render.F_EXTENSION:
            return True
        position, key_id = struct.unpack_from(">II", data, render.HEADER.size)
        change = self.key_id is not None and position == 0 and (key_id != self.key_id or self.position > 0)
        self.key_id, self.position = key_id, position
        if self.length and self.starts == 0 and not change and self.at <= position < self.at + self.length:
            if self.ranged == 0:
                self.log.append([key_id, 0, 0])
            self.ranged += 1
            return self._drop(data)
        if change:
            self.starts += 1
            self.dropping = self.starts > self.skip and (self.count > 0 or self.nbytes > 0)
            self.dropped_here = 0
            if self.dropping:
                self.log.append([key_id, 0, 0])
        if not self.dropping:
            return True
        if self.dropped_here >= self.count and position >= self.nbytes:
            self.dropping = False
            return True
        self.dropped_here += 1
        return self._drop(data)

    def _drop(self, data):
        length = len(data) - render.HEADER.size - 8
        self.dropped += 1
        self.dropped_bytes += length
        self.log[-1][1] += 1
        self.log[-1][2] += length
        return False

    def summary(self):
        return {"relay_key_starts": self.starts, "relay_dropped": self.dropped,
                "relay_dropped_bytes": self.dropped_bytes, "relay_log": self.log[:20]}
