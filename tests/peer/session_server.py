#!/usr/bin/python3
"""Test session server: listens on the session port, runs the session
dialogue with each client that connects, and writes what happened as JSON
lines to --report. Scenarios make it misbehave on request.

Render circuit: with --render-script NAME, once the client has answered
connInf with connRsp (whose pn is its render port), the server draws the
script on the render circuit from a UDP socket on the session's own address:
commands LZ-compressed and RC4-enciphered (the down key of --key-id), each
batch closed by N_FLUSH, loss reports answered with repairs, upstream
datagrams checked. The session is held for --hold seconds after the script
was delivered (no loss reported for --settle seconds), then discInf.

  session_server.py --render-script desktop --expect-out FILE [--hold S] ...

Render options:
  --render-script NAME   desktop (800 x 600: wallpaper, icons, two windows,
                         text, scrolling, raster operations, arrow cursor)
                         basic (160 x 120, one of each drawing), text
                         (320 x 240, a page of words, one glyph command each,
                         scrolled half-way) or photos (480 x 320 of noise,
                         about 600 KB that does not compress, a window and a
                         copy over it; for runs that lose much keystream)
  --expect-out FILE      writes the picture the client must show: rows of
                         little-endian 32-bit pixels 0xAARRGGBB, the
                         script's width a row, and FILE.json (width, height,
                         drawn_box, cursor with hot spot, size, colours and
                         both planes as the client hands them on)
  --expect-only          writes --expect-out and exits
  --render-report FILE   the render summary as JSON at the end of the session
                         (the same flat figures go into --report as the
                         "render_done" event: datagrams, dropped, duplicated,
                         reordered, split, repairs, upstream,
                         upstream_seq_duplicates, status_packets,
                         status_max_gap_ms, status_grants_ok, loss_reports,
                         loss_min_repeat_ms, upstream_caps,
                         upstream_input_state, upstream_keys, errors, ...)
  --drop 4,9             datagram sequence numbers dropped at first sending
  --drop-rate P          share of datagrams dropped
  --duplicate P          share of datagrams sent twice
  --reorder P            share of datagrams sent after the next one
  --split                cut commands at datagram ends instead of moving them
  --rekey N              every N datagrams the next key id (new subkeys)
  --rekey-count N        at most N such steps
  --payload N            largest payload before compression (default 1200)
  --repair-delay S       wait before answering loss reports (the client
                         repeats an unanswered report every 100 ms)
  --no-compress, --no-encrypt, --seed N, --key-id N
  --lz literal           compress with every byte a literal (fast; the
                         greedy writer makes some 120 KB a second)
  --pace B               send at B bytes a second by the clock, whatever the
                         client does; --lost-pace B: the datagrams the relay
                         drops at B bytes a second
  --noise-bytes N        the noise script's drawing (bytes of commands)
  --settle S             seconds without loss reports that end the script
  --render-limit S       longest time for delivering the script (30)

Key renewal during the session (zelpeer.renewal):
  --renew POLICY[,...]   renew the keys: a fresh keyInf (new server random and
                         Diffie-Hellman value, signed), the client's signed
                         keyRsp checked, the new master key derived; only
                         then does the render stream take it, under the key
                         id of the policy (next: in use + 1, same: in use,
                         earlier: used before it, fresh: never used), its
                         keystream from 0, numbering going on. A list gives
                         one policy per renewal, in turn. The stream sends
                         no new batch while a renewal is due or under way.
  --renew-after N        ... after N datagrams since the last renewal
  --renew-every S        ... S seconds after the last renewal
  --renew-after-bytes B  ... after B bytes sent since the last renewal
  --renew-count N        renewals in all (1)
  The client's upstream is read under whichever master key it used; a
  keystream position of one (master key, key id) enciphered twice is an
  error of the summary (up_reused).

A relay on the downstream path (zelpeer.relay: it reads only the
datagrams' clear fields) loses the start of every new key:
  --relay-drop N         the new key's first N datagrams
  --relay-drop-bytes B   the new key's datagrams that start within its first
                         B bytes of keystream
  --relay-skip K         the first K key changes pass untouched
  --relay-range AT:LEN   under the key in use, the datagrams that start
                         within keystream bytes [AT, AT + LEN), once
  The summary counts relay_key_starts, relay_dropped and
  relay_dropped_bytes; the client reports the loss and the server repairs it.

Keys and microphone on the same circuit:
  --key-flow             the client's keys (zelpeer.inputpeer.KeyFlow:
                         N_KBD_ACK, markers); the script counts as delivered
                         once the end marker came
  --mic                  asks for the microphone (again every 2 s, and at a
                         new rate after every renewal); the summary counts
                         mic_datagrams, mic_after_renewal (at the rate asked
                         after the last renewal) and mic_replies_newest
                         (grants under the newest master key)

Python API: zelpeer.rendersrv.RenderServer (send commands, serve, handlers
for upstream opcodes, summary), zelpeer.scripts (Canvas, @script, build,
expected), zelpeer.commands (command builders), zelpeer.model (the picture).
"""

