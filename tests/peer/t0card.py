#!/usr/bin/python3
"""A scripted T=0 smart card for the virtual reader driver (vsmartcard-vpcd).

It connects to the reader's loopback port (argument 1) and speaks the
driver's socket protocol: every message is a 2-byte big-endian length and
its bytes; a 1-byte message from the reader is a control (0 power off,
1 power on, 2 reset, 4 the ATR is asked for), anything longer is a command
APDU, answered with the response APDU. Every command received is appended
as a hexadecimal line to the file named by argument 2 (when given).

ATR 3B 02 14 50: T=0 by default, two historical bytes at offset 2.

Commands:
  00 A4 04 00 Lc AID       -> 61 10 (16 bytes wait)
  00 C0 00 00 Le           -> the waiting bytes (at most Le) and 90 00, or
                              61 xx when more wait
  00 B0 00 00 00           -> 6C 08 (wrong length: 8)
  00 B0 00 00 08           -> 01..08 90 00
  00 CA 00 00 00           -> 61 04, then chained: 4 bytes + 61 03,
                              3 bytes + 90 00
  00 EE 00 00 00           -> 61 01 for ever (one byte per GET RESPONSE)
  anything else            -> 6D 00
Written from ISO 7816-4's description of T=0 status words, apart from the
library.
"""

import socket
import struct
import sys
import time

ATR = bytes([0x3B, 0x02, 0x14, 0x50])
FCI = bytes(range(0xA0, 0xB0))  # 16 bytes


def main():
    port = int(sys.argv[1])
    log = open(sys.argv[2], "a") if len(sys.argv) > 2 else None
    s = None
    for _ in range(100):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            break
        except OSError:
            time.sleep(0.1)
    if s is None:
        sys.exit(1)
    s.settimeout(None)
    waiting = b""
    forever = False
    chain = []

    def recv_exact(n):
        buf = b""
        while len(buf) < n:
            chunk = s.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def send(data):
        s.sendall(struct.pack(">H", len(data)) + data)

    try:
        while True:
            (n,) = struct.unpack(">H", recv_exact(2))
            msg = recv_exact(n)
            if n == 1:
                if msg[0] == 4:
                    send(ATR)
                elif msg[0] in (0, 2):
                    waiting, forever, chain = b"", False, []
                continue
            if log:
                log.write(msg.hex() + "\n")
                log.flush()
            ins = msg[1] if len(msg) > 1 else 0
            le = msg[4] if len(msg) >= 5 else 0
            if ins == 0xA4:
                waiting, chain = FCI, []
                send(bytes([0x61, len(waiting)]))
            elif ins == 0xC0:
                if forever:
                    send(b"\x55\x61\x01")
                elif chain:
                    part = chain.pop(0)
                    sw = bytes([0x61, len(chain[0])]) if chain else b"\x90\x00"
                    send(part + sw)
                elif waiting:
                    want = le if le else 256
                    part, waiting = waiting[:want], waiting[want:]
                    sw = bytes([0x61, len(waiting)]) if waiting else b"\x90\x00"
                    send(part + sw)
                else:
                    send(b"\x6F\x00")
            elif ins == 0xB0:
                if le == 8:
                    send(bytes(range(1, 9)) + b"\x90\x00")
                else:
                    send(b"\x6C\x08")
            elif ins == 0xCA:
                chain = [b"\x11\x12\x13\x14", b"\x21\x22\x23"]
                send(b"\x61\x04")
            elif ins == 0xEE:
                forever = True
                send(b"\x61\x01")
            else:
                send(b"\x6D\x00")
    except (EOFError, OSError):
        pass


if __name__ == "__main__":
    main()
