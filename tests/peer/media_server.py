#!/usr/bin/python3
"""Test session server for media streams: runs the session dialogue, and once
the client has announced its render port, a render circuit
(zelpeer.rendersrv) from the session's own address that sets the display
size and runs a media script of zelpeer.mediapeer (capability queries,
pictures for the tests' scripted decoder, an AU tone...). The client's
status and capability replies are reported as they come ("media_status",
"media_caps"); "media_done" ends the script. Events go as JSON lines to
--report.

  media_server.py --media-script pictures --report FILE --ready FILE
"""

import argparse
import os
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zelpeer import commands as C  # noqa: E402
from zelpeer import dsa, mediapeer  # noqa: E402
from zelpeer.rendersrv import Impairments, RenderServer  # noqa: E402
from zelpeer.session import Report, accept, listen, serve_with_circuit  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--listen", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=7009)
    ap.add_argument("--keys", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "keys"))
    ap.add_argument("--scenario", choices=["normal", "plain"], default="normal")
    ap.add_argument("--key-type", default="dsa-sha1-x1")
    ap.add_argument("--hold", type=float, default=60.0, help="longest time to keep the session")
    ap.add_argument("--report", default=None)
    ap.add_argument("--ready", default=None, help="file created once listening")
    mediapeer.add_options(ap)
    opt = ap.parse_args()
    opt.use_real = None
    opt.disconnect = False

    report = Report(opt.report)
    keys = dsa.load_keys(opt.keys)
    srv = listen(opt, report)
    conn, addr = accept(srv, report)
    if not conn:
        return 1

    def run_media(session, pn):
        circuit = None
        try:
            circuit = RenderServer((addr[0], pn), master=session.master, impair=Impairments(), log=report,
                                   bind=conn.getsockname()[0])
            peer = mediapeer.MediaPeer(circuit, report)
            w, h = (int(v) for v in opt.display.split("x"))
            circuit.send([C.set_display(w, h)])
            circuit.serve(0.2)
            mediapeer.SCRIPTS[opt.media_script](peer, opt)
            report("media_done", statuses=len(peer.statuses), caps=len(peer.caps), errors=len(peer.errors))
        except Exception as e:  # reported for the test, which fails on it
            report("error", message="media: %s" % e)
            traceback.print_exc()
        finally:
            if circuit:
                circuit.close()

    return serve_with_circuit(conn, keys, report, opt, run_media, join_timeout=30)

if __name__ == "__main__":
    sys.exit(main())
