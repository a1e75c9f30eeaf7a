#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_render_differential into
fuzz/corpus/render_differential/ (or the directory given), one per feature
of the target's stream: compressed and split commands, key changes, master
key renewals (the server then taking the old id + 1, the same id, an earlier
one, a fresh one), the wrap of the command and of the datagram numbering,
loss (a key's first datagrams, megabytes before any proof, a new key's
first 100 KB and 400 KB after a renewal, a key change right after a jump,
gaps back to back, gaps of more than 32,767 and 65,535 datagrams at the
smallest MTU), a server that keeps its pace after a loss (2 MB/s, 100
Mbit/s), reordering, duplication, a named peer, and forgers (L, S) of each
kind.

The input format is the target's (fuzz/render_differential.cpp): a header
(flags, seed, master key seed, first key id, pace), then operations.
"""
import os
import struct
import sys

# Header flags.
WRAP, CALLME, CALLME_SHARES_ID, TICKS_WRAP, CALLME_RECORD, SEQ_WRAP = 1, 2, 4, 8, 16, 32
# Operations (low 4 bits; 0x80 picks the named peer as the sender).
BATCH, IDLE, KEY_NEXT, RENEW, LOSE, DELAY, DUP, GAP, PAUSE, PACE, FORGE, RATE, LONG_GAP = range(13)
PEER = 0x80
# Command kinds of a batch.
FILL, SET32, LINESEGS, COPY, REQ_PERF, KBD_ACK, REPAIR = 0, 2, 3, 4, 5, 6, 7  # LINESEGS: up to 8,188 bytes
# Renewal modes: what the server's key id becomes.
OLD_PLUS_1, SAME, EARLIER, FRESH = range(4)
# Forgers (the low 3 bits of the first forge byte).
S_SERVER, S_PEER, L_PORT, STRANGER = 0, 2, 3, 7


def header(flags=0, seed=1, master=7, key_id=21, pace=1):
    return bytes([flags]) + struct.pack(">I", seed) + bytes([master]) + struct.pack(">I", key_id) + bytes([pace])


def batch(kinds, chunk=0x15, compress=False, peer=False):
    """Commands of the given kinds (1 to 8; a kind or (kind, parameter)) and N_FLUSH;
    chunk: 448 + 64 x chunk payload bytes a datagram (twice that expanded when compressed)."""
    assert 1 <= len(kinds) <= 8
    out = bytes([BATCH | (PEER if peer else 0), len(kinds) - 1, (chunk & 0x3F) | (0x40 if compress else 0)])
    for i, k in enumerate(kinds):
        kind, param = k if isinstance(k, tuple) else (k, (i * 37 + 11) & 0xFF)
        out += bytes([kind, param])
    return out


def proof(peer=False):
    """A small batch that proves the key on its own: one command and N_FLUSH in one datagram."""
    return batch([(FILL, 0)], chunk=0x3F, peer=peer)


def idle(peer=False):
    return bytes([IDLE | (PEER if peer else 0)])


def key_next(peer=False):
    return bytes([KEY_NEXT | (PEER if peer else 0)])


def renew(server_mode, peer_mode=OLD_PLUS_1, earlier=0, seed=5):
    return bytes([RENEW, server_mode | peer_mode << 2 | earlier << 4, seed])


def lose(n=1):
    return bytes([LOSE, n - 1])


def delay(places):
    return bytes([DELAY, places - 1])


def dup(places):
    return bytes([DUP, places])


def gap(lost_datagrams=4, commands_per=3, payload=384, peer=False):
    """A gap of lost datagrams (1-32, or 1 + 64 k up to 8,129), their commands (commands_per each,
    0-15; the target keeps at most one for every two payload bytes) and their payloads' keystream:
    payload bytes each (64-2,048 in steps of 64, or 32-4,072 in steps of 32)."""
    if lost_datagrams <= 32:
        a = lost_datagrams - 1
    else:
        assert (lost_datagrams - 1) % 64 == 0 and lost_datagrams <= 8129
        a = 0x80 | (lost_datagrams - 1) // 64
    if payload % 64 == 0 and payload <= 2048:
        c = payload // 64 - 1
    else:
        assert payload % 32 == 0 or payload == 4072
        c = 0x80 | (min(payload, 4096) // 32 - 1)
    return bytes([GAP | (PEER if peer else 0), a, commands_per & 0x0F, c])


def mib(m):
    """The lost datagrams (full ones, 4,072 bytes each) that carry at least m MiB of keystream."""
    n = (m * (1 << 20) + 4071) // 4072
    return 1 + (n - 1 + 63) // 64 * 64


def long_gap(lost_datagrams, payload=448, commands_per=1, peer=False):
    """A gap of up to 131,071 lost datagrams (an odd number), payload bytes each (32-4,072 in
    steps of 32; 448 is a datagram of the smallest MTU, 500 bytes)."""
    assert lost_datagrams % 2 == 1 and lost_datagrams <= 131071 and payload % 32 == 0
    k = (lost_datagrams - 1) // 2
    return bytes([LONG_GAP | (PEER if peer else 0), k >> 8, k & 0xFF, payload // 32 - 1, commands_per & 0x0F])


def mtu500(m):
    """The lost datagrams of the smallest MTU (448 payload bytes) that carry about m MB."""
    n = m * 1000000 // 448
    return n | 1


def rate(kb_per_tick):
    """The server's rate: kb_per_tick thousand bytes a tick (1-125; 20 is 2 MB/s, 125 the line's 100 Mbit/s)."""
    return bytes([RATE, kb_per_tick - 1])


def pause(ticks):
    return bytes([PAUSE, ticks // 2])


def pace(p):
    return bytes([PACE, p])


def forge(who, count=1, seq=0, position=0, key=0, length=40, flags=0, spread=0):
    """who: S_SERVER, S_PEER, L_PORT (+0..3: the four ports) or STRANGER; count 1-32.
    seq: 0 next, 1 next + k, 2 the last, 3 random (| 0x40: one more each);
    position: 0 reached, 1 + 16-byte steps, 2 + 512 KiB steps (bits 2-6), 3 behind or random
    (| 0x80: each 1 MiB further); key: 0 the current id, 2 + 1, 3 an earlier one,
    4 the next renewal's fresh one, 5 random, 6 the other sender's, 7 zero;
    flags: 0 enciphered, 1 compressed, 2 no sequence check, 3 random (bits 2-3: continuation)."""
    length_byte = max(0, min(255, (length - 1) // 8))
    return bytes([FORGE, who | (count - 1) << 3, seq, position, key, length_byte, flags, spread])


def ahead(halves):
    """The position byte for a forged datagram 512 KiB x n (n < 32) ahead of the server's."""
    return 2 | (halves & 31) << 2


