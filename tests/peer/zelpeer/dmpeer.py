"""Device-manager peer: the server side of device redirection.

DeviceManager listens on the device-manager port (7011), takes one client
connection at a time, reads its lines and sends callme/allocate/beat lines
(or any bytes, for misbehaviour). Service streams are the server-side ends of
the client's service connections: accepted on a service port (after a
callme or a version-2 clipboard allocation) or opened to the client's
listener (7777). Packets have a 16-byte big-endian header:

  magic 0x4B57, packet_len, cmd, val, addr (1 byte), endp (1 byte), rfu,
  status (signed 32 bits)

Written from the protocol's description, apart from the library.
"""

import select
import socket
import struct
import threading
import time

MAGIC = 0x4B57
HEARTBEAT = 0x0034
SEPARATORS = b"\x08\t\n "


def parse_line(text):
    """Cuts a line into (word, {key: value}); tokens are key or key=value."""
    tokens = [t for t in text.replace("\t", " ").split(" ") if t]
    if not tokens:
        return "", {}
    word = tokens[0].split("=", 1)[0]
    keys = {}
    order = []
    for t in tokens[1:]:
        k, _, v = t.partition("=")
        keys.setdefault(k, v)
        order.append(k)
    keys["__order__"] = order
    return word, keys


class Packet:
    def __init__(self, cmd, val=0, addr=0, endp=0, rfu=0, status=0, payload=b"", packet_len=None, magic=MAGIC):
        self.cmd, self.val, self.addr, self.endp = cmd, val, addr, endp
        self.rfu, self.status, self.payload = rfu, status, payload
        self.magic = magic
        self.packet_len = 16 + len(payload) if packet_len is None else packet_len

    def encode(self):
        return struct.pack(">HHHHBBHi", self.magic, self.packet_len & 0xFFFF, self.cmd, self.val & 0xFFFF,
                           self.addr, self.endp, self.rfu & 0xFFFF, self.status) + self.payload

    @staticmethod
    def decode_header(raw):
        magic, plen, cmd, val, addr, endp, rfu, status = struct.unpack(">HHHHBBHi", raw)
        p = Packet(cmd, val, addr, endp, rfu, status, b"", plen, magic)
        return p


class Stream:
    """One service connection, server side."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.closed = False
        self.heartbeats = 0
        self.raw_heartbeats = []

    def send(self, packet, chunks=1, pause=0.05):
        data = packet.encode() if isinstance(packet, Packet) else packet
        if chunks <= 1:
            self.sock.sendall(data)
            return
        step = max(1, (len(data) + chunks - 1) // chunks)
        for i in range(0, len(data), step):
            self.sock.sendall(data[i:i + step])
            time.sleep(pause)

    def _fill(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                return False
            chunk = self.sock.recv(65536)
            if not chunk:
                self.closed = True
                return False
            self.buf += chunk
        return True

    def recv(self, timeout=5.0, keep_heartbeats=False):
        """The next packet (heartbeats skipped unless asked), or None."""
        deadline = time.monotonic() + timeout
        while True:
            if not self._fill(16, deadline):
                return None
            p = Packet.decode_header(self.buf[:16])
            if p.magic != MAGIC or p.packet_len < 16:
                raise ValueError("bad packet header %r" % self.buf[:16])
            if not self._fill(p.packet_len, deadline):
                return None
            p.payload = self.buf[16:p.packet_len]
            raw = self.buf[:p.packet_len]
            self.buf = self.buf[p.packet_len:]
            if p.cmd == HEARTBEAT and not keep_heartbeats:
                self.heartbeats += 1
                self.raw_heartbeats.append(raw)
                continue
            return p

    def wait_closed(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([self.sock], [], [], left)
            if r:
                try:
                    chunk = self.sock.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    self.closed = True
                else:
                    self.buf += chunk
        return True

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        self.closed = True


class DeviceManager:
    """Listens on the device-manager port; one client connection at a time.
    A thread reads lines (a line ends at LF, CR or NUL)."""

    def __init__(self, host="127.0.0.1", port=7011):
        self.host, self.port = host, port
        self.lsock = None
        self.conn = None
        self.lines = []
        self.connections = 0
        self.cond = threading.Condition()
        self.thread = None
        self.running = False

    def start(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.port))
        s.listen(4)
        self.lsock = s
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def stop(self):
        """Stops listening and drops the client (the device manager is down)."""
        self.running = False
        if self.thread:
            self.thread.join(5)
        self.thread = None
        for s in (self.conn, self.lsock):
            if s:
                try:
                    s.close()
                except OSError:
                    pass
        self.conn = None
        self.lsock = None

    def drop(self):
        """Closes the client's connection; the client connects again."""
        with self.cond:
            c, self.conn = self.conn, None
        if c:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def _run(self):
        buf = b""
        while self.running:
            socks = [self.lsock] + ([self.conn] if self.conn else [])
            try:
                r, _, _ = select.select(socks, [], [], 0.1)
            except (OSError, ValueError):
                r = []
                with self.cond:
                    self.conn = None
            for s in r:
                if s is self.lsock:
                    c, _ = self.lsock.accept()
                    with self.cond:
                        if self.conn:
                            self.conn.close()
                        self.conn = c
                        self.connections += 1
                        buf = b""
                        self.cond.notify_all()
                    continue
                try:
                    chunk = s.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    with self.cond:
                        if self.conn is s:
                            self.conn = None
                        self.cond.notify_all()
                    s.close()
                    continue
                buf += chunk
                while True:
                    ends = [i for i in (buf.find(b"\n"), buf.find(b"\r"), buf.find(b"\0")) if i >= 0]
                    if not ends:
                        break
                    i = min(ends)
                    line, buf = buf[:i], buf[i + 1:]
                    if line:
                        with self.cond:
                            self.lines.append(line.decode("latin-1"))
                            self.cond.notify_all()

    def wait_connected(self, count=1, timeout=10.0):
        with self.cond:
            return self.cond.wait_for(lambda: self.connections >= count and self.conn is not None, timeout)

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        with self.cond:
            c = self.conn
        if not c:
            return False
        try:
            c.sendall(data)
        except OSError:
            return False
        return True

    def wait_lines(self, word, count=1, timeout=10.0, start=0, match=None):
        """The received lines with this message word (from index start) once
        there are count of them; fewer on time-out."""

        def found():
            out = []
            for line in self.lines[start:]:
                w, keys = parse_line(line)
                if w == word and (match is None or all(keys.get(k) == v for k, v in match.items())):
                    out.append(line)
            return out

        with self.cond:
            self.cond.wait_for(lambda: len(found()) >= count, timeout)
            return found()


