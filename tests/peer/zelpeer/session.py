"""The session side of the test server: one TCP session channel, the
text protocol, the key exchange and both signatures, and key renewals
during the session (zelpeer.renewal)."""

import hashlib
import json
import secrets
import socket
import threading
import time

from . import ber, codec, dsa
from .prf import prf

# First Oakley group of RFC 2409: the 768-bit MODP prime, generator 2.
OAKLEY1_P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620FFFFFFFFFFFFFFFF", 16)
OAKLEY1_G = 2


def parse_line(line: str):
    """Message name and attributes of a line (key=value groups split at
    spaces; the first '=' splits)."""
    parts = line.rstrip("\n").split(" ")
    attrs = {}
    for p in parts[1:]:
        if "=" in p:
            k, v = p.split("=", 1)
            attrs.setdefault(k, v)
    return parts[0], attrs


class PeerError(Exception):
    pass


class Report:
    """Events written as JSON lines for the test to read."""

    def __init__(self, path):
        self.f = open(path, "a", buffering=1) if path else None
        self.lock = threading.Lock()

    def __call__(self, event, **kw):
        if self.f:
            kw["event"] = event
            kw["t"] = round(time.time(), 3)
            with self.lock:
                self.f.write(json.dumps(kw) + "\n")


class SessionChannel:
    def __init__(self, sock, report, timeout=30.0):
        self.sock = sock
        self.buf = b""
        self.report = report
        self.sock.settimeout(timeout)
        self.send_lock = threading.Lock()  # lines may come from two threads

    def send(self, text: str, partial=False):
        with self.send_lock:
            self._send(text, partial)

    def _send(self, text: str, partial):
        data = text.encode()
        self.report("sent", line=text)
        if partial:
            # Send the line in small pieces with pauses, so the client's
            # reader has to join them.
            for i in range(0, len(data), 7):
                self.sock.sendall(data[i:i + 7])
                time.sleep(0.02)
        else:
            self.sock.sendall(data)

    def recv_line(self) -> str:
        while b"\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise PeerError("client closed the channel")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        text = line.decode() + "\n"
        self.report("received", line=text)
        return text


