"""The render circuit of one granted session: a thread that runs a drawing
script through a RenderServer to the render port the client announced in
connRsp, settles, and keeps serving until the session ends. On request the
session renews its keys on the way (zelpeer.renewal), the circuit takes the
client's keys (zelpeer.inputpeer.KeyFlow) and asks for its microphone
(zelpeer.audiopeer.Microphone)."""

import json
import os
import threading

from . import scripts
from .rendersrv import DEFAULT_KEY_ID, Impairments, RenderServer

# Functions fn(server, opt) called for every render circuit once its server
# exists and before the script is sent: other modules add upstream handlers
# (server.handlers[opcode] = ...) or options of their own here.
SETUP_HOOKS = []


def add_options(ap):
    """The render options of session_server.py."""
    g = ap.add_argument_group("render circuit")
    g.add_argument("--render-script", choices=sorted(scripts.SCRIPTS), default=None,
                   help="draw this script on the render circuit once the session is granted")
    g.add_argument("--noise-bytes", type=int, default=0,
                   help="the noise script's drawing in bytes of commands (its default: 4 MB)")
    g.add_argument("--expect-out", default=None,
                   help="write the expected frame (little-endian 32-bit pixels, rows of the script's width) "
                        "and FILE.json (size, drawn box, cursor)")
    g.add_argument("--expect-only", action="store_true", help="write --expect-out and exit")
    g.add_argument("--render-report", default=None, help="write the render summary as JSON here")
    g.add_argument("--drop", default="", help="datagram sequence numbers to drop at first sending, e.g. 5,9")
    g.add_argument("--drop-rate", type=float, default=0.0)
    g.add_argument("--duplicate", type=float, default=0.0, help="share of datagrams sent twice")
    g.add_argument("--reorder", type=float, default=0.0, help="share of datagrams sent after the next one")
    g.add_argument("--split", action="store_true", help="cut commands at datagram ends")
    g.add_argument("--payload", type=int, default=1200, help="largest payload before compression")
    g.add_argument("--no-compress", dest="compress", action="store_false")
    g.add_argument("--lz", choices=("greedy", "literal"), default="greedy",
                   help="the LZ writer: greedy matches, or every byte a literal (fast)")
    g.add_argument("--pace", type=float, default=0.0,
                   help="send the stream at B bytes a second by the clock, whatever the client does (0: at once)")
    g.add_argument("--lost-pace", type=float, default=0.0,
                   help="... and the datagrams the relay drops at B bytes a second (default: --pace)")
    g.add_argument("--no-encrypt", dest="encrypt", action="store_false")
    g.add_argument("--seed", type=int, default=1)
    g.add_argument("--rekey", type=int, default=0, help="take the next key id every N datagrams")
    g.add_argument("--rekey-count", type=int, default=0, help="take the next key id at most N times (0: always)")
    y = ap.add_argument_group("relay losing key starts (zelpeer.relay)")
    y.add_argument("--relay-drop", type=int, default=0,
                   help="at each key change of the stream, drop the new key's first N datagrams")
    y.add_argument("--relay-drop-bytes", type=int, default=0,
                   help="... and/or those that start within the new key's first B bytes of keystream")
    y.add_argument("--relay-skip", type=int, default=0, help="leave the first K key changes alone")
    y.add_argument("--relay-range", default=None, metavar="AT:LENGTH",
                   help="under the key in use (the circuit's first), drop the datagrams that start within "
                        "keystream bytes [AT, AT + LENGTH)")
    r = ap.add_argument_group("key renewal (zelpeer.renewal)")
    r.add_argument("--renew", default=None, metavar="POLICY[,POLICY...]",
                   help="renew the keys during the session (keyInf, signed keyRsp, new master key), then go on "
                        "under the key id of the policy: next, same, earlier or fresh (a list: one per renewal, "
                        "in turn)")
    r.add_argument("--renew-after", type=int, default=0, help="renew after N datagrams since the last renewal")
    r.add_argument("--renew-every", type=float, default=0.0, help="renew S seconds after the last renewal")
    r.add_argument("--renew-after-bytes", type=int, default=0,
                   help="renew once the stream sent B bytes since the last renewal")
    r.add_argument("--renew-count", type=int, default=1, help="renewals in all")
    k = ap.add_argument_group("keys and microphone on the circuit")
    k.add_argument("--key-flow", action="store_true",
                   help="take the client's keys on the circuit (zelpeer.inputpeer.KeyFlow); the script counts as "
                        "delivered once the client's end marker (mouse y 9999) came")
    k.add_argument("--mic", action="store_true",
                   help="ask for the microphone on the circuit, again every 2 s and at a new rate after each "
                        "renewal")
    g.add_argument("--repair-delay", type=float, default=0.0,
                   help="seconds to wait before answering loss reports (the client repeats them meanwhile)")
    g.add_argument("--key-id", type=lambda v: int(v, 0), default=DEFAULT_KEY_ID)
    g.add_argument("--settle", type=float, default=1.0,
                   help="seconds without loss reports before the script counts as delivered")
    g.add_argument("--render-limit", type=float, default=30.0)
    a = ap.add_argument_group("sound (zelpeer.audiopeer)")
    a.add_argument("--audio-seconds", type=float, default=0.0,
                   help="after the script, stream a tone this long on the circuit (0: none)")
    a.add_argument("--audio-rate", type=int, default=22050)
    a.add_argument("--audio-channels", type=int, default=1)
    a.add_argument("--audio-encoding", choices=("ulaw", "s16"), default="s16")
    a.add_argument("--audio-slen", type=int, default=220, help="frames per group")
    a.add_argument("--audio-ileave", type=int, default=1)
    a.add_argument("--audio-freq", type=float, default=1000.0)
    a.add_argument("--audio-amp", type=float, default=16000.0)


