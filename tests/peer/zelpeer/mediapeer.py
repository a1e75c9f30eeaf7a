"""Media streams on the render circuit as the server sends them, and the
client's status and capability replies as the server reads them.

N_ENC_STREAM (opcode 0xD2), all fields big-endian:
  0   word 0: opcode, command sequence number
  4   x, y, w, h (16 bits each): the data rectangle of a data fragment; w and
      h are also the arguments of a capability query
  12  type: kind << 24 | 24-bit frame id
  16  off: byte offset of the fragment in its frame (capability query: the
      queried kind word; synchronisation observation: a media time)
  20  ts: media time stamp (0xFFFFFFFF none)
  24  len: 24 + payload bytes
  26  sid, 28 sub, 30 flags, 32 token, 34 padding
  36  payload; the command is (len + 15) & ~3 bytes long
Kinds: 1 H.264, 2 control, 3 VC-1, 4 capability query, 5 MPEG-2, 6 WMA,
7 JPEG, 8 JPEG-delta, 9 AU, 10 MPEG audio, 11 AAC.
Stream subs: 1 set-up, 2 destroy, 3 clip, 4 data, 7 flush, 8 resume,
9 pause, 10 step, 11 refresh. Control subs: 1 audio clock observation,
2 audio status request, 3 synchronisation observation.
Data flags: 0x01 more fragments follow, 0x02 status reply wanted, 0x04 an
untimed frame is never shown, 0x10 live, 0x20 and 0x40 for the decoder.

Upstream replies: status 0xCC (20 bytes, 32 with the extension) and
capabilities 0xCF (20 bytes); parse_status and parse_caps take them apart.

Python use (decoder tests build on it):
    stream = Stream(sid=3, kind=KIND_JPEG)
    srv.send([stream.setup(), stream.clip([(40, 30, 160, 120)])])
    srv.send(stream.frame(data, ts=1000, piece=900, flags=ENC_STATUS))
    peer = MediaPeer(srv, report)      # collects the replies (handlers)
    peer.wait(2.0)                     # serves the circuit meanwhile
    peer.statuses, peer.caps

Scripts (media_server.py --media-script NAME): see SCRIPTS below. Each is
fn(peer, opt) and reports what it sent; the replies are reported as they
come ("media_status", "media_caps").
"""

import math
import struct
import time

from . import commands as C

N_ENC_STREAM = 0xD2
U_STATUS_REPLY = 0xCC
U_CAPS_REPLY = 0xCF

KIND_H264, KIND_CONTROL, KIND_VC1, KIND_CAPS, KIND_MPEG2, KIND_WMA = 1, 2, 3, 4, 5, 6
KIND_JPEG, KIND_JPEGDELTA, KIND_AU, KIND_MPA, KIND_AAC = 7, 8, 9, 10, 11
STREAM_KINDS = (KIND_H264, KIND_VC1, KIND_MPEG2, KIND_WMA, KIND_JPEG, KIND_JPEGDELTA, KIND_AU, KIND_MPA,
                KIND_AAC)
AUDIO_KINDS = (KIND_WMA, KIND_AU, KIND_MPA, KIND_AAC)

SUB_SETUP, SUB_DESTROY, SUB_CLIP, SUB_DATA = 1, 2, 3, 4
SUB_FLUSH, SUB_RESUME, SUB_PAUSE, SUB_STEP, SUB_REFRESH = 7, 8, 9, 10, 11
CTL_AUDIO_CLOCK, CTL_AUDIO_STATUS, CTL_SYNC = 1, 2, 3

ENC_MORE, ENC_STATUS, ENC_DROP_UNTIMED, ENC_LIVE = 0x01, 0x02, 0x04, 0x10
TS_NONE = 0xFFFFFFFF
ALL_KINDS = 0xFF000000


