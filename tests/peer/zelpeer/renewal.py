"""Key renewals during a session, as a server makes them: the render
stream says when one is due (after so many datagrams, bytes or seconds
since the last), the session channel sends a fresh keyInf (new server
random, new Diffie-Hellman value, signed), checks the client's signed
keyRsp and derives the new master key, and only then does the render
stream take it, under the key id its policy chooses:

  next     the id in use + 1
  same     the id in use
  earlier  the id the stream used before the one in use (an error when
           it never used another)
  fresh    an id it never used

A policy list ("same,next") is taken in turn, one policy per renewal.

Threads: tick(), take() and switched() belong to the render stream,
asked() and derived() to the session channel; busy() to either.
"""

import threading
import time

POLICIES = ("next", "same", "earlier", "fresh")


def parse_policies(text):
    names = [p.strip() for p in text.split(",") if p.strip()]
    for p in names:
        if p not in POLICIES:
            raise ValueError("renewal policy %r (one of %s)" % (p, ", ".join(POLICIES)))
    if not names:
        raise ValueError("no renewal policy")
    return names


class Renewals:
    def __init__(self, policies, count=1, after=0, every=0.0, master=None, after_bytes=0):
        self.policies = parse_policies(policies) if isinstance(policies, str) else list(policies)
        self.count = count
        self.after = after
        self.after_bytes = after_bytes
        self.every = every
        self.lock = threading.Lock()
        # The session's master keys in the order they were derived: what the
        # client may have enciphered under (render.UpKeys reads it).
        self.masters = [master] if master else []
        self.state = "idle"     # idle, asked, sent, ready
        self.done = 0
        self.ready = None
        # Datagram, time and bytes sent at the last switch.
        self.mark = (None, time.monotonic(), 0)

    # -- render stream ----------------------------------------------------
    def tick(self, dseq, sent=0):
        """Called with every datagram the stream sends (sent: the bytes it
        sent so far): asks for a renewal once one is due."""
        with self.lock:
            if self.state != "idle" or self.done >= self.count:
                return
            first, since, base = self.mark
            if first is None:
                self.mark = first, since, base = dseq - 1, time.monotonic(), sent
            gone = (dseq - first) & 0xFFFF
            if ((self.after and gone >= self.after) or (self.every and time.monotonic() - since >= self.every)
                    or (self.after_bytes and sent - base >= self.after_bytes)):
                self.state = "asked"

    def busy(self):
        """A renewal is due or under way: the stream sends no new batch."""
        with self.lock:
            return self.state != "idle"

    def in_flight(self):
        """keyInf went out: the client may hold the new master key already,
        so the stream takes no new key id under the old one."""
        with self.lock:
            return self.state in ("sent", "ready")

    def take(self):
        """The renewed master key once the session derived it, else None."""
        with self.lock:
            if self.state != "ready":
                return None
            m, self.ready = self.ready, None
            return m

    def policy(self):
        return self.policies[self.done % len(self.policies)]

    def choose(self, old, used, rng):
        """The key id of the next switch; used: the ids the stream took, in
        order of their last use; None when the policy finds none."""
        p = self.policy()
        if p == "next":
            return (old + 1) & 0xFFFFFFFF or 1
        if p == "same":
            return old
        if p == "earlier":
            before = [k for k in used if k != old]
            return before[-1] if before else None
        while True:
            k = rng.getrandbits(32)
            if k and k not in used:
                return k

    def switched(self, dseq, sent=0):
        with self.lock:
            self.done += 1
            self.state = "idle"
            self.mark = (dseq, time.monotonic(), sent)

    # -- session channel --------------------------------------------------
    def asked(self):
        """True once for each renewal the stream asked for: send keyInf."""
        with self.lock:
            if self.state != "asked":
                return False
            self.state = "sent"
            return True

    def derived(self, master):
        """The keyRsp checked out and the new master key is derived."""
        with self.lock:
            self.masters.append(master)
            self.ready = master
            self.state = "ready"