class Session:
    """One session channel as the server runs it."""

    def __init__(self, chan, keys, report, options):
        self.chan = chan
        self.server_key, self.table = keys
        self.report = report
        self.opt = options
        self.transcript = hashlib.sha1()
        self.client = {}
        self.key_type = None
        self.master = None
        self.y_dh = None
        self.server_rand = None
        self.server_dh_text = ""
        self.client_pub = None
        self.renewals = None
        self.renew_sent_at = None   # monotonic time of a renewal's keyInf awaiting keyRsp

    # -- transcript -------------------------------------------------------
    def feed(self, text: str):
        self.transcript.update(text.encode())

    def check_client_signature(self, line: str, what: str):
        marker = " clientSignature="
        at = line.find(marker)
        if at < 0:
            raise PeerError(f"{what} carries no client signature")
        prefix = line[:at + 1]
        self.feed(prefix)
        digest = self.transcript.copy().digest()
        sig = line[at + 1:].rstrip("\n").split("=", 1)[1]
        if ":" not in sig:
            raise PeerError(f"{what}: malformed signature")
        r_text, s_text = sig.split(":", 1)
        r, s = codec.b64_to_big(r_text), codec.b64_to_big(s_text)
        p, q, g, y = self.client_pub
        ok = dsa.verify_with_library(p, q, g, y, digest, r, s)
        self.report("client_signature", message=what, ok=ok)
        if not ok:
            raise PeerError(f"{what}: client signature does not verify")
        self.feed(line[at + 1:])

    # -- server signature -------------------------------------------------
    def server_signature(self, enc_up, enc_down, with_rand: bool, spoil: bool = False) -> str:
        cr = self.client["clientRand"]
        if with_rand:
            fields = [cr, codec.b64_encode(self.server_rand), self.server_dh_text, enc_up, enc_down]
        else:
            fields = [cr, "", "", enc_up, enc_down]
        if self.key_type:
            fields.append(self.key_type)
        text = ":".join(fields)
        h = int.from_bytes(hashlib.sha1(text.encode()).digest(), "big")
        k = self.server_key
        r, s = dsa.sign_plain(k["p"], k["q"], k["g"], k["x"], h)
        if spoil and self.opt.scenario == "tampered-sig":
            s = s ^ 1
        if spoil and self.opt.scenario == "bad-sig":
            r, s = dsa.sign_plain(k["p"], k["q"], k["g"], (k["x"] + 1) % k["q"] or 1, h)
        return f"{codec.big_to_b64(r)}:{codec.big_to_b64(s)}"

    def new_exchange(self):
        self.server_rand = secrets.token_bytes(32)
        self.y_dh = secrets.randbelow(OAKLEY1_P - 3) + 2
        self.server_dh_text = codec.big_to_b64(pow(OAKLEY1_G, self.y_dh, OAKLEY1_P), 24)

    def derive_master(self):
        client_dh = codec.b64_to_big(self.client["clientDH"])
        if not 1 < client_dh < OAKLEY1_P - 1:
            raise PeerError("client Diffie-Hellman value out of range")
        shared = pow(client_dh, self.y_dh, OAKLEY1_P)
        words = codec.words_of(shared)
        pre = shared.to_bytes(4 * words, "big").ljust(96, b"\0")
        client_rand = codec.b64_decode(self.client["clientRand"])[:32].ljust(32, b"\0")
        seed = b"master secret" + client_rand + self.server_rand
        self.master = prf(pre, seed, 48, compat=True)
        self.report("master_key", hex=self.master.hex())

    def key_inf(self, token, enc, signed=True):
        """A keyInf with a fresh exchange (server random and Diffie-Hellman
        value), signed unless told otherwise; fed to the transcript."""
        self.new_exchange()
        line = (f"keyInf tokenSeq={token} keyType={self.key_type} encUpType={enc} encDownType={enc} "
                f"serverRand={codec.b64_encode(self.server_rand)} serverDH={self.server_dh_text}")
        if signed:
            line += f" signature={self.server_signature(enc, enc, True)}"
        line += "\n"
        self.feed(line)
        return line

    # -- key renewal during the session ------------------------------------
    RENEW_ANSWER_S = 15.0

    def renew_step(self, token):
        """Sends a renewal's keyInf when the render stream asked for one;
        a keyRsp that stays away ends the session."""
        if self.renew_sent_at is None and self.renewals.asked():
            n = self.renewals.done + 1
            self.chan.send(self.key_inf(token, "rc4"))
            self.renew_sent_at = time.monotonic()
            self.report("renew_sent", n=n)
        elif self.renew_sent_at is not None and time.monotonic() - self.renew_sent_at > self.RENEW_ANSWER_S:
            raise PeerError("no keyRsp to the renewal's keyInf in %.0f s" % self.RENEW_ANSWER_S)

    def renew_answer(self, line, attrs):
        """The client's keyRsp to a renewal: its signature is checked as for
        the first one, and only then is the new master key derived and
        handed to the render stream."""
        if self.renew_sent_at is None:
            raise PeerError("keyRsp without a keyInf")
        self.renew_sent_at = None
        self.client["clientDH"] = attrs.get("clientDH", self.client.get("clientDH", ""))
        self.check_client_signature(line, "keyRsp")
        self.derive_master()
        self.renewals.derived(self.master)
        self.report("renewed", n=len(self.renewals.masters) - 1)

    # -- the dialogue -----------------------------------------------------
    def expect(self, name):
        line = self.chan.recv_line()
        got, attrs = parse_line(line)
        while got in ("keepAliveReq",):
            self.answer_keepalive(attrs)
            line = self.chan.recv_line()
            got, attrs = parse_line(line)
        if got != name:
            raise PeerError(f"expected {name}, got {got}")
        return line, attrs

    def answer_keepalive(self, attrs):
        self.chan.send("keepAliveCnf _=1\n")

    def run(self):
        opt = self.opt
        line, attrs = self.expect("sessionReq")
        if attrs.get("event") == "insert":
            self.transcript = hashlib.sha1()
        self.feed(line)
        self.client.update(attrs)
        for key in ("tokenSeq", "clientRand", "keyTypes", "id", "sn", "event", "state"):
            if key not in attrs:
                raise PeerError(f"sessionReq lacks {key}")
        token = attrs["tokenSeq"]
        self.report("session_request", tokenSeq=int(token), id=attrs["id"], keyTypes=attrs["keyTypes"],
                    MTU=attrs.get("MTU"), cause=attrs.get("cause"))
        if opt.scenario == "close-early":
            return
        if opt.scenario in ("redirect-self", "redirect"):
            # Sends the client on and closes: back to this same server, as a
            # server that keeps handing its clients on might, or to the
            # server of a group that holds the client's session
            # (--redirect-to), or with an authipa given as it is
            # (--redirect-ipa); after --redirect-delay seconds.
            here = self.chan.sock.getsockname()[0]
            to = here if opt.scenario == "redirect-self" else opt.redirect_to
            if opt.scenario == "redirect" and opt.redirect_delay:
                time.sleep(opt.redirect_delay)
            if opt.scenario == "redirect" and opt.redirect_ipa is not None:
                authipa = opt.redirect_ipa
            else:
                family = socket.AF_INET6 if ":" in to else socket.AF_INET
                authipa = socket.inet_pton(family, to).hex()
            self.chan.send(f"redirectInf authipa={authipa} tokenSeq={token}\n")
            self.report("redirected", authipa=authipa)
            return
        if opt.scenario == "silent":
            time.sleep(opt.hold)
            return
        offered = attrs["keyTypes"].split(",")
        self.key_type = opt.key_type if opt.key_type in offered else offered[0]
        enc = "none" if opt.scenario == "plain" else "rc4"
        # keyInf: the server's random, its Diffie-Hellman value, signed.
        key_inf = self.key_inf(token, enc, signed=(opt.scenario != "no-sig-keyinf"))
        self.chan.send(key_inf, partial=(opt.scenario == "partial-lines"))
        if opt.scenario == "no-sig-keyinf":
            # The client must refuse the unsigned key material and say so.
            line, attrs = self.expect("discReq")
            self.report("disc_request", cause=attrs.get("cause"))
            return

        line, attrs = self.expect("keyRsp")
        self.client.update({k: v for k, v in attrs.items() if k in ("clientKey", "clientDH", "keyType", "sn")})
        self.client["clientDH"] = attrs.get("clientDH", self.client.get("clientDH", ""))
        blob = codec.b64_decode(attrs.get("clientKey", ""))
        parsed = ber.parse_public_key(blob)
        if parsed[0] == "full":
            _, y, p, q, g = parsed
        else:
            _, y, index = parsed
            e = self.table[index]
            p, q, g = e["p"], e["q"], e["g"]
        self.client_pub = (p, q, g, y)
        fp = dsa.fingerprint(p, q, g, y)
        self.report("client_key", form=parsed[0], md5=fp, id_matches=(fp == self.client["id"] == self.client["sn"]))
        self.check_client_signature(line, "keyRsp")
        if enc != "none":
            self.derive_master()

        if opt.scenario == "unsigned-conninf":
            # A grant that leaves out the key type and the signature, with a
            # Diffie-Hellman value of g: an impostor's shortcut.
            self.new_exchange()
            conn = (f"connInf access=allowed tokenSeq={token} encUpType={enc} encDownType={enc} "
                    f"serverRand={codec.b64_encode(self.server_rand)} serverDH={codec.big_to_b64(OAKLEY1_G, 24)}\n")
            self.feed(conn)
            self.chan.send(conn)
            line, attrs = self.expect("discReq")
            self.report("disc_request", cause=attrs.get("cause"))
            return
        if opt.scenario == "connrsp-flood":
            # connInf lines without access, each answered by a signed
            # connRsp if the client let itself be used as a signing oracle.
            for _ in range(3):
                self.chan.send(f"connInf tokenSeq={token}\n")
            answers = 0
            self.chan.sock.settimeout(0.5)
            end = time.time() + 3
            while time.time() < end:
                try:
                    got, attrs = parse_line(self.chan.recv_line())
                except socket.timeout:
                    continue
                except PeerError:
                    break
                if got == "connRsp":
                    answers += 1
            self.report("connrsp_count", n=answers)
            return

        # connInf: the grant, signed again (no new key material).
        cur_token = int(token) - 1 if opt.scenario == "stale-token" else int(token)
        conn = f"connInf access=allowed tokenSeq={cur_token} keyType={self.key_type} encUpType={enc} encDownType={enc}"
        if opt.scenario == "rekey-conninf":
            self.new_exchange()
            conn += f" serverRand={codec.b64_encode(self.server_rand)} serverDH={self.server_dh_text}"
            with_rand = True
        else:
            with_rand = False
        if opt.scenario != "no-sig":
            conn += f" signature={self.server_signature(enc, enc, with_rand, spoil=True)}"
        if opt.use_real is not None:
            conn += f" useReal={opt.use_real}"
        conn += "\n"
        self.feed(conn)
        self.chan.send(conn, partial=(opt.scenario == "partial-lines"))
        if opt.scenario == "rekey-conninf" and enc != "none":
            self.derive_master()
        if opt.scenario in ("stale-token",):
            time.sleep(opt.hold)
            return
        if opt.scenario in ("bad-sig", "tampered-sig", "no-sig"):
            line, attrs = self.expect("discReq")
            self.report("disc_request", cause=attrs.get("cause"))
            return

        line, attrs = self.expect("connRsp")
        self.check_client_signature(line, "connRsp")
        self.report("connected", access=attrs.get("access"), pn=attrs.get("pn"), state=attrs.get("state"))

        # The render circuit, when a script is asked for: the session is held
        # from the moment the script is delivered.
        render = None
        if getattr(opt, "render_script", None):
            from .rendersession import SessionRender
            if getattr(opt, "renew", None) and enc != "none":
                from .renewal import Renewals
                self.renewals = Renewals(opt.renew, opt.renew_count, opt.renew_after, opt.renew_every,
                                         master=self.master, after_bytes=getattr(opt, "renew_after_bytes", 0))
            render = SessionRender(self, opt, int(attrs.get("pn") or 0), self.renewals)
            render.start()

        # Keep-alives both ways, then a disconnect.
        deadline = time.time() + opt.hold
        self.chan.send("keepAliveInf _=1\n")
        got_rsp = False
        # Renewals are asked for by the render stream: looked for often.
        self.chan.sock.settimeout(0.05 if self.renewals else 0.5)
        held_from_render = False
        ended_by_client = False
        while True:
            # The hold counts from the moment the script was delivered, also
            # when that came after the first deadline.
            if render and render.finished.is_set() and not held_from_render:
                held_from_render = True
                deadline = time.time() + opt.hold
            if time.time() >= deadline and (render is None or held_from_render):
                break
            if self.renewals:
                self.renew_step(token)
            try:
                line = self.chan.recv_line()
            except socket.timeout:
                continue
            name, attrs = parse_line(line)
            if name == "keepAliveRsp":
                got_rsp = True
                self.report("keepalive_response", state=attrs.get("state"))
            elif name == "keepAliveReq":
                self.report("keepalive_request", state=attrs.get("state"))
                self.answer_keepalive(attrs)
            elif name == "keyRsp" and self.renewals:
                self.renew_answer(line, attrs)
            elif name == "sessionReq":
                # A hot-desk card came or went.
                self.report("hotdesk_request", ev=attrs.get("event"), type=attrs.get("type"),
                            atr=attrs.get("atr"), hs=attrs.get("atr.hs"), hist_len=attrs.get("atr.hist_len"),
                            cause=attrs.get("cause"))
                if opt.scenario == "hotdesk" and attrs.get("event") == "insert" and attrs.get("atr"):
                    self.chan.send("controlSmartCard command=apduInf APDUtx=00A4000C023F00 tag=7\n")
                    self.chan.send("controlSmartCard command=cardReset\n")
            elif name == "infoSmartCard":
                self.report("smartcard_info", res=attrs.get("APDUres"), rx=attrs.get("APDUrx"), tag=attrs.get("tag"),
                            atr=attrs.get("atr"), hs=attrs.get("atr.hs"), hist_len=attrs.get("atr.hist_len"),
                            result=attrs.get("reset_result"))
            elif name == "discReq":
                # The client asks to be disconnected (and reconnected, for
                # the cause "mtu"): the channel is closed by the caller.
                self.report("disc_request", cause=attrs.get("cause"))
                ended_by_client = True
                break
        self.chan.sock.settimeout(30)
        if render:
            render.stop()
        if ended_by_client:
            return
        if not got_rsp:
            raise PeerError("no keepAliveRsp")
        if opt.disconnect:
            self.chan.send("discInf access=denied\n")
            line, attrs = self.expect("discRsp")
            self.report("disconnected", state=attrs.get("state"))


