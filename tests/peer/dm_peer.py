#!/usr/bin/python3
"""Device-manager test peer, driven one command per line on standard input;
one answer line per command on standard output: "ok key=value ..." or
"err reason". Texts and bytes travel as hexadecimal.

Commands (numbers may be written 0x...):
  start [host=127.0.0.1] [port=7011]   the device manager listens
  stop                                  the device manager is down
  drop                                  closes the client's connection
  connected [count=1] [timeout=10]      waits for the count-th connection
  send hex=HEX                          bytes to the client's connection
  lines word=W [count=1] [timeout=10] [start=0] [match=HEX(k=v,...)]
                                        -> n=K l0=HEX l1=HEX ...
  nlines                                -> n=number of lines so far
  svc_listen [port=0]                   -> port=P (a service port)
  svc_accept port=P [timeout=10]        -> id=I peer=ADDR:PORT
  svc_connect host=H port=P [src=S]     -> id=I local=ADDR:PORT
  pkt_send id=I cmd=C [val=] [addr=] [endp=] [rfu=] [status=] [payload=HEX]
           [plen=N] [magic=M] [chunks=N]
  raw_send id=I hex=HEX [chunks=N]
  pkt_recv id=I [timeout=5] [beats=0]  -> cmd= val= addr= endp= rfu= st= plen= payload=HEX
                                          or "ok none"
  heartbeats id=I                       -> n=N first=HEX
  wait_closed id=I [timeout=5]          -> closed=0|1
  svc_close id=I
  sc_send id=I text=HEX [block2=HEX] [rfu=N] [nonul=1]
                                        a smart-card bus request (0x8200)
  sc_apdu id=I apdu=HEX [seq=N] [offset=N]
                                        an "apdu" request for these bytes
  sc_recv id=I [timeout=5]             -> st= rfu= text=HEX data=HEX (block 1,
                                          block 2) or "ok none"
  pcsc reader=HEX apdu=HEX             -> resp=HEX atr=HEX (pyscard, straight
                                          to the reader)
  pcsc_attr reader=HEX id=N            -> rc=N value=HEX (a reader attribute)
  quit
"""

import os
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zelpeer.dmpeer import (DeviceManager, Packet, accept_service, connect_service, listen_service,  # noqa: E402
                            pcsc_attrib, pcsc_transmit, sc_apdu_block2, sc_request, sc_split)


def num(v, default=0):
    return int(v, 0) if v is not None else default


