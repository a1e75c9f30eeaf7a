"""The render circuit as the server runs it: display commands in UDP datagrams
to the client's render port, the client's upstream traffic checked and
answered.

Downstream: commands get 24-bit sequence numbers (epoch 1) and are packed
into datagrams of at most Impairments.payload bytes; a command that does not
fit is moved to the next datagram, or split across datagrams (the next
datagram's continuation length says how many of its first bytes end it;
0xFFFF when the whole payload continues it). Each payload is LZ-compressed
(greedy) when compress is on, then RC4-enciphered with the down key of
key_id at the stream's keystream position, with the 8-byte extension.
A batch ends with N_FLUSH carrying the last sequence number; while idle the
server sends an N_FLUSH every Impairments.idle seconds, so that the client
keeps processing datagrams it holds for reordering. Compression is the
greedy LZ writer (about 120 KB a second), or with lz="literal" every byte a
literal (some 10 MB a second, for streams of megabytes a second).

Pace (Impairments.pace, bytes a second; 0: as fast as it goes): the server
sends its datagrams at that rate by the clock, whatever the client does (it
never waits for it): ahead of its pace it sleeps, behind it (a repair worked
out, the machine busy) it goes on at once and makes up at most 50 ms.
Datagrams the relay drops go at lost_pace (default the pace): the network
loses them, and a faster pace there only shortens the test. Between batches
a paced server does not pause.

Impairments (deterministic for a seed): drop (datagram sequence numbers
dropped at their first sending, and/or a rate), duplicate (rate: the datagram
is sent twice), reorder (rate: the datagram is held back and sent after the
next one), split (commands are cut at datagram ends instead of moved), rekey (every n
datagrams the next key id is taken: new subkeys, keystream from 0; at most
rekey_count times when that is not 0).
Datagram 1 (the display size) is never impaired.

Key renewal: with renewals (zelpeer.renewal.Renewals) the session channel
renews the master key now and then; the stream asks for a renewal when one
is due, sends no further batch of a script until the new master key came,
and takes it at its next datagram under the key id the renewal's policy
chooses (keystream from 0; datagram and command numbering go on).

Loss repair: every N_LOSS report names lost command ranges. The server
works out the damage of those commands (their rectangles, spread by later
copies that read from damaged areas), repaints it from its own model of the
picture as sent so far (N_SET32 tiles, or N_FILL runs where alpha is not
0xFF), resends a lost cursor, pointer or request-flags command when it is
still the latest of its kind, and sends N_DAMAGE_REPAIR with the highest
sequence number reported, then N_FLUSH.

Upstream: every client datagram is taken apart (deciphered with the up key
of its key id under the master key it was enciphered with, its keystream
range checked against all that (master key, key id) enciphered before:
render.UpKeys) and summed up in summary(): sequence numbers, status
packets with their grants and gaps, N_LOSS reports with the shortest gap
between two equal reports, and a count per opcode. handlers[opcode] =
fn(server, command bytes, datagram) lets other tests act on upstream
commands (keys, input state, ...); send(commands) sends more commands at any time from the
serving thread (call it from a handler, or from serve()'s tick callback).

Python use:
    srv = RenderServer(("127.0.0.1", port), master=key, key_id=7,
                       impair=Impairments(drop={5}, split=True), log=report)
    srv.run_batches(scripts.build("desktop"))   # sends, repairs, settles
    srv.serve(2.0)                              # keeps serving
    srv.summary(); srv.close()
"""

import bisect
import itertools
import random
import socket
import struct
import time

from . import commands as C
from . import lz, render
from .rc4 import RC4

DEFAULT_KEY_ID = 0x00C0FFEE
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
SCM_TIMESTAMPNS = SO_TIMESTAMPNS
SO_RXQ_OVFL = getattr(socket, "SO_RXQ_OVFL", 40)
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
# The upstream receive buffer: room for thousands of the client's datagrams
# while a large repair is computed.
UP_BUFFER = 8 << 20


