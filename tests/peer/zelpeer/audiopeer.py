"""The server's side of the session's sound, written from the wire formats
alone: "N_PLAY_AUDIO" commands carrying a known tone (16-bit big-endian or
G.711 µ-law, interleaved groups, packets left out on purpose), the
microphone request "N_REQ_AUDIO", the client's 0xC9 replies and its
upstream microphone datagrams, and the analysis of recorded sound (pitch by
FFT, level, gaps) with numpy.
"""

import math
import socket
import struct
import time

import numpy as np

N_PLAY_AUDIO = 0xB1
N_REQ_AUDIO = 0xB2
N_DEVICE_CTRL = 0xD8
N_FLUSH = 0xAF
U_MIC_REPLY = 0xC9


def rate_of(code):
    return {12: 11025, 13: 22050, 14: 44100}.get(code, 48000 - 4000 * code if 0 <= code <= 11 else 0)


def code_of(rate):
    for c in range(15):
        if rate_of(c) == rate:
            return c
    raise ValueError("no rate code for %d Hz" % rate)


def ulaw_encode(x):
    """G.711 µ-law of 16-bit samples (numpy int array) -> bytes."""
    bias, clip = 0x84, 32635
    x = np.asarray(x, dtype=np.int32)
    sign = np.where(x < 0, 0x80, 0)
    mag = np.minimum(np.abs(x), clip) + bias
    exp = np.zeros_like(mag)
    for e in range(7, 0, -1):
        exp = np.where((exp == 0) & (mag >= (0x84 << e)), e, exp)
    mant = (mag >> (exp + 3)) & 0x0F
    return ((~(sign | (exp << 4) | mant)) & 0xFF).astype(np.uint8).tobytes()


def tone(rate, freq, frames, channels, amp, start=0):
    """Frames x channels int16, the same sine on every channel."""
    t = (np.arange(frames) + start) / rate
    v = np.round(amp * np.sin(2 * math.pi * freq * t)).astype(np.int16)
    return np.repeat(v[:, None], channels, axis=1)


def play_audio(cmd_seq, seqn, ratecode, ioff, slen, mix, plen, nchan, encoding, ileave, payload):
    head = struct.pack(">IHHHH", N_PLAY_AUDIO << 24 | (cmd_seq & 0xFFFFFF),
                       (seqn & 15) << 12 | (ratecode & 0x3F) << 6 | (ioff & 0x3F),
                       slen - 1, (mix & 15) << 12 | (plen & 0xFFF),
                       (nchan - 1) << 12 | (encoding & 0x3F) << 6 | ((ileave - 1) & 0x3F))
    body = head + payload
    return body + b"\0" * (-len(body) % 4)


def req_audio(cmd_seq, ratecode, channels, mono=0, port=5000, addr="0.0.0.0", stop=False, refuse=0):
    return struct.pack(">IHHHH4sHBB", N_REQ_AUDIO << 24 | (cmd_seq & 0xFFFFFF), (ratecode & 0x3F) << 6,
                       0xFFFF if stop else 0, (mono & 15) << 12, ((channels - 1) & 15) << 12,
                       socket.inet_aton(addr), port, 0, refuse)


def device_ctrl(cmd_seq, entries):
    """entries: (control, expected, value); the first entry's second field is n."""
    n = len(entries) - 1
    out = struct.pack(">I", N_DEVICE_CTRL << 24 | (cmd_seq & 0xFFFFFF))
    for i, (c, expected, value) in enumerate(entries):
        out += struct.pack(">HHHH", c, n if i == 0 else 0, expected, value)
    return out


def flush(cmd_seq):
    return struct.pack(">III", N_FLUSH << 24 | (cmd_seq & 0xFFFFFF), 0, cmd_seq & 0xFFFFFF)


def datagram(seq, payload):
    """A clear downstream datagram: bandwidth 20, queue 16, flags valid."""
    return struct.pack(">HHHHHBBHH", seq & 0xFFFF, 0, 0, 0, 20, 0, 16, 0, 0x0900) + payload


class AudioStream:
    """Cuts a signal into groups of slen frames spread over ileave packets
    (packet k carries frames k, k + ileave, ...); lose(group, k) leaves a
    packet out."""

    def __init__(self, rate, channels, encoding, slen, ileave, mix=1):
        self.rate, self.code = rate, code_of(rate)
        self.channels, self.encoding = channels, encoding
        self.slen, self.ileave, self.mix = slen, ileave, mix
        self.group = 0

    def packets(self, frames, lose=lambda g, k: False):
        """frames: slen x channels int16 -> list of command bodies (the
        command sequence is filled in by the sender)."""
        out = []
        g = self.group
        for k in range(self.ileave):
            part = frames[k::self.ileave]
            if lose(g, k) or len(part) == 0:
                continue
            if self.encoding == 1:
                payload = ulaw_encode(part.reshape(-1))
            else:
                payload = part.reshape(-1).astype(">i2").tobytes()
            out.append(lambda seq, k=k, part=part, payload=payload: play_audio(
                seq, g, self.code, k, self.slen, self.mix, len(part), self.channels, self.encoding,
                self.ileave, payload))
        self.group += 1
        return out