def enc_stream(kind, sid=0, sub=SUB_DATA, frame_id=0, off=0, ts=TS_NONE, flags=0, token=0, rect=(0, 0, 0, 0),
               payload=b""):
    """One N_ENC_STREAM command."""
    payload = bytes(payload)
    length = 24 + len(payload)
    assert length <= 0xFFFF
    body = struct.pack(">hhhh", *rect)
    body += struct.pack(">III", ((kind & 0xFF) << 24) | (frame_id & 0xFFFFFF), off & 0xFFFFFFFF, ts & 0xFFFFFFFF)
    body += struct.pack(">HHHHHH", length, sid & 0xFFFF, sub & 0xFFFF, flags & 0xFFFF, token & 0xFFFF, 0)
    body += payload
    body += b"\0" * (-(4 + len(body)) % 4)
    return C.Command(N_ENC_STREAM, body)


def caps_query(word, width=0, height=0, sid=0, sub=0):
    return enc_stream(KIND_CAPS, sid=sid, sub=sub, off=word, rect=(0, 0, width, height))


def audio_clock(ts):
    """An audio clock observation: audio time stamp ts is being heard now."""
    return enc_stream(KIND_CONTROL, sub=CTL_AUDIO_CLOCK, ts=ts)


def audio_status_request(ts):
    return enc_stream(KIND_CONTROL, sub=CTL_AUDIO_STATUS, ts=ts)


def sync_observation(sid, media_time, audio_ts):
    return enc_stream(KIND_CONTROL, sid=sid, sub=CTL_SYNC, off=media_time, ts=audio_ts)


class Stream:
    """One stream instance as the server drives it: frame ids (24 bits, never
    0) and tokens (16 bits) count up per frame."""

    def __init__(self, sid, kind, first_token=1):
        self.sid = sid
        self.kind = kind
        self.frame_id = 0
        self.token = first_token - 1

    def cmd(self, sub, **kw):
        return enc_stream(self.kind, sid=self.sid, sub=sub, **kw)

    def setup(self, flags=0):
        return self.cmd(SUB_SETUP, flags=flags)

    def destroy(self):
        return self.cmd(SUB_DESTROY)

    def clip(self, rects, flags=0):
        """rects: the destination first, then the visible rectangles (one
        rectangle alone is both)."""
        payload = b"".join(struct.pack(">hhhh", *r) for r in rects)
        return self.cmd(SUB_CLIP, payload=payload, flags=flags)

    def flush(self):
        return self.cmd(SUB_FLUSH)

    def pause(self):
        return self.cmd(SUB_PAUSE)

    def resume(self):
        return self.cmd(SUB_RESUME)

    def step(self):
        return self.cmd(SUB_STEP)

    def refresh(self):
        return self.cmd(SUB_REFRESH)

    def status(self):
        """A sub-command that does nothing but ask for a status reply."""
        return self.cmd(6, flags=ENC_STATUS)

    def frame(self, data, ts=TS_NONE, piece=1000, flags=0, rect=(0, 0, 0, 0), token=None):
        """The commands of one frame: fragments of at most piece bytes at
        their offsets, ENC_MORE on all but the last; flags go on every
        fragment. An empty frame is one fragment with no payload."""
        self.frame_id = (self.frame_id % 0xFFFFFF) + 1
        self.token = (self.token + 1) & 0xFFFF if token is None else token
        data = bytes(data)
        out = []
        at = 0
        while True:
            part = data[at:at + piece]
            more = at + len(part) < len(data)
            out.append(self.cmd(SUB_DATA, frame_id=self.frame_id, off=at, ts=ts,
                                flags=flags | (ENC_MORE if more else 0), token=self.token, rect=rect,
                                payload=part))
            at += len(part)
            if not more:
                return out


def parse_status(p):
    if len(p) < 20 or p[0] != U_STATUS_REPLY:
        raise ValueError("not a status reply")
    ct, ts, sid, flags, depth, nals, token, ext_kind, ext_len = struct.unpack_from(">IIHHHHHBB", p, 0)
    r = {"stamp": ct & 0xFFFFFF, "ts": ts, "sid": sid, "flags": flags, "depth": depth, "nals": nals,
         "token": token, "ext_kind": ext_kind, "ext_len": ext_len, "len": len(p)}
    if ext_len and len(p) >= 32:
        dt, frag, frame, queued, marker, shown, ddrop = struct.unpack_from(">IHHBBBB", p, 20)
        r.update({"decode_time": dt, "fragment_drop_rate": frag, "frame_drop_rate": frame, "queued_rate": queued,
                  "marker": marker, "shown_rate": shown, "decode_drop_rate": ddrop})
    return r


