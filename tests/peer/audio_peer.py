#!/usr/bin/python3
"""The server's sound, run against a client's render port on loopback.

  audio_peer.py play --client 127.0.0.1:PORT [--rate 22050 --channels 1
      --encoding ulaw|s16 --slen 220 --ileave 2 --lose K --seconds 1.0
      --freq 1000 --amp 8000 --devctl V,M]
      streams a tone in real time as N_PLAY_AUDIO groups (packet K of every
      group left out with --lose); --devctl first sends N_DEVICE_CTRL setting
      the volume V and the mute switch M.
  audio_peer.py analyse FILE [--rate 48000 --channels 2 --freq 1000
      --min-rms R --max-rms R --max-gap-ms G --silence-frames N
      --events EVENTS [--timeline TIMELINE] --min-ms M --dropped-ms D]
      reads raw s16le sound (a parec recording) and checks its steady part;
      prints the figures as JSON, exit status 1 when a check fails. With
      --silence-frames, runs of at least N frames of exact silence inside
      the sound are found and taken out first (the sound server plays such
      silence when a stream it plays runs dry; the client writes it when
      its ring is empty). With --events, what is left must be one tone at
      --freq whose phase and level run on unbroken from one 5 ms window to
      the next (a lost, repeated or doubled block of samples breaks it),
      and every silence and every break must lie in the stretch of the
      recording of something logged: EVENTS holds lines "<from s> <to s>
      <kind> <text>" in CLOCK_MONOTONIC seconds, kind "any" (explains
      silences and breaks) or "break" (breaks only); TIMELINE lines
      "<s> <bytes>" are the recording file's size as it grew, which place
      those seconds in the recording (without it, 0 s is its first frame).
      The steady sound must last --min-ms; --dropped-ms D counts D ms the
      client logged as dropped towards that length.
  audio_peer.py tone --seconds 3 --freq 700 --amp 9000 > FILE
      writes raw s16le 48 kHz stereo (to feed pacat).
  audio_peer.py mic --client 127.0.0.1:PORT --rate-code 10 --channels 1
      [--mono 0 --seconds 2 --freq 700]
      asks for the microphone, checks the replies and the upstream
      datagrams (source port, rate, channels, framing, pitch), then asks it
      to stop; JSON on standard output, exit status 1 when a check fails.

play and mic send as one connection of the circuit, as a server does: with
--bind HOST:PORT from that address (the one the session named), and with
--state FILE the datagram and command sequence numbers go on from where the
previous run left them.
"""

import argparse
import json
import os
import socket
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zelpeer import audiopeer as A  # noqa: E402