class Downstream:
    """A plain render-circuit sender from one UDP socket: consecutive
    datagram and command sequence numbers."""

    def __init__(self, client, sock=None):
        self.client = client
        self.sock = sock or socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.dseq = 0
        self.cseq = 0

    def send(self, makers):
        payload = b""
        for make in makers:
            self.cseq += 1
            payload += make(self.cseq) if callable(make) else make
        self.dseq += 1
        self.sock.sendto(datagram(self.dseq, payload), self.client)

    def command(self, fn, *args, **kw):
        return lambda seq: fn(seq, *args, **kw)

    def upstream(self, timeout, until=None):
        """Client datagrams until timeout, or until until(payloads) holds:
        list of payloads (header cut off). What had already come is always
        taken, however late a busy host let this call run."""
        out = []
        end = time.time() + timeout
        while True:
            if until is not None and until(out):
                return out
            # Already queued ones first, then wait for what time is left.
            self.sock.settimeout(max(end - time.time(), 0.0))
            try:
                data, _ = self.sock.recvfrom(4096)
            except (socket.timeout, BlockingIOError):
                return out
            if len(data) > 16:
                out.append(data[16:])


def replies(payloads):
    """Ports of the 0xC9 microphone replies among upstream payloads."""
    return [struct.unpack(">H", p[4:6])[0] for p in payloads if len(p) >= 8 and p[0] == 0xC9]


def parse_mic(data):
    """One upstream microphone datagram -> dict, or None when malformed."""
    if len(data) < 48:
        return None
    counter, = struct.unpack(">H", data[0:2])
    ac, = struct.unpack(">I", data[16:20])
    epoch, prev = struct.unpack(">II", data[28:36])
    b1, w4, w6, w8, w10 = struct.unpack(">IHHHH", data[36:48])
    if ac >> 24 != 0xAC or b1 >> 24 != 0xB1:
        return None
    frames, channels = (w8 & 0xFFF), (w10 >> 12) + 1
    need = 48 + frames * channels * 2
    if len(data) < need or len(data) != (need + 3) // 4 * 4:
        return None
    samples = np.frombuffer(data[48:need], dtype=">i2").astype(np.int16).reshape(frames, channels)
    return dict(counter=counter, seq=ac & 0xFFFFFF, b1seq=b1 & 0xFFFFFF, epoch=epoch, prev=prev,
                seqn=w4 >> 12, ratecode=(w4 >> 6) & 0x3F, slen=w6 + 1, mix=w8 >> 12, frames=frames,
                channels=channels, encoding=(w10 >> 6) & 0x3F, ileave=(w10 & 0x3F) + 1,
                bw=struct.unpack(">H", data[8:10])[0], samples=samples, size=len(data))


def analyse(samples, rate):
    """samples: frames x channels int16 -> per channel pitch (FFT peak, Hz),
    RMS level, and the longest run (ms) with no sample above 1/10 of the
    peak of the steady part."""
    x = np.asarray(samples, dtype=np.float64)
    if x.ndim == 1:
        x = x[:, None]
    out = []
    for c in range(x.shape[1]):
        s = x[:, c]
        n = len(s)
        if n < 64:
            out.append(dict(freq=0.0, rms=0.0, peak=0.0, gap_ms=float(n) * 1000 / rate))
            continue
        win = np.hanning(n)
        spec = np.abs(np.fft.rfft(s * win))
        k = int(np.argmax(spec[1:])) + 1
        # Parabolic refinement of the peak bin.
        if 1 <= k < len(spec) - 1:
            a, b, cc = np.log(spec[k - 1] + 1e-9), np.log(spec[k] + 1e-9), np.log(spec[k + 1] + 1e-9)
            k = k + 0.5 * (a - cc) / (a - 2 * b + cc)
        freq = k * rate / n
        peak = float(np.max(np.abs(s)))
        quiet = np.abs(s) < peak / 10
        longest = run = 0
        for q in quiet:
            run = run + 1 if q else 0
            longest = max(longest, run)
        out.append(dict(freq=float(freq), rms=float(np.sqrt(np.mean(s * s))), peak=peak,
                        gap_ms=longest * 1000.0 / rate))
    return out


