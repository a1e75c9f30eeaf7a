#!/usr/bin/python3
"""Test session server with the keys of the render circuit: runs the session
dialogue, and once the client has announced its render port, the server's
side of keys and mouse (zelpeer.inputpeer) on render circuits
(zelpeer.rendersrv) from the session's own address, the downstream datagrams
optionally dropped, duplicated or reordered. Events go as JSON lines to
--report."""

import argparse
import os
import socket
import sys
import threading
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zelpeer import dsa, inputpeer  # noqa: E402
from zelpeer.rendersrv import Impairments  # noqa: E402
from zelpeer.session import PeerError, Report, Session, SessionChannel  # noqa: E402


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
    family = socket.AF_INET6 if ":" in opt.listen else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((opt.listen, opt.port))
    srv.listen(1)
    srv.settimeout(60)
    if opt.ready:
        open(opt.ready, "w").close()
    report("listening", port=opt.port)
    status = 0
    for _ in range(opt.connections):
        status |= serve_one(srv, opt, keys, report)
    return status


def serve_one(srv, opt, keys, report):
    """One session with its key circuits; a client that asks to be
    disconnected ends it (its channel is closed)."""
    try:
        conn, addr = srv.accept()
    except socket.timeout:
        report("error", message="no client connected")
        return 1
    report("accepted", peer=addr[0])
    stop = threading.Event()
    worker = []
    session = Session(SessionChannel(conn, report), keys, report, opt)

    def run_keys(pn):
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

    def hooked(event, **kw):
        report(event, **kw)
        if event == "connected" and not worker:
            t = threading.Thread(target=run_keys, args=(int(kw["pn"]),), daemon=True)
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
        stop.set()
        for t in worker:
            t.join()
        conn.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