def host_port(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def downstream(opt):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if opt.bind:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(host_port(opt.bind))
    down = A.Downstream(host_port(opt.client), sock)
    if opt.state and os.path.exists(opt.state):
        with open(opt.state) as f:
            st = json.load(f)
        down.dseq, down.cseq = int(st["dseq"]), int(st["cseq"])
    return down


def save_state(opt, down):
    if opt.state:
        tmp = opt.state + ".tmp"
        with open(tmp, "w") as f:
            json.dump(dict(dseq=down.dseq, cseq=down.cseq), f)
        os.replace(tmp, opt.state)


def cmd_play(opt):
    down = downstream(opt)
    try:
        return play(opt, down)
    finally:
        save_state(opt, down)


def play(opt, down):
    if opt.devctl:
        vol, mute = (int(v) for v in opt.devctl.split(","))
        down.send([down.command(A.device_ctrl, [(5, 0, vol), (10, 0, mute)])])
        time.sleep(0.05)
    enc = 1 if opt.encoding == "ulaw" else 0
    stream = A.AudioStream(opt.rate, opt.channels, enc, opt.slen, opt.ileave, mix=1)
    group_s = opt.slen / opt.rate
    groups = int(opt.seconds / group_s)
    start = time.monotonic()
    lose = (lambda g, k: k == opt.lose) if opt.lose >= 0 else (lambda g, k: False)
    for g in range(groups):
        frames = A.tone(opt.rate, opt.freq, opt.slen, opt.channels, opt.amp, start=g * opt.slen)
        packets = stream.packets(frames, lose)
        # One packet per datagram, as a server spreads a group.
        for p in packets:
            down.send([p])
        due = start + (g + 1) * group_s
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
    down.send([down.command(A.flush)])
    print(json.dumps(dict(groups=groups, datagrams=down.dseq)))
    return 0


def cmd_analyse(opt):
    raw = np.fromfile(opt.file, dtype="<i2")
    raw = raw[: len(raw) // opt.channels * opt.channels].reshape(-1, opt.channels)
    first, last = A.loud_span(raw, threshold=opt.threshold)
    part = raw[first:last]
    where = np.arange(first, last)  # the recording frame of each frame of part
    silences = []
    if opt.silence_frames > 0:
        part, runs, keep = A.take_out_silences(part, opt.silence_frames)
        silences = [(first + s, n) for s, n in runs]
        where = where[keep]
    # Leave out the fades at both ends.
    edge = int(opt.rate * opt.edge_ms / 1000)
    if len(part) > 2 * edge:
        part, where = part[edge:len(part) - edge], where[edge:len(where) - edge]
    else:
        part, where = part[:0], where[:0]
    figures = A.analyse(part, opt.rate)
    result = dict(frames=int(len(raw)), steady_frames=int(len(part)), channels=figures, errors=[])
    ms = lambda frame: round(frame * 1000.0 / opt.rate, 1)
    if opt.silence_frames > 0:
        result["silences_ms"] = [[ms(s), ms(n)] for s, n in silences]
    if opt.events:
        judge_by_events(opt, part, where, silences, result)
    # Sound the client logged as dropped (too much queued) was never handed
    # to the daemon: it counts towards the length, by its amount.
    if opt.dropped_ms:
        result["dropped_ms"] = opt.dropped_ms
    if len(part) + opt.rate * opt.dropped_ms / 1000 < opt.rate * opt.min_ms / 1000:
        result["errors"].append("only %d frames of sound" % len(part) +
                                (" and %.0f ms logged as dropped" % opt.dropped_ms if opt.dropped_ms else ""))
    for i, f in enumerate(figures):
        if opt.freq and abs(f["freq"] - opt.freq) > opt.freq_tolerance:
            result["errors"].append("channel %d pitch %.1f Hz" % (i, f["freq"]))
        if f["rms"] < opt.min_rms:
            result["errors"].append("channel %d rms %.0f below %.0f" % (i, f["rms"], opt.min_rms))
        if opt.max_rms and f["rms"] > opt.max_rms:
            result["errors"].append("channel %d rms %.0f above %.0f" % (i, f["rms"], opt.max_rms))
        if opt.max_gap_ms and f["gap_ms"] > opt.max_gap_ms:
            result["errors"].append("channel %d gap %.1f ms" % (i, f["gap_ms"]))
    print(json.dumps(result))
    return 1 if result["errors"] else 0


# A break this close to the edge of a silence that was explained belongs to
# that silence: the sound on its two sides need not join up.
SILENCE_EDGE_MS = 15.0


def judge_by_events(opt, part, where, silences, result):
    """Every silence (exact zeros taken out of part) and every break of the
    tone at --freq must lie where something logged explains it (--events,
    placed in the recording by --timeline)."""
    timeline = A.Timeline(opt.timeline, opt.rate, 2 * opt.channels)
    events = A.read_events(opt.events, timeline)
    ms = lambda frame: round(frame * 1000.0 / opt.rate, 1)
    result["events"] = len(events)
    explained = []
    for s, n in silences:
        if any(a <= s + n and s <= b for a, b, kind, _ in events if kind == "any"):
            explained.append((s, s + n))
        else:
            result["errors"].append("a silence of %.1f ms at %.1f ms that nothing logged explains" % (ms(n), ms(s)))
    if len(part) == 0:
        return
    near = opt.rate * SILENCE_EDGE_MS / 1000
    result["breaks_ms"] = []
    for ch, found in enumerate(A.tone_breaks(part, opt.rate, opt.freq)):
        at = [int(where[min(b, len(where) - 1)]) for b in found]
        result["breaks_ms"].append([ms(f) for f in at])
        for f in at:
            if any(a <= f <= b for a, b, _, _ in events):
                continue
            if any(s - near <= f <= e + near for s, e in explained):
                continue
            result["errors"].append("channel %d: the tone breaks at %.1f ms and nothing logged explains it" %
                                    (ch, ms(f)))


def cmd_tone(opt):
    frames = A.tone(48000, opt.freq, int(48000 * opt.seconds), 2, opt.amp)
    sys.stdout.buffer.write(frames.astype("<i2").tobytes())
    return 0


def cmd_mic(opt):
    down = downstream(opt)
    try:
        return mic(opt, down)
    finally:
        save_state(opt, down)


# Receive queues big enough for seconds of the client's datagrams while a
# busy host keeps this process from reading them; the kernel counts what it
# still has to drop (SO_RXQ_OVFL), so that such a loss is not taken for the
# client's.
RCVBUF = 4 << 20
SO_RXQ_OVFL = getattr(socket, "SO_RXQ_OVFL", 40)


def receive(sock, drops):
    """One datagram and its source; drops[0] follows the kernel's count of
    datagrams it dropped for want of room on this socket."""
    data, anc, _, src = sock.recvmsg(4096, socket.CMSG_SPACE(4))
    for level, kind, value in anc:
        if level == socket.SOL_SOCKET and kind == SO_RXQ_OVFL and len(value) >= 4:
            drops[0] = max(drops[0], struct.unpack("=I", value[:4])[0])
    return data, src


def mic(opt, down):
    mic = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for s in (mic, down.sock):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RCVBUF)
    mic.setsockopt(socket.SOL_SOCKET, SO_RXQ_OVFL, 1)
    drops = [0]
    mic.bind(("127.0.0.1", 0))
    port = mic.getsockname()[1]
    errors = []
    # The address in the request is a third host: the client must answer to
    # this one instead.
    ask = down.command(A.req_audio, opt.rate_code, opt.channels, mono=opt.mono, port=port, addr="192.0.2.7")
    down.send([ask])
    got = []
    sources = set()
    end = time.time() + opt.seconds
    renew = time.time() + 0.5
    while time.time() < end:
        mic.settimeout(0.05)
        try:
            data, src = receive(mic, drops)
            sources.add(src[1])
            got.append(A.parse_mic(data))
        except socket.timeout:
            pass
        if time.time() > renew:
            down.send([ask])
            renew = time.time() + 0.5
    ports = A.replies(down.upstream(0.2))
    down.send([down.command(A.req_audio, opt.rate_code, opt.channels, port=port, stop=True)])
    # The client answers a stop at once, but a busy host may hold either side
    # back for a while: wait for the answer itself.
    stop_ports = A.replies(down.upstream(20.0, until=lambda out: 0 in A.replies(out)))
    # The client ends the grant as it answers: what it sent before is in
    # flight at most; once that has come (the socket stays quiet a while),
    # nothing more may follow. A client that keeps sending never lets it
    # go quiet.
    flushed, quiet_from, give_up = 0, time.time(), time.time() + 10.0
    mic.settimeout(0.05)
    while time.time() - quiet_from < 0.3:
        if time.time() > give_up:
            errors.append("datagrams still coming 10 s after the stop")
            break
        try:
            receive(mic, drops)
            flushed += 1
            quiet_from = time.time()
        except socket.timeout:
            pass
    mic.settimeout(0.5)
    late = 0
    try:
        while True:
            receive(mic, drops)
            late += 1
    except socket.timeout:
        pass

    good = [g for g in got if g]
    if len(good) != len(got):
        errors.append("%d malformed datagrams" % (len(got) - len(good)))
    if 5498 not in ports:
        errors.append("no grant reply (replies %s)" % ports)
    if 0 not in stop_ports:
        errors.append("no stop reply (replies %s)" % stop_ports)
    if late:
        errors.append("%d datagrams after the stop" % late)
    if sources and sources != {5498}:
        errors.append("source ports %s" % sorted(sources))
    want_ch = 1 if opt.mono or opt.channels == 1 else 2
    rate = A.rate_of(opt.rate_code)
    figures = []
    if len(good) < opt.seconds * 10:
        errors.append("only %d datagrams in %.1f s" % (len(good), opt.seconds))
    if good:
        for g in good:
            if g["ratecode"] != opt.rate_code or g["channels"] != want_ch or g["encoding"] != 0 or g["ileave"] != 1:
                errors.append("datagram format %s" % {k: g[k] for k in ("ratecode", "channels", "encoding", "ileave")})
                break
        # Each datagram moves the command sequence by 2 and the counter by 1;
        # a datagram the kernel dropped here skips one of each.
        seqs = [g["seq"] for g in good]
        counters = [g["counter"] for g in good]
        seq_skips = [(b - a) // 2 - 1 if (b - a) % 2 == 0 else -1 for a, b in zip(seqs, seqs[1:])]
        counter_skips = [((b - a) & 0xFFFF) - 1 for a, b in zip(counters, counters[1:])]
        if any(k < 0 for k in seq_skips) or sum(seq_skips) > drops[0]:
            errors.append("command sequence not +2 per datagram (%d dropped here)" % drops[0])
        if any(k < 0 for k in counter_skips) or sum(counter_skips) > drops[0]:
            errors.append("packet counter not +1 per datagram (%d dropped here)" % drops[0])
        samples = np.concatenate([g["samples"] for g in good])
        part = A.steady(samples, threshold=300)
        figures = A.analyse(part, rate)
        for i, f in enumerate(figures):
            if abs(f["freq"] - opt.freq) > opt.freq * 0.01 + 3:
                errors.append("channel %d pitch %.1f Hz" % (i, f["freq"]))
            if f["rms"] < opt.min_rms:
                errors.append("channel %d rms %.0f" % (i, f["rms"]))
        # 240 frames at 48 kHz a block: the rate shows in the frames per 5 ms.
        per_block = sum(g["frames"] for g in good) / len(good)
        if abs(per_block - rate / 200) > 2:
            errors.append("%.1f frames per datagram for %d Hz" % (per_block, rate))
    print(json.dumps(dict(datagrams=len(good), dropped_here=drops[0], flushed_after_stop=flushed,
                          replies=ports, stop_replies=stop_ports, channels=figures, errors=errors)))
    return 1 if errors else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("play")
    p.add_argument("--client", required=True)
    p.add_argument("--rate", type=int, default=22050)
    p.add_argument("--channels", type=int, default=1)
    p.add_argument("--encoding", choices=("ulaw", "s16"), default="s16")
    p.add_argument("--slen", type=int, default=220)
    p.add_argument("--ileave", type=int, default=1)
    p.add_argument("--lose", type=int, default=-1)
    p.add_argument("--seconds", type=float, default=1.0)
    p.add_argument("--freq", type=float, default=1000.0)
    p.add_argument("--amp", type=float, default=8000.0)
    p.add_argument("--devctl", default="")
    a = sub.add_parser("analyse")
    a.add_argument("file")
    a.add_argument("--rate", type=int, default=48000)
    a.add_argument("--channels", type=int, default=2)
    a.add_argument("--freq", type=float, default=1000.0)
    a.add_argument("--freq-tolerance", type=float, default=5.0)
    a.add_argument("--min-rms", type=float, default=0.0)
    a.add_argument("--max-rms", type=float, default=0.0)
    a.add_argument("--max-gap-ms", type=float, default=0.0)
    a.add_argument("--min-ms", type=float, default=300.0)
    a.add_argument("--dropped-ms", type=float, default=0.0)
    a.add_argument("--edge-ms", type=float, default=30.0)
    a.add_argument("--threshold", type=float, default=300.0)
    a.add_argument("--silence-frames", type=int, default=0)
    a.add_argument("--events", default="")
    a.add_argument("--timeline", default="")
    t = sub.add_parser("tone")
    t.add_argument("--seconds", type=float, default=3.0)
    t.add_argument("--freq", type=float, default=700.0)
    t.add_argument("--amp", type=float, default=9000.0)
    m = sub.add_parser("mic")
    m.add_argument("--client", required=True)
    m.add_argument("--rate-code", type=int, default=10)
    m.add_argument("--channels", type=int, default=1)
    m.add_argument("--mono", type=int, default=0)
    m.add_argument("--seconds", type=float, default=2.0)
    m.add_argument("--freq", type=float, default=700.0)
    m.add_argument("--min-rms", type=float, default=1000.0)
    for q in (p, m):
        q.add_argument("--bind", default="", help="send from this HOST:PORT (the connection the session named)")
        q.add_argument("--state", default="", help="file carrying the sequence numbers between runs")
    opt = ap.parse_args()
    return {"play": cmd_play, "analyse": cmd_analyse, "tone": cmd_tone, "mic": cmd_mic}[opt.cmd](opt)


if __name__ == "__main__":
    sys.exit(main())