def take_out_silences(samples, min_frames):
    """samples: frames x channels. Takes out every run of at least
    min_frames frames in which all channels are exactly 0; returns what is
    left, the runs taken out as (first frame, length), and the mask of the
    frames kept."""
    x = np.asarray(samples)
    if len(x) == 0:
        return x, [], np.ones(0, dtype=bool)
    quiet = np.all(x.reshape(len(x), -1) == 0, axis=1)
    keep = np.ones(len(x), dtype=bool)
    runs = []
    edges = np.diff(np.concatenate(([0], quiet.astype(np.int8), [0])))
    for start, end in zip(np.nonzero(edges == 1)[0], np.nonzero(edges == -1)[0]):
        if end - start >= min_frames:
            keep[start:end] = False
            runs.append((int(start), int(end - start)))
    return x[keep], runs, keep


class Timeline:
    """Where a moment (CLOCK_MONOTONIC seconds) lies in a recording, from
    samples of the recording file's size taken while it grew: lines
    "<seconds> <bytes>". A byte is in the file only after the monitor
    delivered it, and the monitor delivers in real time, so each sample
    bounds when the recording began: at most its time less the time its
    bytes last; the smallest bound over the samples near a place is taken
    (near, because the daemon may deliver a stretch twice when it rewinds).
    Without samples the recording begins at 0 s."""

    def __init__(self, path, rate, bytes_per_frame, near_s=0.5):
        self.rate = rate
        self.near = near_s
        self.at = np.zeros(0)
        self.begin = np.zeros(0)
        if path:
            rows = []
            with open(path) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 2 and int(parts[1]) > 0:
                        rows.append((float(parts[0]), int(parts[1]) / bytes_per_frame / rate))
            if rows:
                a = np.array(rows)
                self.at = a[:, 1]
                self.begin = a[:, 0] - a[:, 1]

    def frame(self, seconds):
        """The recording frame played at that moment."""
        if len(self.at) == 0:
            return seconds * self.rate
        # Where it lies by the whole recording's bound, then by the bound
        # of the samples near there.
        at = seconds - float(np.min(self.begin))
        near = np.abs(self.at - at) <= self.near
        begin = float(np.min(self.begin[near])) if near.any() else float(np.min(self.begin))
        return (seconds - begin) * self.rate


def read_events(path, timeline):
    """Lines "<from seconds> <to seconds> <kind> <text>": what the client or
    the daemon logged, as the stretch of the recording it may explain:
    kind "any" explains silences and breaks there, "break" breaks only.
    Returned as (first frame, last frame, kind, text)."""
    out = []
    with open(path) as f:
        for line in f:
            parts = line.split(None, 3)
            if len(parts) < 3:
                continue
            a, b = timeline.frame(float(parts[0])), timeline.frame(float(parts[1]))
            out.append((min(a, b), max(a, b), parts[2], parts[3].strip() if len(parts) > 3 else ""))
    return out


def tone_breaks(samples, rate, freq, window=240, max_turn=0.02, max_level=0.15):
    """samples: frames x channels of one tone at freq. Fits the tone's
    phase (in turns) and level to every window of frames by least squares
    and returns, per channel, the frame positions where the phase moved by
    more than max_turn or the level left median * (1 +- max_level) between
    neighbouring windows; neighbouring faults count as one."""
    x = np.asarray(samples, dtype=np.float64)
    if x.ndim == 1:
        x = x[:, None]
    n = len(x) // window
    out = []
    if n < 2:
        return [[] for _ in range(x.shape[1])]
    t = np.arange(n * window, dtype=np.float64).reshape(n, window)
    s, c = np.sin(2 * math.pi * freq * t / rate), np.cos(2 * math.pi * freq * t / rate)
    ss, cc, sc = (s * s).sum(1), (c * c).sum(1), (s * c).sum(1)
    det = ss * cc - sc * sc
    for ch in range(x.shape[1]):
        y = x[: n * window, ch].reshape(n, window)
        ys, yc = (y * s).sum(1), (y * c).sum(1)
        a = (ys * cc - yc * sc) / det
        b = (yc * ss - ys * sc) / det
        phase = np.arctan2(b, a) / (2 * math.pi)
        level = np.hypot(a, b)
        turn = np.abs((np.diff(phase) + 0.5) % 1.0 - 0.5)
        median = np.median(level)
        bad_level = np.abs(level - median) > max_level * median
        bad = (turn > max_turn) | bad_level[1:] | bad_level[:-1]
        found = []
        last = -10
        for k in np.nonzero(bad)[0]:
            if k > last + 2:
                found.append(int((k + 1) * window))
            last = k
        out.append(found)
    return out


def loud_span(samples, threshold=500):
    """First and one past the last frame of a recording with a sample
    above threshold (0, 0 when there is none)."""
    x = np.asarray(samples)
    loud = np.nonzero(np.max(np.abs(x.reshape(len(x), -1)), axis=1) > threshold)[0] if len(x) else []
    if len(loud) == 0:
        return 0, 0
    return int(loud[0]), int(loud[-1]) + 1