def impairments(opt):
    drop = {int(v) for v in opt.drop.split(",") if v.strip()}
    return Impairments(drop=drop, drop_rate=opt.drop_rate, duplicate=opt.duplicate, reorder=opt.reorder,
                       split=opt.split, payload=opt.payload, compress=opt.compress, encrypt=opt.encrypt,
                       seed=opt.seed, repair_delay=opt.repair_delay, rekey=opt.rekey,
                       rekey_count=opt.rekey_count, lz=opt.lz, pace=opt.pace, lost_pace=opt.lost_pace)


def script_options(opt):
    """The script's own arguments among the options."""
    if opt.render_script == "noise" and opt.noise_bytes:
        return {"nbytes": opt.noise_bytes}
    return {}


def write_expected(name, path, **kw):
    frame = scripts.expected(name, **kw)
    frame.save(path)
    with open(path + ".json", "w") as f:
        json.dump(frame.describe(), f, indent=1)
    return frame


class SessionRender(threading.Thread):
    """renewals: the session's zelpeer.renewal.Renewals, or None."""

    def __init__(self, session, opt, port, renewals=None):
        super().__init__(daemon=True)
        self.opt = opt
        self.report = session.report
        sock = session.chan.sock
        client_ip = sock.getpeername()[0]
        local_ip = sock.getsockname()[0]
        self.srv = RenderServer((client_ip, port), master=session.master, key_id=opt.key_id,
                                impair=impairments(opt), log=session.report, bind=local_ip)
        self.finished = threading.Event()
        self.stopping = threading.Event()
        self.summary = None
        if renewals is not None and self.srv.down is not None:
            self.srv.use_renewals(renewals)
        at, length = (int(v) for v in opt.relay_range.split(":")) if getattr(opt, "relay_range", None) else (0, 0)
        if getattr(opt, "relay_drop", 0) or getattr(opt, "relay_drop_bytes", 0) or length:
            from .relay import KeyStartRelay
            self.srv.relay = KeyStartRelay(opt.relay_drop, opt.relay_drop_bytes, opt.relay_skip, at, length)
        self.keys = self.mic = None
        if getattr(opt, "key_flow", False):
            from . import inputpeer
            self.keys = inputpeer.KeyFlow(self.report, lambda name: self.srv)
            self.keys.open("A")
        if getattr(opt, "mic", False):
            from . import audiopeer
            self.mic = audiopeer.Microphone(self.srv, self.report)
        for hook in SETUP_HOOKS:
            hook(self.srv, opt)

    def run(self):
        srv = self.srv
        try:
            self.report("render_start", script=self.opt.render_script, port=srv.client[1],
                        encrypted=srv.down is not None)
            ok = srv.run_batches(scripts.build(self.opt.render_script, **script_options(self.opt)),
                                 settle=self.opt.settle,
                                 limit=self.opt.render_limit)
            self.report("render_settled", ok=ok, last_command=srv.seq)
            if self.opt.audio_seconds > 0:
                from . import audiopeer  # numpy, only when sound is asked for
                self.report("audio_start", rate=self.opt.audio_rate, channels=self.opt.audio_channels)
                groups = audiopeer.stream_tone(srv, self.opt)
                self.report("audio_done", groups=groups)
            if self.keys is not None:
                # The client's keys come when it sends them: the session is
                # held until its end marker.
                while not self.keys.done and not self.stopping.is_set():
                    srv.poll(0.1)
            self.finished.set()
            while not self.stopping.is_set():
                srv.poll(0.1)
        finally:
            self.finished.set()
            self.summary = srv.summary()
            if self.mic is not None:
                mic = self.mic.summary()
                errors = mic.pop("mic_errors")
                self.summary["error_list"] += errors
                self.summary["errors"] += len(errors)
                self.summary.update(mic)
                self.mic.close()
            for s in self.summary.get("stretches", []):
                self.report("relay_stretch", **{k: -1 if v is None else v for k, v in s.items()})
            self.report("render_done", **{k: v for k, v in self.summary.items()
                                          if not isinstance(v, (dict, list))})
            if self.opt.render_report:
                tmp = self.opt.render_report + ".tmp"
                with open(tmp, "w") as f:
                    json.dump(self.summary, f, indent=1)
                os.replace(tmp, self.opt.render_report)
            srv.close()

    def stop(self):
        self.stopping.set()
        self.join(10)
