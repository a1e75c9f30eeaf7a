"""Keys and mouse on the render circuit as the server sees them.

Upstream, the client sends an input state (opcode 0xC7) after every key and
mouse report:
  keyboard form  0xC7 + stamp, three rectangles (24 bytes), the mouse
                 record (0xC2, 12 bytes) at 28, then the unacknowledged key
                 records, 16 bytes each, oldest first
  broadcast form 56 bytes: header and rectangles, the last key record at 28,
                 the mouse record at 44
Key record: word 0 = 0xCA << 24 | stamp bits 23-10 | sequence bits 17-8;
byte 4 sequence bits 7-0; 5 country; 6 locks; 7 modifiers; 8-15 usages.

Downstream, the server acknowledges keys with N_KBD_ACK (0xB9, 12 bytes):
word 0 = 0xB9 << 24 | command sequence, bytes 4-7 the last key sequence
taken, bytes 8-11 a new base (0: none). The connection whose N_KBD_ACK came
last is where the client sends its keys.

KeyFlow is the server's side: it takes every key once, in order, checks the
numbering, and acknowledges on the keyboard circuit every ack_every-th
packet that carries keys, so keys are resent until acknowledged. Mouse
reports whose y is a marker steer it:
  9001  name a new circuit "B" the keyboard circuit (an N_KBD_ACK from it)
  9002  hold acknowledgements back (reported once as "acks_held")
  9003  acknowledge again (reported once as "acks_resumed")
  9999  write the summary and end
Its first N_KBD_ACK goes out when the first broadcast input state arrives.

An MTU probe is a keyboard packet of empty key records (every field after
the sequence zero) whose numbering starts again at 2: the client resets its
key sequence for it. KeyFlow reports it ("probe": keys, datagram size) and
takes its keys as a fresh numbering.

Each circuit is a zelpeer.rendersrv.RenderServer (one UDP source address
and port: numbered commands, N_FLUSH while idle, LZ, RC4 with the crypto
extension, loss repair, impairments); serve() runs KeyFlow over them.
"""

import struct

from . import commands as C
from .render import CLIENT_MAX, F_EXTENSION
from .rendersrv import DEFAULT_KEY_ID, Impairments, RenderServer

OP_MOUSE = 0xC2
OP_INPUT_STATE = 0xC7
OP_KEY = 0xCA
OP_KBD_ACK = 0xB9
KEY_SIZE = 16
STATE_HEADER = 40
BROADCAST_SIZE = 56
MARK_SWITCH = 9001
MARK_HOLD = 9002
MARK_RESUME = 9003
MARK_END = 9999


def parse_key(rec):
    """A 16-byte key record as a dict (seq holds the 18 bits it carries)."""
    w = int.from_bytes(rec[0:4], "big")
    return {"op": w >> 24, "seq": ((w & 0x3FF) << 8) | rec[4], "stamp": w & 0xFFFC00,
            "country": rec[5], "locks": rec[6], "mods": rec[7], "usages": list(rec[8:16])}


def is_empty_key(rec):
    """A key record with nothing after its sequence: no key, no modifier."""
    return rec[0] == OP_KEY and not any(rec[5:16])


def parse_mouse(rec):
    return {"op": rec[0], "buttons": rec[5], "x": int.from_bytes(rec[6:8], "big"),
            "y": int.from_bytes(rec[8:10], "big")}


def parse_input_state(payload):
    """("keyboard", mouse, rects, keys) or ("broadcast", mouse, rects,
    last key) for an input state; None for any other command."""
    if len(payload) < STATE_HEADER or payload[0] != OP_INPUT_STATE:
        return None
    rects = struct.unpack(">12H", payload[4:28])
    if len(payload) == BROADCAST_SIZE and payload[28] == OP_KEY and payload[44] == OP_MOUSE:
        return ("broadcast", parse_mouse(payload[44:56]), rects, parse_key(payload[28:44]))
    if payload[28] != OP_MOUSE or (len(payload) - STATE_HEADER) % KEY_SIZE:
        raise ValueError("malformed input state of %d bytes" % len(payload))
    keys = [parse_key(payload[i:i + KEY_SIZE]) for i in range(STATE_HEADER, len(payload), KEY_SIZE)]
    return ("keyboard", parse_mouse(payload[28:40]), rects, keys)


def _extend(seq18, near):
    """The 32-bit sequence number nearest to near with these low 18 bits."""
    full = (near & ~0x3FFFF) | seq18
    if full - near > 0x20000:
        full -= 0x40000
    elif near - full > 0x20000:
        full += 0x40000
    return full