import argparse
import os
import socket
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zelpeer import dsa  # noqa: E402
from zelpeer import rendersession  # noqa: E402
from zelpeer.session import PeerError, Report, Session, SessionChannel, accept, listen  # noqa: E402

SCENARIOS = ["normal", "plain", "bad-sig", "tampered-sig", "no-sig", "no-sig-keyinf", "stale-token",
             "partial-lines", "silent", "close-early", "redirect-self", "redirect", "rekey-conninf", "unsigned-conninf", "connrsp-flood",
             "hotdesk", "no-answer"]


def no_answer(opt, report):
    """Scenario no-answer: a host that never answers. The listener's accept
    queue is filled by connections of the server's own and never emptied,
    so the kernel drops every further SYN: the client's connection gets no
    answer at all, not a refusal. Held for --hold seconds."""
    family = socket.AF_INET6 if ":" in opt.listen else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((opt.listen, opt.port))
    srv.listen(0)
    fillers = []
    for _ in range(3):
        c = socket.socket(family, socket.SOCK_STREAM)
        c.setblocking(False)
        c.connect_ex((opt.listen, opt.port))
        fillers.append(c)
    time.sleep(0.2)
    if opt.ready:
        open(opt.ready, "w").close()
    report("listening", port=opt.port, answering=False)
    time.sleep(opt.hold)
    for c in fillers:
        c.close()
    srv.close()
    report("done")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--listen", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=7009)
    ap.add_argument("--keys", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "keys"))
    ap.add_argument("--scenario", choices=SCENARIOS, default="normal")
    ap.add_argument("--redirect-to", default="127.0.0.1",
                    help="scenario redirect: the address the client is sent to")
    ap.add_argument("--redirect-delay", type=float, default=0.0,
                    help="scenario redirect: seconds the channel is held before the redirect")
    ap.add_argument("--redirect-ipa", default=None,
                    help="scenario redirect: the authipa attribute as sent (in place of --redirect-to)")
    ap.add_argument("--key-type", default="dsa-sha1-x1")
    ap.add_argument("--use-real", default=None)
    ap.add_argument("--connections", type=int, default=1, help="channels to serve before exiting")
    ap.add_argument("--hold", type=float, default=1.0, help="seconds to keep a granted session")
    ap.add_argument("--no-disconnect", dest="disconnect", action="store_false")
    ap.add_argument("--report", default=None)
    ap.add_argument("--ready", default=None, help="file created once listening")
    rendersession.add_options(ap)
    opt = ap.parse_args()
    if opt.expect_out:
        if not opt.render_script:
            ap.error("--expect-out needs --render-script")
        rendersession.write_expected(opt.render_script, opt.expect_out, **rendersession.script_options(opt))
        if opt.expect_only:
            return 0

    report = Report(opt.report)
    if opt.scenario == "no-answer":
        return no_answer(opt, report)
    keys = dsa.load_keys(opt.keys)
    srv = listen(opt, report, backlog=4)
    status = 0
    for _ in range(opt.connections):
        conn, _ = accept(srv, report)
        if not conn:
            status = 1
            break
        chan = SessionChannel(conn, report)
        try:
            Session(chan, keys, report, opt).run()
            report("done")
        except (PeerError, OSError, ValueError) as e:
            report("error", message=str(e))
            traceback.print_exc()
            status = 1
        finally:
            conn.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