SEEDS = {
    # The stream alone: small and long commands, split at a small MTU,
    # compressed ones, the client's replies and the keyboard.
    "stream-split-compressed": header()
    + batch([KBD_ACK, FILL, SET32])
    + batch([(LINESEGS, 255), FILL], chunk=0)
    + batch([LINESEGS, (LINESEGS, 200), COPY], chunk=0x3F, compress=True)
    + batch([REQ_PERF, FILL, REPAIR])
    + idle(),
    # Key changes (old + 1) while datagrams arrive out of order and twice.
    "key-next-reordered": header(pace=0)
    + batch([FILL, FILL])
    + delay(3)
    + batch([FILL, SET32], chunk=0)
    + key_next()
    + dup(2)
    + batch([FILL, COPY])
    + key_next()
    + batch([LINESEGS], chunk=3, compress=True)
    + idle(),
    # Master key renewals, one per way of going on.
    "renew-old-plus-1": header() + batch([FILL, FILL]) + batch([SET32]) + renew(OLD_PLUS_1) + batch([FILL]) + idle(),
    "renew-same-id": header() + batch([FILL, FILL]) + delay(2) + batch([SET32]) + renew(SAME) + batch([FILL]) + idle(),
    "renew-earlier-id": header() + batch([FILL]) + key_next() + batch([FILL]) + renew(EARLIER, earlier=0) + batch([FILL]),
    "renew-fresh-id": header() + batch([FILL, FILL]) + renew(FRESH) + batch([FILL]) + renew(FRESH) + batch([COPY]),
    # The numbering crosses 0xFFFFFF.
    "wrap": header(flags=WRAP) + batch([FILL] * 8) + batch([FILL] * 8, chunk=0) + batch([FILL] * 4) + idle(),
    # Loss, including a gap of 4 MiB of keystream, and a pause past a run's life.
    "loss-and-gaps": header()
    + batch([FILL, FILL])
    + batch([FILL])
    + lose(2)
    + batch([FILL, SET32, FILL], chunk=0)
    + proof()
    + gap(mib(4), 3, payload=4072)
    + batch([FILL])
    + pause(350)
    + batch([LINESEGS], chunk=1)
    + gap(2, 1)
    + idle(),
    # A named peer beside the server, under the same key id, through a
    # renewal (its record made when it was named).
    "named-peer-shares-id": header(flags=CALLME | CALLME_SHARES_ID | CALLME_RECORD)
    + batch([FILL, REQ_PERF])
    + batch([FILL, FILL], peer=True)
    + gap(3, 2)
    + batch([FILL])
    + gap(3, 2, peer=True)
    + batch([FILL], peer=True)
    + delay(4)
    + batch([FILL, FILL])
    + renew(FRESH, FRESH)
    + batch([FILL])
    + batch([FILL], peer=True),
    # S: the next sequence number and position, the server's key: a command
    # held across datagrams meets forged continuations.
    "forger-s-next": header()
    + batch([FILL])
    + batch([FILL, LINESEGS], chunk=1)
    + forge(S_SERVER, count=4, seq=0x40, flags=1 << 2)
    + forge(S_SERVER, count=2, seq=0, flags=2 << 2)
    + batch([FILL])
    + idle(),
    # S walks ahead of the server (up to 16 MiB), then the server loses 4 MiB.
    "forger-s-ahead-then-gap": header()
    + batch([FILL, FILL])
    + batch([FILL])
    + forge(S_SERVER, count=16, position=ahead(31), spread=40)
    + pause(200)
    + proof()
    + gap(mib(4), 2, payload=4072)
    + batch([FILL])
    + batch([FILL]),
    # L under the id the server takes after the next renewal.
    "forger-l-fresh-id": header()
    + batch([FILL, FILL])
    + forge(L_PORT, key=4, position=3 | 4)
    + pause(120)
    + renew(FRESH)
    + batch([FILL])
    + batch([FILL]),
    # L floods every key id before the server has proven itself.
    "forger-l-first": header()
    + forge(L_PORT + 1, count=32, key=5, position=3 | 4, spread=30)
    + forge(L_PORT + 2, count=8, key=0, position=3 | 4, spread=10)
    + batch([FILL, FILL])
    + batch([FILL])
    + forge(STRANGER, count=2, key=0),
    # Two proven records under one key id, the server's ahead in the up
    # keystream (it sent a loss report); a renewal; then a datagram of the
    # named peer under the old key, held for reordering after a gap, is
    # taken when its next one arrives: the peer sends a loss report.
    "two-records-renewal": header(flags=CALLME | CALLME_SHARES_ID)
    + batch([FILL])
    + batch([FILL])
    + batch([FILL], peer=True)
    + batch([FILL], peer=True)
    + proof()
    + gap(2, 3)
    + batch([FILL])
    + pause(12)
    + batch([FILL])
    + proof(peer=True)
    + gap(2, 3, peer=True)
    + batch([FILL], peer=True)
    + renew(FRESH, FRESH)
    + pause(12)
    + batch([FILL], peer=True)
    + batch([FILL])
    + batch([FILL], peer=True),
    # What a bad network does to a server's stream, each from its worst
    # start. A key's first two datagrams lost, and the sender's own first.
    "key-first-two-datagrams-lost": header()
    + lose(2)
    + batch([FILL, FILL, FILL], chunk=0)
    + batch([FILL])
    + key_next()
    + lose(2)
    + batch([FILL, SET32, FILL], chunk=0)
    + batch([FILL])
    + idle(),
    # The sender's first 60 KB lost, then megabytes before any batch proved
    # its next key.
    "megabytes-lost-before-the-proof": header()
    + gap(30, 3, payload=2048)
    + batch([FILL, FILL])
    + key_next()
    + gap(mib(4), 15, payload=4072)
    + batch([LINESEGS], chunk=0)
    + batch([FILL]),
    # A renewal, then the new key's first 100 KB (the next id) and 400 KB
    # (the same id) lost.
    "renew-next-then-the-new-keys-first-100-kb-lost": header()
    + batch([FILL, FILL])
    + batch([FILL])
    + renew(OLD_PLUS_1)
    + gap(129, 1, payload=800)
    + batch([FILL])
    + batch([FILL]),
    "renew-same-then-the-new-keys-first-400-kb-lost": header()
    + batch([FILL, FILL])
    + batch([FILL])
    + renew(SAME)
    + gap(129, 1, payload=3200)
    + batch([FILL])
    + batch([FILL]),
    # A key change right after a jump of more than 60,000 commands, and a
    # renewal right after another.
    "key-change-right-after-a-jump": header()
    + batch([FILL, FILL])
    + batch([FILL])
    + bytes([GAP, 0x81, 0x80, 0xFF])  # 65 datagrams of 4,072 bytes, 132,340 commands
    + key_next()
    + batch([FILL])
    + batch([FILL])
    + bytes([GAP, 0x81, 0x80, 0xFF])
    + renew(OLD_PLUS_1)
    + batch([FILL])
    + batch([FILL]),
    # Losses back to back: a gap of megabytes, one datagram, another gap.
    "gaps-back-to-back": header()
    + batch([FILL, FILL])
    + batch([FILL])
    + gap(mib(8), 2, payload=4072)
    + batch([FILL])
    + gap(mib(8), 2, payload=4072)
    + lose(2)
    + batch([FILL, FILL, FILL], chunk=0)
    + gap(3, 1)
    + batch([FILL]),
    # The datagram numbering crosses 0xFFFF while datagrams are lost,
    # reordered and duplicated.
    "sequence-wrap": header(flags=SEQ_WRAP)
    + batch([FILL])
    + lose(1)
    + batch([FILL, FILL], chunk=0)
    + delay(2)
    + batch([FILL, FILL, FILL], chunk=0)
    + dup(1)
    + batch([FILL])
    + gap(3, 2)
    + batch([FILL])
    + idle(),
    # The largest loss a seek reaches (31 MiB) at the start of a key not yet
    # proven (a fresh id after a renewal, the next id), then one batch
    # before the closing tail: the walk toward it goes on with every pass.
    "renew-fresh-id-then-the-new-keys-first-31-mib-lost": header()
    + batch([FILL, FILL])
    + batch([FILL])
    + renew(FRESH)
    + gap(mib(31), 1, payload=4072)
    + batch([FILL])
    + batch([FILL]),
    "key-next-then-its-first-31-mib-lost": header()
    + batch([FILL, FILL])
    + key_next()
    + gap(mib(31), 1, payload=4072)
    + batch([FILL]),
    # Two losses of 17 MiB with nothing taken between them (the pieces of a
    # long command whose first datagram was lost): the stream goes on beyond
    # the reach of a seek from the last datagram taken.
    "a-long-commands-pieces-between-two-17-mib-losses": header()
    + batch([FILL])
    + gap(mib(17), 1, payload=4072)
    + lose(1)
    + batch([(LINESEGS, 255)], chunk=0)
    + gap(mib(17), 1, payload=4072)
    + batch([FILL]),
    # The sender's first datagram comes after the renewal that follows it.
    "first-datagram-reordered-past-a-renewal": header()
    + delay(4)
    + batch([FILL, FILL])
    + batch([FILL])
    + renew(FRESH)
    + batch([FILL])
    + batch([FILL])
    + batch([FILL]),
}
# A server that keeps its pace (2 MB/s, a video or a scrolling page) while
# the new key's first 8 MB are lost after a renewal, under each policy: the
# client takes the stream again within a second of the first datagram after
# the loss while the server goes on at 2 MB/s.
for _mode, _name in ((OLD_PLUS_1, "next"), (SAME, "same"), (EARLIER, "earlier"), (FRESH, "fresh")):
    SEEDS[f"server-at-2-mb-a-second-renews-{_name}-then-the-new-keys-first-8-mb-lost"] = (
        header()
        + batch([FILL, FILL])
        + key_next()
        + batch([FILL])
        + rate(20)
        + batch([(LINESEGS, 255), FILL], chunk=0x3F)
        + renew(_mode, earlier=0)
        + gap(mib(8), 2, payload=4072)
        + batch([(LINESEGS, 255), FILL], chunk=0x3F)
        + batch([(LINESEGS, 255), FILL], chunk=0x3F)
    )
