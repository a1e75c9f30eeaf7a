#!/usr/bin/python3
"""Test session server with the keys of the render circuit: runs the session
dialogue, and once the client has announced its render port, the server's
side of keys and mouse (zelpeer.inputpeer) on render circuits
(zelpeer.rendersrv) from the session's own address, the downstream datagrams
optionally dropped, duplicated or reordered. Events go as JSON lines to
--report."""

import argparse
import os
import sys
import threading
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zelpeer import dsa, inputpeer  # noqa: E402
from zelpeer.rendersrv import Impairments  # noqa: E402
from zelpeer.session import Report, accept, listen, serve_with_circuit  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--listen", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=7009)
    ap.add_argument("--keys", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "keys"))
    ap.add_argument("--scenario", choices=["normal", "plain"], default="normal")
    ap.add_argument("--key-type", default="dsa-sha1-x1")
    ap.add_argument("--hold", type=float, default=60.0, help="seconds to keep the session")
    ap.add_argument("--ack-every", type=int, default=3, help="acknowledge every n-th packet with keys")
    ap.add_argument("--drop-rate", type=float, default=0.0, help="share of downstream datagrams dropped")
    ap.add_argument("--duplicate", type=float, default=0.0, help="share of downstream datagrams sent twice")
    ap.add_argument("--reorder", type=float, default=0.0, help="share of downstream datagrams sent late")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--connections", type=int, default=1, help="sessions to serve, one after the other")
    ap.add_argument("--report", default=None)
    ap.add_argument("--ready", default=None, help="file created once listening")
    opt = ap.parse_args()
    opt.use_real = None
    opt.disconnect = False

    report = Report(opt.report)  # written from both threads under its lock
    keys = dsa.load_keys(opt.keys)
    srv = listen(opt, report)
    status = 0
    for _ in range(opt.connections):
        status |= serve_one(srv, opt, keys, report)
    return status


def serve_one(srv, opt, keys, report):
    """One session with its key circuits; a client that asks to be
    disconnected ends it (its channel is closed)."""
    conn, addr = accept(srv, report)
    if not conn:
        return 1
    stop = threading.Event()

    def run_keys(session, pn):
        try:
            impair = lambda: Impairments(drop_rate=opt.drop_rate, duplicate=opt.duplicate,  # noqa: E731
                                         reorder=opt.reorder, seed=opt.seed)
            inputpeer.serve(report, (addr[0], pn), session.master, stop, opt.ack_every,
                            bind=conn.getsockname()[0], impair=impair,
                            name_circuit=lambda port: session.chan.send("callme port=%d\n" % port))
            report("keys_done")
        except Exception as e:  # reported for the test, which fails on it
            report("error", message="keys: %s" % e)
            traceback.print_exc()

    return serve_with_circuit(conn, keys, report, opt, run_keys, stop=stop)

if __name__ == "__main__":
    sys.exit(main())