class Peer:
    def __init__(self):
        self.dm = None
        self.listeners = {}
        self.streams = {}
        self.next_id = 1

    def add_stream(self, s):
        i = self.next_id
        self.next_id += 1
        self.streams[i] = s
        return i

    def handle(self, op, a):
        if op == "start":
            self.dm = DeviceManager(a.get("host", "127.0.0.1"), num(a.get("port"), 7011))
            self.dm.start()
            return "ok"
        if op == "stop":
            if self.dm:
                self.dm.stop()
            return "ok"
        if op == "drop":
            self.dm.drop()
            return "ok"
        if op == "connected":
            ok = self.dm.wait_connected(num(a.get("count"), 1), float(a.get("timeout", 10)))
            return "ok" if ok else "err timeout"
        if op == "send":
            return "ok" if self.dm.send(bytes.fromhex(a["hex"])) else "err no connection"
        if op == "lines":
            match = None
            if "match" in a:
                match = dict(kv.split("=", 1) for kv in bytes.fromhex(a["match"]).decode().split(","))
            lines = self.dm.wait_lines(a["word"], num(a.get("count"), 1), float(a.get("timeout", 10)),
                                       num(a.get("start"), 0), match)
            parts = ["ok", "n=%d" % len(lines)]
            parts += ["l%d=%s" % (i, l.encode("latin-1").hex()) for i, l in enumerate(lines)]
            return " ".join(parts)
        if op == "nlines":
            return "ok n=%d" % len(self.dm.lines)
        if op == "svc_listen":
            s = listen_service("0.0.0.0", num(a.get("port"), 0))
            port = s.getsockname()[1]
            self.listeners[port] = s
            return "ok port=%d" % port
        if op == "svc_accept":
            st = accept_service(self.listeners[num(a["port"])], float(a.get("timeout", 10)))
            if not st:
                return "err timeout"
            h, p = st.sock.getpeername()[:2]
            return "ok id=%d peer=%s:%d" % (self.add_stream(st), h, p)
        if op == "svc_connect":
            try:
                st = connect_service(a["host"], num(a["port"]), a.get("src"))
            except OSError as e:
                return "err %s" % e.__class__.__name__
            h, p = st.sock.getsockname()[:2]
            return "ok id=%d local=%s:%d" % (self.add_stream(st), h, p)
        if op == "pcsc":
            resp, atr = pcsc_transmit(bytes.fromhex(a["reader"]).decode(), bytes.fromhex(a["apdu"]))
            return "ok resp=%s atr=%s" % (resp.hex(), atr.hex())
        if op == "pcsc_attr":
            rc, value = pcsc_attrib(bytes.fromhex(a["reader"]).decode(), num(a["id"]))
            return "ok rc=%d value=%s" % (rc, value.hex())
        st = self.streams.get(num(a.get("id"), 0))
        if op == "sc_send":
            p = sc_request(bytes.fromhex(a["text"]).decode("latin-1"), bytes.fromhex(a.get("block2", "")),
                           num(a["rfu"]) if "rfu" in a else None, a.get("nonul") != "1")
            st.send(p)
            return "ok"
        if op == "sc_apdu":
            seq = num(a.get("seq"), 1)
            b2 = sc_apdu_block2(bytes.fromhex(a["apdu"]), num(a.get("offset"), 0x20))
            text = "cmd=apdu seqnbr=%06d total_parts=000001 total_size=%06d" % (seq, len(b2))
            st.send(sc_request(text, b2))
            return "ok"
        if op == "sc_recv":
            p = st.recv(float(a.get("timeout", 5)))
            if p is None:
                return "ok none closed=%d" % (1 if st.closed else 0)
            text, data = sc_split(p)
            return "ok st=%d rfu=%d val=%d text=%s data=%s" % (p.status, p.rfu, p.val, text.encode("latin-1").hex(),
                                                                 data.hex())
        if op == "pkt_send":
            payload = bytes.fromhex(a.get("payload", ""))
            plen = num(a.get("plen")) if "plen" in a else None
            p = Packet(num(a["cmd"]), num(a.get("val"), len(payload)), num(a.get("addr")), num(a.get("endp")),
                       num(a.get("rfu")), num(a.get("status")), payload, plen, num(a.get("magic"), 0x4B57))
            try:
                st.send(p, num(a.get("chunks"), 1))
            except OSError as e:
                return "err %s" % e.__class__.__name__
            return "ok"
        if op == "raw_send":
            try:
                st.send(bytes.fromhex(a["hex"]), num(a.get("chunks"), 1))
            except OSError as e:
                return "err %s" % e.__class__.__name__
            return "ok"
        if op == "pkt_recv":
            p = st.recv(float(a.get("timeout", 5)), a.get("beats") == "1")
            if p is None:
                return "ok none closed=%d" % (1 if st.closed else 0)
            return "ok cmd=%d val=%d addr=%d endp=%d rfu=%d st=%d plen=%d payload=%s" % (
                p.cmd, p.val, p.addr, p.endp, p.rfu, p.status, p.packet_len, p.payload.hex())
        if op == "heartbeats":
            first = st.raw_heartbeats[0].hex() if st.raw_heartbeats else ""
            return "ok n=%d first=%s" % (st.heartbeats, first)
        if op == "wait_closed":
            return "ok closed=%d" % (1 if st.wait_closed(float(a.get("timeout", 5))) else 0)
        if op == "svc_close":
            st.close()
            return "ok"
        return "err unknown op"


def main():
    peer = Peer()
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        args = dict(w.split("=", 1) for w in words[1:] if "=" in w)
        try:
            out = peer.handle(words[0], args)
        except Exception as e:  # the test sees the failure as an answer
            traceback.print_exc(file=sys.stderr)
            out = "err %s" % e.__class__.__name__
        print(out, flush=True)
    if peer.dm:
        peer.dm.stop()
    for s in peer.streams.values():
        s.close()


if __name__ == "__main__":
    main()