class KeyFlow:
    """new_circuit(name) -> a RenderServer; KeyFlow takes its input states."""

    def __init__(self, report, new_circuit, ack_every=3, name_circuit=None):
        self.report = report
        self.new_circuit = new_circuit
        self.name_circuit = name_circuit  # name_circuit(port): a callme on the session channel
        self.ack_every = ack_every
        self.circuits = {}
        self.names = {}
        self.keyboard = None      # the circuit whose N_KBD_ACK went out last
        self.answered = False     # a keyboard packet came after the first acknowledgement
        self.named = False        # the first acknowledgement was sent
        self.last = None          # the last key sequence taken (32 bits)
        self.accepted = []        # "circuit:seq:usage"
        self.sightings = {}       # seq -> packets that carried it
        self.packets_with_keys = 0
        self.max_keys = 0
        self.max_datagram = 0
        self.errors = []
        self.held = False
        self.done = False

    def open(self, name):
        srv = self.new_circuit(name)
        # Every circuit but the first is announced with a callme: the client
        # takes keys only on connections the session named.
        if self.circuits and self.name_circuit:
            self.name_circuit(srv.sock.getsockname()[1])
        srv.handlers[OP_INPUT_STATE] = self.on_input_state
        self.circuits[name] = srv
        self.names[srv] = name
        return srv

    def start(self):
        self.open("A").heartbeat()

    def error(self, text):
        self.errors.append(text)
        self.report("key_error", message=text)

    def acknowledge(self, name, last):
        self.circuits[name].send([C.kbd_ack(last, 0)])
        self.keyboard = name
        self.report("kbd_ack", circuit=name, last=last)

    def on_input_state(self, srv, payload, rec):
        raw = 16 + (8 if rec["flags"] & F_EXTENSION else 0) + len(payload)
        try:
            self.take(self.names[srv], raw, payload)
        except ValueError as e:
            self.error(str(e))

    def take(self, name, raw_length, payload):
        self.max_datagram = max(self.max_datagram, raw_length)
        if raw_length > CLIENT_MAX:
            self.error("datagram of %d bytes" % raw_length)
        state = parse_input_state(payload)
        if state is None:
            return
        form, mouse, rects, keys = state
        if form == "broadcast":
            self.report("broadcast", circuit=name, last_key=payload[28:44].hex(), keys_seen=len(self.sightings),
                        width=rects[2], height=rects[3])
            if not self.answered:
                # The first acknowledgement only names the circuit: its
                # numbers must not remove anything. Sent again while the
                # client has not answered (it may have been lost); a resend
                # may arrive after the first one and after the client's
                # first keys, so it acknowledges only what was seen (nothing
                # before the first key, which is numbered 2).
                self.acknowledge(name, 50 if not self.named else (self.last if self.last is not None else 1))
                self.named = True
            return
        if (keys and keys[0]["seq"] == 2 and (self.last is None or _extend(keys[-1]["seq"], self.last) != self.last)
                and all(is_empty_key(payload[i:i + KEY_SIZE]) for i in range(STATE_HEADER, len(payload), KEY_SIZE))):
            # A new probe (a packet carrying one already taken is a resend).
            self.report("probe", circuit=name, keys=len(keys), datagram=raw_length)
            self.last = None
        self.max_keys = max(self.max_keys, len(keys))
        self.report("input", circuit=name, keys=len(keys),
                    first=keys[0]["seq"] if keys else -1, x=mouse["x"], y=mouse["y"], buttons=mouse["buttons"])
        if self.keyboard is None:
            self.error("input state before any acknowledgement")
        if name == self.keyboard:
            self.answered = True
        for k, nxt in zip(keys, keys[1:]):
            if (nxt["seq"] - k["seq"]) & 0x3FFFF != 1:
                self.error("sequences %d then %d in one packet" % (k["seq"], nxt["seq"]))
        for k in keys:
            if k["op"] != OP_KEY:
                self.error("key record with opcode 0x%02X" % k["op"])
            seq = k["seq"] if self.last is None else _extend(k["seq"], self.last)
            self.sightings[seq] = self.sightings.get(seq, 0) + 1
            if self.last is not None and seq <= self.last:
                continue
            if self.last is not None and seq != self.last + 1:
                self.error("key %d after %d: keys lost" % (seq, self.last))
            self.last = seq
            self.accepted.append("%s:%d:%d" % (name, seq, k["usages"][0]))
        if keys and name == self.keyboard and not self.held:
            self.packets_with_keys += 1
            if self.packets_with_keys % self.ack_every == 0:
                self.acknowledge(name, self.last)
        if mouse["y"] == MARK_HOLD and not self.held:
            self.held = True
            self.report("acks_held", circuit=name)
        elif mouse["y"] == MARK_RESUME and self.held:
            self.held = False
            self.report("acks_resumed", circuit=name)
        elif mouse["y"] == MARK_SWITCH and name != "B":
            # Sent again for every marker still arriving on the old circuit.
            if "B" not in self.circuits:
                self.open("B")
            self.acknowledge("B", self.last if self.last is not None else 0)
        elif mouse["y"] == MARK_END and not self.done:
            self.done = True
            self.summary()

    def summary(self):
        for name, srv in sorted(self.circuits.items()):
            for e in srv.errors:
                self.errors.append("%s: %s" % (name, e))
        order = sorted(self.sightings)
        self.report("key_summary", accepted=",".join(self.accepted),
                    sightings=",".join("%d:%d" % (s, self.sightings[s]) for s in order),
                    max_keys=self.max_keys, max_datagram=self.max_datagram, errors="; ".join(self.errors),
                    loss_reports=sum(len(srv.loss_reports) for srv in self.circuits.values()),
                    dropped=sum(srv.stats["dropped"] for srv in self.circuits.values()))


def serve(report, client, master, stop, ack_every=3, bind=None, key_id=DEFAULT_KEY_ID, impair=None,
          name_circuit=None):
    """Runs KeyFlow towards the client's render address until the end
    marker or stop (a threading.Event). impair() -> Impairments for each
    circuit (none: a clean circuit)."""
    def new_circuit(name):
        return RenderServer(client, master=master, key_id=key_id, impair=impair() if impair else Impairments(),
                            bind=bind)

    flow = KeyFlow(report, new_circuit, ack_every, name_circuit)
    flow.start()
    try:
        while not stop.is_set() and not flow.done:
            for srv in list(flow.circuits.values()):
                srv.poll(0.005)
    finally:
        for srv in flow.circuits.values():
            srv.close()
    return flow