def listen_service(host="127.0.0.1", port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(4)
    return s


def accept_service(lsock, timeout=10.0):
    r, _, _ = select.select([lsock], [], [], timeout)
    if not r:
        return None
    c, _ = lsock.accept()
    return Stream(c)


def connect_service(host, port, source=None, timeout=5.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        s.bind((source, 0))
    s.settimeout(timeout)
    s.connect((host, port))
    s.settimeout(None)
    return Stream(s)


# ------------------------------------------------------------ smart cards
#
# A smart-card service speaks the bus of protocol version 2 on its stream:
# packets of command 0x8200 whose payload holds block 1 (a key=value text
# ending with a NUL) at offset 0 and block 2 from offset rfu to the end.

SC_CMD = 0x8200


def sc_request(text, block2=b"", rfu=None, nul=True):
    """A bus request packet: block 1 from text, block 2 after it."""
    first = text.encode("latin-1") + (b"\0" if nul else b"")
    payload = first + block2
    return Packet(SC_CMD, len(payload), rfu=len(first) if rfu is None else rfu, payload=payload)


def sc_apdu_block2(apdu, offset=0x20):
    """Block 2 of an "apdu" request: the key text, padding up to offset, and
    the APDU bytes."""
    head = ("apdu_offset=%x apdu_length=%x" % (offset, len(apdu))).encode()
    if len(head) + 1 > offset:
        raise ValueError("offset too small for the key text")
    return head + b"\0" * (offset - len(head)) + apdu


def sc_split(packet):
    """(block 1 text, block 2 bytes) of an answer."""
    p = packet.payload
    end = p.find(b"\0")
    text = p[:end if end >= 0 else len(p)].decode("latin-1")
    return text, p[packet.rfu:]


def sc_keys(text):
    return dict(t.partition("=")[::2] for t in text.split() if t)


def pcsc_transmit(reader, apdu):
    """The APDU sent straight to the reader through PC/SC by pyscard (an
    independent client): the response bytes with the status word."""
    from smartcard.scard import SCARD_LEAVE_CARD  # python3-pyscard
    from smartcard.System import readers

    for r in readers():
        if str(r) == reader:
            c = r.createConnection()
            c.connect(disposition=SCARD_LEAVE_CARD)
            try:
                data, sw1, sw2 = c.transmit(list(apdu))
                return bytes(data) + bytes([sw1, sw2]), bytes(c.getATR())
            finally:
                c.disconnect()
    raise LookupError("no reader %s" % reader)


def pcsc_attrib(reader, attr):
    """A reader attribute read straight through PC/SC: (result, bytes)."""
    from smartcard import scard

    hr, ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    try:
        hr, h, _ = scard.SCardConnect(ctx, reader, scard.SCARD_SHARE_SHARED,
                                      scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
        if hr != scard.SCARD_S_SUCCESS:
            return hr & 0xFFFFFFFF, b""
        hr, value = scard.SCardGetAttrib(h, attr)
        scard.SCardDisconnect(h, scard.SCARD_LEAVE_CARD)
        return hr & 0xFFFFFFFF, bytes(value or [])
    finally:
        scard.SCardReleaseContext(ctx)