def listen(opt, report, backlog=1):
    """The server's listening socket on --listen/--port (accepts wait up to
    60 s); creates the --ready file and reports "listening"."""
    family = socket.AF_INET6 if ":" in opt.listen else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((opt.listen, opt.port))
    srv.listen(backlog)
    srv.settimeout(60)
    if opt.ready:
        open(opt.ready, "w").close()
    report("listening", port=opt.port)
    return srv


def accept(srv, report):
    """The next client's channel and address, or (None, None) when none
    came in time (reported as an error)."""
    try:
        conn, addr = srv.accept()
    except socket.timeout:
        report("error", message="no client connected")
        return None, None
    report("accepted", peer=addr[0])
    return conn, addr


def serve_with_circuit(conn, keys, report, opt, work, stop=None, join_timeout=None):
    """Runs one session on conn; once the client has announced its render
    port, work(session, pn) runs on its own thread. At the end stop (if any) is set,
    the thread joined and the channel closed. Returns the exit status."""
    worker = []
    session = Session(SessionChannel(conn, report), keys, report, opt)

    def hooked(event, **kw):
        report(event, **kw)
        if event == "connected" and not worker:
            t = threading.Thread(target=work, args=(session, int(kw["pn"])), daemon=True)
            worker.append(t)
            t.start()

    session.report = hooked
    status = 0
    try:
        session.run()
    except (PeerError, OSError, ValueError) as e:
        report("error", message=str(e))
        status = 1
    finally:
        if stop:
            stop.set()
        for t in worker:
            t.join(join_timeout)
        conn.close()
    return status
