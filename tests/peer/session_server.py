#!/usr/bin/python3
"""Test session server: listens on the session port, runs the session
dialogue with each client that connects, and writes what happened as JSON
lines to --report. Scenarios make it misbehave on request."""

import argparse
import os
import socket
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zelpeer import dsa  # noqa: E402
from zelpeer.session import PeerError, Report, Session, SessionChannel  # noqa: E402

SCENARIOS = ["normal", "plain", "bad-sig", "tampered-sig", "no-sig", "no-sig-keyinf", "stale-token",
             "partial-lines", "silent", "close-early", "rekey-conninf"]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--listen", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=7009)
    ap.add_argument("--keys", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "keys"))
    ap.add_argument("--scenario", choices=SCENARIOS, default="normal")
    ap.add_argument("--key-type", default="dsa-sha1-x1")
    ap.add_argument("--use-real", default=None)
    ap.add_argument("--connections", type=int, default=1, help="channels to serve before exiting")
    ap.add_argument("--hold", type=float, default=1.0, help="seconds to keep a granted session")
    ap.add_argument("--no-disconnect", dest="disconnect", action="store_false")
    ap.add_argument("--report", default=None)
    ap.add_argument("--ready", default=None, help="file created once listening")
    opt = ap.parse_args()

    report = Report(opt.report)
    keys = dsa.load_keys(opt.keys)
    family = socket.AF_INET6 if ":" in opt.listen else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((opt.listen, opt.port))
    srv.listen(4)
    srv.settimeout(60)
    if opt.ready:
        open(opt.ready, "w").close()
    report("listening", port=opt.port)
    status = 0
    for _ in range(opt.connections):
        try:
            conn, addr = srv.accept()
        except socket.timeout:
            report("error", message="no client connected")
            status = 1
            break
        report("accepted", peer=addr[0])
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