def steady(samples, threshold=500):
    """The part of a recording between the first and the last sample above
    threshold (what was played), as frames x channels."""
    x = np.asarray(samples)
    loud = np.nonzero(np.max(np.abs(x.reshape(len(x), -1)), axis=1) > threshold)[0]
    if len(loud) == 0:
        return x[:0]
    return x[loud[0]:loud[-1] + 1]


def stream_tone(srv, opt):
    """Streams the tone of a session server's --audio options
    (zelpeer.rendersession) through a RenderServer (its
    ciphers, compression and repairs) in real time, one group per send;
    returns the number of groups."""
    from . import commands as C
    enc = 1 if opt.audio_encoding == "ulaw" else 0
    stream = AudioStream(opt.audio_rate, opt.audio_channels, enc, opt.audio_slen, opt.audio_ileave, mix=1)
    group_s = opt.audio_slen / opt.audio_rate
    groups = int(opt.audio_seconds / group_s)
    start = time.monotonic()
    for g in range(groups):
        frames = tone(opt.audio_rate, opt.audio_freq, opt.audio_slen, opt.audio_channels, opt.audio_amp,
                      start=g * opt.audio_slen)
        # The command body does not depend on its sequence number.
        cmds = [C.Command(N_PLAY_AUDIO, make(0)[4:]) for make in stream.packets(frames)]
        srv.send(cmds, flush=False)
        wait = start + (g + 1) * group_s - time.monotonic()
        if wait > 0:
            srv.poll(wait)
    srv.send([], flush=True)
    return groups


class Microphone:
    """The server's side of the microphone on a render circuit (a
    zelpeer.rendersrv.RenderServer): asks for it with N_REQ_AUDIO naming a
    UDP port of its own, asks again every `again` seconds (a grant lasts
    10 s), and after every key renewal asks for the next rate of `codes`
    (so that what comes after a renewal shows the client took a request made
    under the new key). Counts the client's microphone datagrams by the
    renewals seen and the rate they carry, and its 0xC9 replies by the
    master key they came under."""

    def __init__(self, srv, report, codes=(10, 11, 9, 8, 7, 6), again=2.0, channels=1):
        family = srv.sock.family
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind((srv.sock.getsockname()[0], 0))
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.srv = srv
        self.report = report
        self.codes = codes
        self.again = again
        self.channels = channels
        self.phase = 0              # renewals seen
        self.due = True             # a request is to be sent at the next poll
        self.next_ask = 0.0
        self.datagrams = {}         # (phase, rate code) -> datagrams
        self.sources = set()
        self.replies = {}           # (master generation, port) -> replies
        self.malformed = 0
        srv.handlers[U_MIC_REPLY] = self.on_reply
        srv.poll_hooks.append(self.on_poll)
        srv.renew_hooks.append(self.on_renew)

    def code(self, phase=None):
        return self.codes[(self.phase if phase is None else phase) % len(self.codes)]

    def on_renew(self, srv):
        # Called while a datagram is being made: the request goes out at the
        # next poll.
        self.phase += 1
        self.due = True

    def on_poll(self, srv):
        now = time.monotonic()
        if self.due or now >= self.next_ask:
            from . import commands as C
            body = req_audio(0, self.code(), self.channels, port=self.port, addr=srv.sock.getsockname()[0])
            srv.send([C.Command(N_REQ_AUDIO, body[4:])])
            if self.due:
                self.report("mic_asked", phase=self.phase, rate_code=self.code())
            self.due = False
            self.next_ask = now + self.again
        while True:
            try:
                data, src = self.sock.recvfrom(4096)
            except (BlockingIOError, InterruptedError):
                break
            got = parse_mic(data)
            if not got:
                self.malformed += 1
                continue
            self.sources.add(src[1])
            key = (self.phase, got["ratecode"])
            self.datagrams[key] = self.datagrams.get(key, 0) + 1

    def on_reply(self, srv, payload, rec):
        if len(payload) >= 6:
            key = (rec.get("gen"), struct.unpack(">H", payload[4:6])[0])
            self.replies[key] = self.replies.get(key, 0) + 1

    def summary(self):
        """Flat figures: datagrams in all, those after the last renewal at
        the rate asked after it, grant replies (port 5498) under the newest
        master key, and what went wrong."""
        newest = len(self.srv.masters) - 1
        errors = []
        if self.malformed:
            errors.append("%d malformed microphone datagrams" % self.malformed)
        if self.sources - {5498}:
            errors.append("microphone datagrams from ports %s" % sorted(self.sources))
        return {"mic_datagrams": sum(self.datagrams.values()),
                "mic_after_renewal": self.datagrams.get((self.phase, self.code()), 0),
                "mic_replies_newest": self.replies.get((newest, 5498), 0), "mic_errors": errors}

    def close(self):
        self.sock.close()