def parse_caps(p):
    if len(p) < 20 or p[0] != U_CAPS_REPLY:
        raise ValueError("not a capability reply")
    ct, kind, rate, reserved = struct.unpack_from(">IIII", p, 0)
    return {"stamp": ct & 0xFFFFFF, "kind": kind, "pixel_rate": rate, "reserved": reserved, "caps_kind": p[17],
            "len": len(p)}


# -- test pictures for the scripted test decoder ------------------------------

def test_picture(w, h, y, u, v, cw=None, ch=None, pad=0):
    """A frame for the tests' scripted decoder: "TPIC", w, h, chroma w, h
    (16 bits), the Y, U, V sample values; pad bytes follow (to make frames
    that need several fragments)."""
    cw = w // 2 if cw is None else cw
    ch = h // 2 if ch is None else ch
    return b"TPIC" + struct.pack(">HHHHBBB", w, h, cw, ch, y, u, v) + bytes(pad)


# -- AU streams ---------------------------------------------------------------

MULAW_BIAS = 0x84


def mulaw(sample):
    """One 16-bit linear sample as G.711 mu-law."""
    sign = 0x80 if sample < 0 else 0
    mag = min(-sample if sample < 0 else sample, 32635) + MULAW_BIAS
    exp = 7
    mask = 0x4000
    while exp > 0 and not (mag & mask):
        exp -= 1
        mask >>= 1
    mant = (mag >> (exp + 3)) & 0x0F
    return (~(sign | (exp << 4) | mant)) & 0xFF


def tone(freq, rate, seconds, channels=1, amplitude=0.5):
    """Interleaved 16-bit samples of a sine (the same on every channel)."""
    n = int(rate * seconds)
    out = []
    for i in range(n):
        s = int(amplitude * 32767 * math.sin(2 * math.pi * freq * i / rate))
        out.extend([s] * channels)
    return out


def au_stream(samples, rate, channels, encoding, header=True, data_offset=24):
    """An AU (".snd") stream: encoding 1 mu-law, 3 16-bit linear big-endian.
    data_offset > 24 puts that many header bytes (zeros after the six words)
    before the samples."""
    if encoding == 1:
        data = bytes(mulaw(s) for s in samples)
    else:
        data = b"".join(struct.pack(">h", s) for s in samples)
    if not header:
        return data
    head = struct.pack(">4sIIIII", b".snd", data_offset, len(data), encoding, rate, channels)
    return head + bytes(data_offset - 24) + data


# -- the server side ----------------------------------------------------------