SEEDS.update({
    # The sender's first 8 MB lost at the session's start, the server at 2 MB/s.
    "server-at-2-mb-a-second-loses-its-first-8-mb": header()
    + rate(20)
    + gap(mib(8), 2, payload=4072)
    + batch([(LINESEGS, 255), FILL], chunk=0x3F)
    + batch([(LINESEGS, 255), FILL], chunk=0x3F),
    # At the line's pace (100 Mbit/s), a fresh key's first 16 MiB lost.
    "server-at-100-mbit-renews-fresh-then-the-new-keys-first-16-mib-lost": header(pace=0)
    + batch([FILL, FILL])
    + batch([FILL])
    + renew(FRESH)
    + gap(mib(16), 2, payload=4072)
    + batch([(LINESEGS, 255), FILL], chunk=0x3F),
    # 20 MB lost at the smallest MTU: more than 32,767 datagrams, under the
    # key in use and at a fresh key's start after a renewal.
    "20-mb-lost-at-mtu-500-under-the-key-in-use": header()
    + rate(10)
    + batch([FILL, FILL], chunk=0)
    + batch([FILL], chunk=0)
    + long_gap(mtu500(20), 448)
    + batch([FILL, SET32], chunk=0)
    + batch([FILL], chunk=0),
    "renew-fresh-then-20-mb-lost-at-mtu-500": header()
    + rate(10)
    + batch([FILL, FILL], chunk=0)
    + batch([FILL], chunk=0)
    + renew(FRESH)
    + long_gap(mtu500(20), 448)
    + batch([FILL, SET32], chunk=0)
    + batch([FILL], chunk=0),
    # Nearly 32 MiB at the smallest MTU: more than 65,535 datagrams (the
    # 16-bit numbering comes round past where it was), under the key in use.
    "nearly-32-mib-lost-at-mtu-500-more-than-65535-datagrams": header()
    + rate(10)
    + batch([FILL, FILL], chunk=0)
    + batch([FILL], chunk=0)
    + long_gap(74001, 448)
    + batch([FILL, SET32], chunk=0)
    + batch([FILL], chunk=0),
    # The same at a next key's start.
    "key-next-then-more-than-65535-datagrams-lost-at-mtu-500": header()
    + rate(10)
    + batch([FILL, FILL], chunk=0)
    + key_next()
    + long_gap(74001, 448)
    + batch([FILL], chunk=0),
})


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "render_differential")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(SEEDS)} seeds in {out}")


if __name__ == "__main__":
    main()