class Impairments:
    def __init__(self, drop=(), drop_rate=0.0, duplicate=0.0, reorder=0.0, split=False,
                 payload=1200, compress=True, encrypt=True, seed=1, idle=0.05, gap=0.03, repair_delay=0.0,
                 burst=32, rekey=0, rekey_count=0, lz="greedy", pace=0, lost_pace=0):
        self.drop = set(drop)
        self.drop_rate = drop_rate
        self.duplicate = duplicate
        self.reorder = reorder
        self.split = split
        self.payload = max(16, min(int(payload), 3600)) // 4 * 4
        self.compress = compress
        self.encrypt = encrypt
        self.seed = seed
        self.idle = idle
        self.gap = gap
        self.repair_delay = repair_delay
        self.burst = max(1, burst)
        self.rekey = rekey
        self.rekey_count = rekey_count
        self.lz = lz
        self.pace = max(0, pace)
        self.lost_pace = max(0, lost_pace) or self.pace
        if self.pace:
            self.gap = 0.0


def _intersects(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


def _clip(r, w, h):
    x0, y0 = max(0, r[0]), max(0, r[1])
    x1, y1 = min(w, r[0] + r[2]), min(h, r[1] + r[3])
    if x1 <= x0 or y1 <= y0:
        return None
    return (x0, y0, x1 - x0, y1 - y0)


class RenderServer:
    def __init__(self, client, master=None, key_id=DEFAULT_KEY_ID, impair=None, log=None,
                 bind=None, bw_ask=20, queue_ask=64):
        from .model import Frame
        self.client = client
        self.imp = impair or Impairments()
        self.log = log or (lambda *a, **k: None)
        family = socket.AF_INET6 if ":" in client[0] else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((bind or ("::1" if family == socket.AF_INET6 else "127.0.0.1"), 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        # Upstream datagrams are timed by the kernel's arrival stamps, not
        # by when this thread gets round to reading them.
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        # The kernel's default receive buffer holds some 100 small datagrams:
        # the client's reports and status packets of a few seconds overflow
        # it while a large repair is worked out. A larger one (beyond
        # rmem_max where the server may), the socket drained between the
        # bursts of a repair, and the kernel's count of datagrams it dropped
        # for want of room (up_overflow in the summary).
        for opt in (SO_RCVBUFFORCE, socket.SO_RCVBUF):
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, opt, UP_BUFFER)
                break
            except OSError:
                continue
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, SO_RXQ_OVFL, 1)
        except OSError:
            pass
        self.up_buffer = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
        self.up_overflow = 0
        self.backlog = []           # (data, arrival stamp) read while busy, not yet taken
        self.taking = False         # the backlog is being taken (no nested take)
        self.master = master
        self.key_id = key_id
        self.down = RC4(render.subkeys(master, key_id)[1]) if master and self.imp.encrypt else None
        # Master keys in the order the session made them (the index is the
        # generation), the key ids the stream took, and the (generation, key
        # id) pairs it enciphered under (never two streams under one).
        self.masters = [master] if master else []
        self.up_book = render.UpKeys(self.masters)
        self.ids_used = [key_id]
        self.down_keys = {(0, key_id)}
        self.renewals = None
        self.renew_hooks = []       # fn(server) after each switch to a renewed key
        self.poll_hooks = []        # fn(server) at every pass of poll()
        self.position = 0
        self.rng = random.Random(self.imp.seed)
        self.bw_ask, self.queue_ask = bw_ask, queue_ask
        self.frame = Frame()
        self.epoch = 1
        self.seq = 0                # last command sequence number used
        self.dseq = 0               # last datagram sequence number used
        self.history = {}           # command sequence -> Command
        self.latest_of = {}         # opcode of a control command -> its latest sequence
        self.repaired = set()
        self.held = None            # a datagram held back for reordering
        self.handlers = {}
        self.stats = {"datagrams": 0, "dropped": 0, "duplicated": 0, "reordered": 0, "split": 0,
                      "commands": 0, "batches": 0, "rekeys": 0, "repairs": 0, "repaint_commands": 0, "resent": 0,
                      "bytes": 0}
        self.status_echo = None     # (status sequence, time received)
        self.up = []                # upstream datagrams: dicts
        self.loss_reports = []      # (time, tuple of ranges)
        self.last_loss = 0.0        # arrival stamp of the last loss report
        self.loss_answered = None   # monotonic time the last loss report was read and answered
        self.relay = None           # a relay on the downstream path (zelpeer.relay)
        self.relay_lost = set()     # commands with bytes in a datagram the relay dropped
        self.last_send = 0.0
        self.pace_at = 0.0          # monotonic time the paced stream has reached
        # Stretches the relay dropped: the last command with bytes in them,
        # when (wall time, ms) and at which datagram the stream passed again,
        # and the first loss report after that naming that command.
        self.stretches = []
        self.stream_end = None      # wall time (ms) and datagrams when the script's last batch went out
        self.switch_times = []      # wall time (ms) of each switch to a renewed key
        self.repair_log = []
        self.pending_repair = None  # (due time, latest ranges) with a repair delay
        self.errors = []

    # -- downstream -------------------------------------------------------
    def _header(self, seq, cont, flags):
        echo, hold = 0, 0
        if self.status_echo:
            echo = self.status_echo[0]
            hold = min(0xFFFF, int((time.monotonic() - self.status_echo[1]) * 1000))
        return render.Header(seq=seq, cont=cont, status=echo, hold=hold, bw=self.bw_ask,
                             queue=self.queue_ask, flags=flags).pack()

    def _datagram(self, cont, payload):
        self.dseq = (self.dseq + 1) & 0xFFFF
        renewed = self.renewals.take() if self.renewals is not None and self.down is not None else None
        if renewed is not None:
            self._renew(renewed)
        elif (self.down is not None and self.imp.rekey and self.dseq % self.imp.rekey == 0
              and (not self.imp.rekey_count or self.stats["rekeys"] < self.imp.rekey_count)
              and not (self.renewals is not None and self.renewals.in_flight())):
            # A new key id: both subkeys change, the keystream starts again.
            # (None once a renewal's keyInf went out: the client makes a new
            # key id's keys from the master key it holds, maybe the new one.)
            self._take_key((self.key_id + 1) & 0xFFFFFFFF or 1)
            self.stats["rekeys"] += 1
        if self.renewals is not None:
            self.renewals.tick(self.dseq, self.stats["bytes"])
        flags = render.F_VALID
        body = bytes(payload)
        if self.imp.compress and body:
            body = lz.encode_literal_fast(body) if self.imp.lz == "literal" else lz.encode_greedy(body)
            flags |= render.F_COMPRESSED
        ext = b""
        if self.down is not None:
            ext = struct.pack(">II", self.position & 0xFFFFFFFF, self.key_id)
            body = self.down.crypt(body, self.position)
            self.position += len(body)
            flags |= render.F_EXTENSION | render.F_ENCIPHERED
        return self.dseq, self._header(self.dseq, cont, flags) + ext + body

    def _take_key(self, key_id):
        """Enciphers from now on under key_id of the newest master key, from
        keystream position 0."""
        gen = len(self.masters) - 1
        if (gen, key_id) in self.down_keys:
            self.errors.append("the server took key id 0x%x of master key %d twice" % (key_id, gen))
        self.down_keys.add((gen, key_id))
        if key_id in self.ids_used:
            self.ids_used.remove(key_id)
        self.ids_used.append(key_id)
        self.key_id = key_id
        self.down = RC4(render.subkeys(self.master, key_id)[1])
        self.position = 0

    def _renew(self, master):
        """Switches to a renewed master key under the key id its policy
        chooses."""
        old = self.key_id
        self.masters.append(master)
        self.master = master
        policy = self.renewals.policy()
        key_id = self.renewals.choose(old, self.ids_used, self.rng)
        if key_id is None:
            self.errors.append("renewal %d (%s): no key id used before the one in use"
                               % (len(self.masters) - 1, policy))
            key_id = old
        self._take_key(key_id)
        self.renewals.switched(self.dseq, self.stats["bytes"])
        self.switch_times.append(int(time.time() * 1000))
        self.log("renew_switched", n=len(self.masters) - 1, policy=policy, key_id=key_id, old_key_id=old,
                 datagram=self.dseq, command=self.seq, batches=self.stats["batches"],
                 wall_ms=self.switch_times[-1])
        for hook in self.renew_hooks:
            hook(self)

    def use_renewals(self, renewals):
        """Renews the master key as renewals (zelpeer.renewal.Renewals)
        says; upstream is read under every master key it derived."""
        self.renewals = renewals
        self.up_book.masters = renewals.masters

    def hold_for_renewal(self, end):
        """Serves until no renewal is due or under way (or until the
        monotonic time end), so that what is sent next goes under the new
        key."""
        while self.renewals is not None and self.renewals.busy() and time.monotonic() < end:
            self.poll(0.02)

    def _pace(self, n, rate):
        """Keeps the stream at rate bytes a second by the clock."""
        now = time.monotonic()
        self.pace_at = max(self.pace_at, now - 0.05) + n / rate
        if self.pace_at - now > 0.002:
            time.sleep(self.pace_at - now)
            self._drain()

    def _out(self, data, carried=()):
        """Sends a datagram; carried: the sequence numbers of the commands
        with bytes in it."""
        try:
            passes = self.relay is None or self.relay.passes(data)
            if self.imp.pace:
                self._pace(len(data), self.imp.pace if passes else self.imp.lost_pace)
            if passes:
                self.sock.sendto(data, self.client)
                s = self.stretches[-1] if self.stretches else None
                if s is not None and s["resume_ms"] is None:
                    s["resume_ms"] = int(time.time() * 1000)
                    s["resume_datagrams"] = self.stats["datagrams"]
                    s["resume_bytes"] = self.stats["bytes"]
            else:
                self.relay_lost.update(carried)
                s = self.stretches[-1] if self.stretches else None
                if s is None or s["resume_ms"] is not None:
                    s = {"top": None, "dropped": 0, "resume_ms": None, "resume_datagrams": None, "resume_bytes": None,
                         "report_ms": None, "report_after_datagrams": None}
                    self.stretches.append(s)
                s["dropped"] += 1
                if carried:
                    s["top"] = max(carried) if s["top"] is None else max(s["top"], max(carried))
            self.stats["bytes"] += len(data)
        except OSError as e:
            self.errors.append("send: %s" % e)
        self.last_send = time.monotonic()

    def _emit(self, dseq, data, impaired=True, carried=()):
        self.stats["datagrams"] += 1
        imp = self.imp
        if impaired and dseq != 1:
            if dseq in imp.drop or (imp.drop_rate and self.rng.random() < imp.drop_rate):
                self.stats["dropped"] += 1
                return
            if self.held is None and imp.reorder and self.rng.random() < imp.reorder:
                self.held = (data, carried)
                self.stats["reordered"] += 1
                return
        self._out(data, carried)
        if impaired and dseq != 1 and imp.duplicate and self.rng.random() < imp.duplicate:
            self._out(data, carried)
            self.stats["duplicated"] += 1
        if self.held is not None:
            held, self.held = self.held, None
            self._out(*held)

    def _pack(self, wires):
        """(continuation length, payload) of each datagram for the commands."""
        P = self.imp.payload
        out = []
        cur, cont = bytearray(), 0
        for w in wires:
            if len(cur) + len(w) <= P:
                cur += w
                continue
            if not self.imp.split and len(w) <= P:
                if cur:
                    out.append((cont, bytes(cur)))
                cur, cont = bytearray(w), 0
                continue
            room = (P - len(cur)) // 4 * 4
            if room < 4:
                out.append((cont, bytes(cur)))
                cur, cont = bytearray(), 0
                room = P
                if len(w) <= room:
                    cur += w
                    continue
            self.stats["split"] += 1
            cur += w[:room]
            out.append((cont, bytes(cur)))
            rest = w[room:]
            while len(rest) > P:
                out.append((0xFFFF, rest[:P]))
                rest = rest[P:]
            cur, cont = bytearray(rest), len(rest)
        if cur:
            out.append((cont, bytes(cur)))
        return out

    def send(self, cmds, impaired=True, flush=True):
        """Numbers, draws into the model and sends commands; with flush an
        N_FLUSH closes them."""
        wires = []
        seqs = []                   # of each wire (None: the closing N_FLUSH)
        for cmd in cmds:
            self.seq = (self.seq + 1) & C.SEQ_MASK
            self.history[self.seq] = cmd
            if cmd.op in (C.N_SET_CURSOR, C.N_SET_POINTER, C.N_REQ_PERF, C.N_SET_DISPLAY):
                self.latest_of[cmd.op] = self.seq
            apply = getattr(cmd, "apply", None)
            if apply:
                apply(self.frame)
            wires.append(cmd.wire(self.seq))
            seqs.append(self.seq)
            self.stats["commands"] += 1
        if flush:
            wires.append(C.flush(self.epoch).wire(self.seq))
            seqs.append(None)
        # The payloads are the wires' bytes in order: each datagram carries
        # the commands whose bytes fall within its stretch.
        ends = list(itertools.accumulate(len(w) for w in wires))
        offset = 0
        for k, (cont, payload) in enumerate(self._pack(wires)):
            lo = bisect.bisect_right(ends, offset)
            hi = bisect.bisect_right(ends, offset + len(payload) - 1)
            carried = [q for q in seqs[lo:hi + 1] if q is not None]
            offset += len(payload)
            dseq, data = self._datagram(cont, payload)
            self._emit(dseq, data, impaired, carried)
            if k % self.imp.burst == self.imp.burst - 1 and not self.imp.pace:
                # A pause now and then, so that a large repaint does not
                # overrun the client's receive buffer.
                time.sleep(0.002)
                self._drain()

    def heartbeat(self):
        dseq, data = self._datagram(0, C.flush(self.epoch).wire(self.seq))
        self._emit(dseq, data, impaired=False)

    # -- loss repair ------------------------------------------------------
    def _damage(self, lost):
        """Rectangles the lost commands may have left wrong on the client."""
        w, h = self.frame.width, self.frame.height
        damage = []
        seen = set()                # a tile drawn again and again is repainted once
        first = min(lost)
        for s in range(first, self.seq + 1):
            cmd = self.history.get(s)
            if cmd is None or cmd.rect is None:
                continue
            if s in lost or (cmd.src is not None and any(_intersects(cmd.src, d) for d in damage)):
                r = _clip(cmd.rect, w, h)
                if r and r not in seen:
                    seen.add(r)
                    damage.append(r)
        return damage

    def _repaint(self, rect):
        """Commands that draw the model's pixels of rect: per tile either
        N_FILL runs (exact for any alpha) or one N_SET32 (alpha 0xFF only),
        whichever is shorter."""
        x0, y0, rw, rh = rect
        px = self.frame.px
        out = []
        tw, th = 32, 16
        for ty in range(y0, y0 + rh, th):
            for tx in range(x0, x0 + rw, tw):
                w, h = min(tw, x0 + rw - tx), min(th, y0 + rh - ty)
                tile = px[ty:ty + h, tx:tx + w]
                if (tile == tile[0, 0]).all():
                    out.append(C.fill(tx, ty, w, h, int(tile[0, 0])))
                    continue
                opaque = ((tile >> 24) == 0xFF).all()
                n_runs = h + int((tile[:, 1:] != tile[:, :-1]).sum())
                if opaque and 16 * n_runs > 12 + 4 * w * h:
                    out.append(C.set32_array(tx, ty, tile))
                    continue
                runs = []
                for j in range(h):
                    row = tile[j]
                    i = 0
                    while i < w:
                        k = i
                        while k + 1 < w and row[k + 1] == row[i]:
                            k += 1
                        runs.append(C.fill(tx + i, ty + j, k - i + 1, 1, int(row[i])))
                        i = k + 1
                out += runs
            self._drain()
        return out

    def repair(self, ranges):
        """Answers one N_LOSS report: ranges of (epoch, first, last)."""
        lost = set()
        top = 0
        for epoch, first, last in ranges:
            if epoch != self.epoch:
                self.errors.append("loss report of epoch %d (server epoch %d)" % (epoch, self.epoch))
                continue
            top = max(top, min(last, self.seq))
            for s in range(max(1, first), min(last, self.seq) + 1):
                lost.add(s)
        fresh = lost - self.repaired
        if not top:
            return
        cmds = []
        if fresh:
            display = self.latest_of.get(C.N_SET_DISPLAY)
            if display in fresh:
                # The client may still have its old frame: size it again and
                # repaint all of it.
                cmds.append(self.history[display])
                self.stats["resent"] += 1
                damage = [(0, 0, self.frame.width, self.frame.height)]
            else:
                damage = self._damage(fresh)
            for d in damage:
                cmds += self._repaint(d)
            self.stats["repaint_commands"] += len(cmds)
            for s in sorted(fresh):
                cmd = self.history.get(s)
                if (cmd is not None and cmd.rect is None and cmd.op != C.N_SET_DISPLAY
                        and self.latest_of.get(cmd.op) == s):
                    cmds.append(cmd)
                    self.stats["resent"] += 1
            self.repaired |= fresh
        cmds.append(C.damage_repair(self.epoch, top))
        self.stats["repairs"] += 1
        self.log("render_repair", lost=len(fresh), top=top, commands=len(cmds))
        self.repair_log.append([round(time.time(), 3), sorted(fresh)[:20], top, len(cmds)])
        self.send(cmds, impaired=False)

    # -- upstream ---------------------------------------------------------
    def _take(self, data, now):
        try:
            up = render.Upstream(data, book=self.up_book)
        except ValueError as e:
            self.errors.append("upstream: %s" % e)
            return
        h = up.header
        p = up.payload
        op = p[0] if p else None
        rec = {"t": now, "seq": h.seq, "status": h.status, "bw": h.bw, "queue": h.queue,
               "last": h.last, "flags": h.flags, "len": len(p), "op": op, "gen": up.generation,
               "key_id": up.key_id}
        self.up.append(rec)
        if h.flags & 0x0F08 != 0x0908:
            self.errors.append("upstream flags 0x%04x" % h.flags)
        if op is None or op == C.U_STATUS:
            rec["kind"] = "status"
            self.status_echo = (h.status, time.monotonic())
            if op == C.U_STATUS:
                # The N_STATUS body: 24 bytes that say so in bytes 4-5.
                rec["body_ok"] = len(p) == 24 and struct.unpack_from(">H", p, 4)[0] == 24
                if rec["body_ok"]:
                    f = struct.unpack_from(">HHHHHHHHH", p, 6)
                    rec["body"] = {"peak": f[0], "rate": f[1], "estimate": f[2], "lost_first": f[3],
                                   "lost_last": f[4], "limit": f[5], "rtt_lowest": f[6], "rtt_current": f[7]}
        if op == C.U_LOSS:
            ranges = []
            for k in range(0, len(p) - 15, 16):
                w0, epoch, first, last = struct.unpack_from(">IIII", p, k)
                ranges.append((epoch, first, last))
            self.loss_reports.append((now, tuple(ranges)))
            for s in self.stretches:
                if s["resume_ms"] is None or s["report_ms"] is not None or s["top"] is None:
                    continue
                if any(e == self.epoch and f <= s["top"] <= l for e, f, l in ranges):
                    s["report_ms"] = int(now * 1000)
                    s["report_after_datagrams"] = self.stats["datagrams"] - s["resume_datagrams"]
            self.last_loss = now
            if self.imp.repair_delay > 0:
                due = self.pending_repair[0] if self.pending_repair else time.monotonic() + self.imp.repair_delay
                self.pending_repair = (due, ranges)
            else:
                self.repair(ranges)
            # Settling counts from when the report was read and answered:
            # one read late (behind a long repair) is as new as it is now.
            self.loss_answered = time.monotonic()
        handler = self.handlers.get(op)
        if handler:
            handler(self, p, rec)

    def poll(self, timeout):
        """Takes upstream datagrams for up to timeout seconds; sends an idle
        N_FLUSH when nothing went out for Impairments.idle seconds."""
        end = time.monotonic() + timeout
        while True:
            for hook in self.poll_hooks:
                hook(self)
            now = time.monotonic()
            if self.pending_repair and now >= self.pending_repair[0]:
                ranges, self.pending_repair = self.pending_repair[1], None
                self.repair(ranges)
                self.loss_answered = time.monotonic()
            if self.backlog and not self.taking:
                self._take_backlog()
            if self.held is not None or now - self.last_send >= self.imp.idle:
                if self.held is not None:
                    held, self.held = self.held, None
                    self._out(*held)
                else:
                    self.heartbeat()
            left = min(end - now, self.imp.idle)
            if left <= 0:
                return
            self.sock.settimeout(max(0.001, left))
            try:
                data, anc, _, _ = self.sock.recvmsg(8192, 64)
            except socket.timeout:
                continue
            except OSError as e:
                self.errors.append("receive: %s" % e)
                time.sleep(left)
                continue
            self.backlog.append((data, self._stamp(anc)))
            self._take_backlog()

    def _stamp(self, anc):
        """The kernel's arrival time of a datagram (its ancillary data), and
        its count of datagrams dropped for want of room."""
        t = time.time()
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SCM_TIMESTAMPNS and len(value) >= 16:
                sec, nsec = struct.unpack("=qq", value[:16])
                t = sec + nsec / 1e9
            elif level == socket.SOL_SOCKET and kind == SO_RXQ_OVFL and len(value) >= 4:
                self.up_overflow = struct.unpack("=I", value[:4])[0]
        return t

    def _drain(self):
        """Reads what waits on the upstream socket into the backlog, without
        waiting (from the long paths of sending and repairing)."""
        timeout = self.sock.gettimeout()
        self.sock.settimeout(0)
        try:
            while True:
                try:
                    data, anc, _, _ = self.sock.recvmsg(8192, 64)
                except (BlockingIOError, InterruptedError, socket.timeout):
                    return
                except OSError as e:
                    self.errors.append("receive: %s" % e)
                    return
                self.backlog.append((data, self._stamp(anc)))
        finally:
            # Sending waits for room as before.
            self.sock.settimeout(timeout)

    def _take_backlog(self):
        """Takes the upstream datagrams read so far, in order (a repair they
        cause may read more: those are taken in the same loop)."""
        if self.taking:
            return
        self.taking = True
        try:
            while self.backlog:
                data, t = self.backlog.pop(0)
                self._take(data, t)
        finally:
            self.taking = False

    def serve(self, seconds, tick=None):
        """Keeps the circuit going for seconds; tick(server) runs about every
        idle interval."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.poll(min(self.imp.idle, end - time.monotonic()))
            if tick:
                tick(self)

    def run_batches(self, batches, settle=1.0, limit=30.0, req_perf=1):
        """Sends the batches (with the request flags first when req_perf is
        not None), then serves until no loss was reported for settle seconds
        (at most limit seconds in all)."""
        start = time.monotonic()
        if req_perf is not None:
            self.send([C.req_perf(req_perf)])
        for batch in batches:
            self.hold_for_renewal(start + limit)
            self.send(batch)
            self.stats["batches"] += 1
            self.poll(self.imp.gap)
        self.stream_end = (int(time.time() * 1000), self.stats["datagrams"])
        self.log("render_stream_end", datagrams=self.stats["datagrams"], bytes=self.stats["bytes"],
                 wall_ms=self.stream_end[0])
        while time.monotonic() - start < limit:
            self.poll(0.1)
            now = time.monotonic()
            quiet = self.loss_answered is None or now - self.loss_answered >= settle
            if quiet and not self.pending_repair and not self.backlog and now - start >= settle:
                return True
        return False

    # -- report -----------------------------------------------------------
    def summary(self):
        ups = self.up
        seqs = [u["seq"] for u in ups]
        dups = sorted({s for s in seqs if seqs.count(s) > 1})
        status = [u for u in ups if u.get("kind") == "status"]
        gaps = [round((b["t"] - a["t"]) * 1000) for a, b in zip(status, status[1:])]
        grants_ok = all(u["bw"] >= 1 and u["queue"] >= 1 for u in status)
        # The status sequence (header bytes 4-5) never falls.
        stat_seqs = [u["status"] for u in ups]
        seq_rises = all(((b - a) & 0xFFFF) < 0x8000 for a, b in zip(stat_seqs, stat_seqs[1:]))
        repeat = None
        repeats = 0
        for (t0, r0), (t1, r1) in zip(self.loss_reports, self.loss_reports[1:]):
            if r0 == r1 and r0:
                g = round((t1 - t0) * 1000)
                repeat = g if repeat is None else min(repeat, g)
                repeats += 1
        gaps_up = sum(1 for a, b in zip(seqs, seqs[1:]) if (b - a) & 0xFFFF != 1)
        by_op = {}
        for u in ups:
            key = "none" if u["op"] is None else "%02X" % u["op"]
            by_op[key] = by_op.get(key, 0) + 1
        s = dict(self.stats)
        book = self.up_book
        errors = self.errors + book.reused
        newest = len(self.masters) - 1
        if self.relay is not None:
            s.update(self.relay.summary())
            # Commands the client reported lost that no datagram the relay
            # dropped carried: the client lost them itself.
            reported = set()
            for _, rs in self.loss_reports:
                for epoch, first, last in rs:
                    if epoch == self.epoch:
                        reported.update(range(max(1, first), min(last, self.seq) + 1))
            beyond = sorted(reported - self.relay_lost)
            s.update({"relay_lost_commands": len(self.relay_lost), "loss_beyond_relay": len(beyond),
                      "loss_beyond_relay_first": beyond[:20]})
        s.update({
            "renewals": max(0, newest), "key_id": self.key_id,
            # Upstream datagrams the kernel dropped for want of room in the
            # receive buffer (of up_buffer bytes).
            "up_overflow": self.up_overflow, "up_buffer": self.up_buffer,
            # Upstream datagrams per (master key, key id), those under the
            # newest master key, and keystream positions enciphered twice.
            "up_keys": {"%d:0x%x" % k: n for k, n in sorted(book.counts.items())},
            "up_newest_master": sum(n for (g, _), n in book.counts.items() if g == newest),
            "up_reused": len(book.reused), "up_ambiguous": book.ambiguous,
            "upstream": len(ups), "upstream_seq_duplicates": len(dups), "upstream_seq_first": seqs[0] if seqs else -1,
            "status_packets": len(status), "status_bodies": sum(1 for u in status if u["op"] == C.U_STATUS),
            "status_max_gap_ms": max(gaps) if gaps else -1, "status_min_gap_ms": min(gaps) if gaps else -1,
            "status_grants_ok": grants_ok, "status_seq_rises": seq_rises,
            "status_bodies_ok": all(u.get("body_ok", True) for u in status),
            "status_last_bw": status[-1]["bw"] if status else -1,
            "status_last_body": next((u["body"] for u in reversed(status) if "body" in u), None),
            "status_last_queue": status[-1]["queue"] if status else -1,
            "upstream_seq_gaps": gaps_up,
            "loss_reports": len(self.loss_reports), "loss_repeats": repeats,
            # Reports whose list had collapsed into one range from 0.
            "loss_collapsed": sum(1 for _, rs in self.loss_reports if any(r[1] == 0 for r in rs)),
            "loss_max_ranges": max((len(rs) for _, rs in self.loss_reports), default=0),
            "loss_min_repeat_ms": -1 if repeat is None else repeat,
            "upstream_caps": by_op.get("C5", 0), "upstream_input_state": by_op.get("C7", 0),
            "upstream_keys": by_op.get("CA", 0), "upstream_mouse": by_op.get("C2", 0),
            "loss_log": [[round(t, 3), [list(r) for r in rs]] for t, rs in self.loss_reports[:50]],
            "stretches": self.stretches[:20], "switch_ms": self.switch_times[:20],
            "stream_end_ms": self.stream_end[0] if self.stream_end else -1,
            "stream_end_datagrams": self.stream_end[1] if self.stream_end else -1,
            "repair_log": self.repair_log[:50],
            "upstream_by_opcode": by_op, "last_command": self.seq, "errors": len(errors),
            "error_list": errors[:10],
        })
        return s

    def close(self):
        self.sock.close()