class MediaPeer:
    """Collects the client's replies on a RenderServer and reports them."""

    def __init__(self, srv, report=None):
        self.srv = srv
        self.report = report or (lambda *a, **k: None)
        self.statuses = []
        self.caps = []
        self.errors = []
        self.start = time.monotonic()
        srv.handlers[U_STATUS_REPLY] = self._status
        srv.handlers[U_CAPS_REPLY] = self._caps

    def _status(self, srv, p, rec):
        try:
            r = parse_status(p)
        except ValueError as e:
            self.errors.append(str(e))
            return
        r["t_ms"] = int((time.monotonic() - self.start) * 1000)
        self.statuses.append(r)
        self.report("media_status", **r)

    def _caps(self, srv, p, rec):
        try:
            r = parse_caps(p)
        except ValueError as e:
            self.errors.append(str(e))
            return
        self.caps.append(r)
        self.report("media_caps", **r)

    def send(self, cmds):
        self.srv.send(list(cmds))

    def wait(self, seconds):
        """Serves the circuit (replies, idle flushes, loss repairs)."""
        self.srv.serve(seconds)

    def wait_for(self, pred, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if pred():
                return True
            self.srv.poll(0.05)
        return pred()


# -- scripts --------------------------------------------------------------------

def script_caps(peer, opt):
    """Capability queries: every kind, all kinds, a word that is not a kind."""
    words = [ALL_KINDS] + [k << 24 for k in range(1, 12)] + [(KIND_JPEG << 24) | 1]
    for w in words:
        peer.send([caps_query(w, 640, 480)])
    peer.wait_for(lambda: len(peer.caps) >= len(words), 5)
    peer.report("media_script", sent=len(words), caps=len(peer.caps))


def script_pictures(peer, opt):
    """The scripted test decoder's pictures in two visible halves of a
    160 x 120 destination at (40, 30), 700 ms apart in media time: red,
    green, blue; then a status request and the stream's end."""
    s = Stream(sid=3, kind=opt.media_kind, first_token=0x100)
    peer.send([s.setup(), s.clip([(40, 30, 160, 120), (40, 30, 70, 120), (130, 30, 70, 120)])])
    colours = [("red", (81, 90, 240)), ("green", (145, 54, 34)), ("blue", (41, 240, 110))]
    for k, (name, yuv) in enumerate(colours):
        ts = 1000 + 700 * k
        data = test_picture(160, 120, *yuv, pad=2500)
        peer.send(s.frame(data, ts=ts, piece=900, flags=ENC_STATUS if k == 0 else 0))
        peer.report("media_frame", colour=name, token=s.token, ts=ts)
        peer.wait(0.05)
    peer.wait(2.0)
    peer.send([s.status()])
    peer.wait_for(lambda: any(r["sid"] == 3 and r["token"] == s.token for r in peer.statuses), 3)
    peer.send([audio_status_request(0x12345678)])
    peer.wait_for(lambda: any(r["ts"] == 0x12345678 for r in peer.statuses), 3)
    peer.send([s.destroy()])
    peer.wait(0.3)
    peer.report("media_script", last_token=s.token)


def script_au(peer, opt):
    """An AU stream of a tone (--au-rate, --au-channels, --au-encoding,
    --au-freq), sent in blocks of 100 ms at the pace it plays, with audio
    clock observations."""
    rate, ch, enc = opt.au_rate, opt.au_channels, opt.au_encoding
    samples = tone(opt.au_freq, rate, opt.au_seconds, ch)
    data = au_stream(samples, rate, ch, enc)
    s = Stream(sid=1, kind=KIND_AU)
    peer.send([s.setup()])
    frame_bytes = ch * (1 if enc == 1 else 2)
    block = (rate // 10) * frame_bytes
    first = 24 + block
    at = 0
    ts = 0
    t0 = time.monotonic()
    k = 0
    while at < len(data):
        n = first if at == 0 else block
        peer.send(s.frame(data[at:at + n], ts=ts, piece=1100))
        at += n
        ts += 100
        k += 1
        # Block k is due at k * 100 ms.
        delay = t0 + k * 0.1 - time.monotonic()
        if delay > 0:
            peer.wait(delay)
    peer.wait(0.6)
    peer.send([s.status()])
    peer.wait(0.3)
    peer.send([s.destroy()])
    peer.wait(0.2)
    peer.report("media_script", blocks=k, bytes=len(data))


def first_media_file(opt):
    with open(opt.media_files.split(",")[0], "rb") as f:
        return f.read()


def send_paced(peer, opt, data, block, due):
    """Sends data as stream 1 of --media-kind in blocks of `block` bytes,
    waiting after each until due(bytes sent, blocks sent) seconds from the
    start; then asks for the stream's status and ends it."""
    s = Stream(sid=1, kind=opt.media_kind)
    peer.send([s.setup()])
    t0 = time.monotonic()
    at = 0
    k = 0
    while at < len(data):
        peer.send(s.frame(data[at:at + block], piece=1100))
        at += block
        k += 1
        delay = t0 + due(at, k) - time.monotonic()
        if delay > 0:
            peer.wait(delay)
    peer.wait(0.8)
    peer.send([s.status()])
    peer.wait(0.3)
    peer.send([s.destroy()])
    peer.wait(0.2)
    peer.report("media_script", blocks=k, bytes=len(data))


def script_coded_audio(peer, opt):
    """A coded sound file (--media-files: one file of --media-kind, WMA in
    ASF or AAC in ADTS, of --au-seconds) sent as stream 1 at about the pace
    it plays, 300 ms ahead: WMA in blocks of 128 bytes, AAC in blocks of
    100 ms."""
    data = first_media_file(opt)
    per_second = len(data) / max(opt.au_seconds, 0.1)
    block = 128 if opt.media_kind == KIND_WMA else max(16, int(per_second / 10))
    # Bytes are due at the rate they play, 300 ms ahead.
    send_paced(peer, opt, data, block, lambda at, k: at / per_second - 0.3)


def script_frames(peer, opt):
    """Coded frames read from files (--media-files a,b,...: one frame a
    file, in order), sent as a stream of --media-kind into the clip
    rectangle --clip x,y,w,h, each to be shown at once, 150 ms apart; the
    stream stays up (its last picture on screen)."""
    s = Stream(sid=2, kind=opt.media_kind)
    rect = tuple(int(v) for v in opt.clip.split(","))
    peer.send([s.setup(), s.clip([rect])])
    files = [f for f in opt.media_files.split(",") if f]
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        peer.send(s.frame(data, piece=1100))
        peer.wait(0.15)
    peer.wait(1.0)
    peer.report("media_script", frames=len(files), last_token=s.token)


def script_vc1(peer, opt):
    """A VC-1 stream of the test writer in RCV form (64 x 48) shown in a
    160 x 120 rectangle at (40, 30), pictures 700 ms apart in media time:
    dark grey, a repeat, a left-to-right gradient, a repeat, light grey
    (given out at the end of the data); then the stream's end."""
    from . import vc1writer
    pics = vc1writer.parse_pattern(["I:flat:40", "P", "I:grad", "P", "I:flat:200"], 64, 48)
    pieces = vc1writer.rcv_frames(pics, 64, 48)
    s = Stream(sid=2, kind=KIND_VC1, first_token=0x200)
    peer.send([s.setup(), s.clip([(40, 30, 160, 120)])])
    # Sent at the pace they play: the decoder gives each picture out when the
    # next frame comes, and the last (shown at once) when the data ends.
    for k, data in enumerate(pieces + [bytes(8)]):
        ts = 1000 + 700 * (k - 1) if 0 < k < len(pieces) else TS_NONE
        peer.send(s.frame(data, ts=ts, piece=900))
        peer.wait(0.7 if k else 0.05)
    peer.wait(1.5)
    peer.send([s.status()])
    peer.wait(0.3)
    peer.send([s.destroy()])
    peer.wait(0.3)
    peer.report("media_script", frames=len(pieces), last_token=s.token)


def script_audio_file(peer, opt):
    """A coded audio file (--media-files, the first one) sent as a stream of
    --media-kind in blocks of 100 ms at --stream-rate bytes a second, at the
    pace it plays after --stream-lead blocks sent at once."""
    send_paced(peer, opt, first_media_file(opt), max(1, opt.stream_rate // 10),
               lambda at, k: (k - opt.stream_lead) * 0.1)


SCRIPTS = {"caps": script_caps, "pictures": script_pictures, "au": script_au, "frames": script_frames,
           "vc1": script_vc1, "coded_audio": script_coded_audio, "audio-file": script_audio_file}


def add_options(ap):
    g = ap.add_argument_group("media streams")
    g.add_argument("--media-script", choices=sorted(SCRIPTS), default="caps")
    g.add_argument("--media-kind", type=int, default=KIND_JPEG, help="stream kind of the pictures script")
    g.add_argument("--display", default="320x240", help="display size sent before the script")
    g.add_argument("--media-files", default="", help="frames script: files of coded frames, comma-separated")
    g.add_argument("--clip", default="40,30,96,64", help="frames script: the clip rectangle x,y,w,h")
    g.add_argument("--au-rate", type=int, default=8000)
    g.add_argument("--au-channels", type=int, default=1)
    g.add_argument("--au-encoding", type=int, default=1, help="1 mu-law, 3 16-bit linear")
    g.add_argument("--au-freq", type=float, default=440.0)
    g.add_argument("--au-seconds", type=float, default=1.5)
    g.add_argument("--stream-rate", type=int, default=16000, help="audio-file script: bytes a second")
    g.add_argument("--stream-lead", type=int, default=3, help="audio-file script: blocks sent ahead")
