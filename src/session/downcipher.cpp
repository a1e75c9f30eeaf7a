#include "session/downcipher.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/thread.h"
#include "base/wire.h"
#include "crypto/wipe.h"
#include "display/cmdparse.h"
#include "session/keyexchange.h"
#include "session/lz.h"
#include "session/netthread.h"
#include "session/packet.h"

namespace {

constexpr int kMarkShift = 16;  // a checkpoint every 64 KiB of keystream
constexpr uint32_t kMarkSpan = 1u << kMarkShift;
// Enough checkpoints for ARC4_MAX_SEEK behind and ahead of the state in use.
constexpr int kMarks = int(2u * uint32_t(ARC4_MAX_SEEK) / kMarkSpan);
constexpr int kContinuesAll = 0xFFFF;

}  // namespace

// The keys beside a connection's key in use: the previous key, and the
// checkpoints and farthest walked state of the key in use.
struct KivNetDownKeys {
  uint32_t prevId;  // 0: none
  Arc4State prevDown;
  Arc4State prevUp;
  bool frontierSet;
  Arc4State frontier;
  struct Mark {
    uint32_t block;  // position >> 16
    bool set;
    Arc4State state;
  } marks[kMarks];
};

namespace zel {
namespace {

uint32_t pos(const Arc4State& s) { return uint32_t(s.position); }

// Steps from a state at `from` to `to`: forward when not farther than
// backward.
struct Distance {
  uint32_t steps;
  bool forward;
};
Distance distance(uint32_t from, uint32_t to) {
  const uint32_t ahead = to - from, behind = from - to;
  return ahead <= behind ? Distance{ahead, true} : Distance{behind, false};
}

void clear_marks(KivNetDownKeys* dk) {
  if (!dk) return;
  for (auto& m : dk->marks) {
    if (m.set) secure_zero_obj(m.state);
    m.set = false;
  }
  if (dk->frontierSet) secure_zero_obj(dk->frontier);
  dk->frontierSet = false;
}

void mark(KivNetDownKeys* dk, const Arc4State& s) {
  if (!dk || (pos(s) & (kMarkSpan - 1)) != 0) return;
  auto& m = dk->marks[(pos(s) >> kMarkShift) % kMarks];
  m.block = pos(s) >> kMarkShift;
  m.state = s;
  m.set = true;
}

// Walks forward, leaving a checkpoint at every 64 KiB boundary reached.
void walk_forward(Arc4State& s, uint32_t steps, KivNetDownKeys* dk) {
  while (steps > 0) {
    const uint32_t toBoundary = kMarkSpan - (pos(s) & (kMarkSpan - 1));
    const uint32_t n = steps < toBoundary ? steps : toBoundary;
    arc4_forward(&s, n);
    steps -= n;
    mark(dk, s);
  }
}

// Deciphers in place, leaving checkpoints as walk_forward does.
void decipher(Arc4State& s, uint8_t* p, int len, KivNetDownKeys* dk) {
  while (len > 0) {
    const uint32_t toBoundary = kMarkSpan - (pos(s) & (kMarkSpan - 1));
    const int n = uint32_t(len) < toBoundary ? len : int(toBoundary);
    arc4(p, n, &s);
    p += n;
    len -= n;
    mark(dk, s);
  }
}

// The shared budget for seek steps, refilled by the ticks passed.
uint32_t budget(KivNet* net) {
  const uint32_t now = kivNetTicks();
  const uint32_t ticks = now - net->seekTick;
  net->seekTick = now;
  const uint64_t t = uint64_t(net->seekTokens) + uint64_t(ticks) * kSeekRefillPerTick;
  net->seekTokens = t > kSeekBudget ? kSeekBudget : uint32_t(t);
  return net->seekTokens;
}

uint32_t chargeable(uint32_t steps) { return steps > kSeekFree ? steps - kSeekFree : 0; }

bool refuse(KivNet* net, const char* why, uint32_t keyId, uint32_t position) {
  __atomic_add_fetch(&net->cipherDrops, 1, __ATOMIC_RELEASE);
  kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Dropping an enciphered datagram (key id %u, position %u): %s",
         unsigned(keyId), unsigned(position), why);
  return false;
}

}  // namespace

DownVerdict::~DownVerdict() {
  secure_zero_obj(before);
  secure_zero_obj(after);
  secure_zero_obj(origin);
  secure_zero(upKey, sizeof upKey);
}

CommandWalk walk_commands(const uint8_t* payload, int n, int c, const uint8_t* held, int heldLength) {
  CommandWalk w;
  bool whole = false;
  if (c == kContinuesAll) {
    if (heldLength == 0) return w;  // nothing to continue: dropped
    c = n;
    whole = true;
  }
  if (c > n || c % 4 != 0) return w;
  if (heldLength > 0) {
    const int joined = heldLength + c;
    if (joined > KIV_NET_CONT_MAX) return w;
    uint8_t buf[KIV_NET_CONT_MAX];
    std::memcpy(buf, held, size_t(heldLength));
    std::memcpy(buf + heldLength, payload, size_t(c));
    const int r = cmd_frame_length(buf, joined);
    if (whole) {
      // Still incomplete, and completable within the continuation buffer.
      w.consistent = r > joined && r <= KIV_NET_CONT_MAX;
      return w;
    }
    if (r != joined) return w;
    w.complete++;
  }
  int at = c;
  while (at < n) {
    const int remaining = n - at;
    const int r = cmd_frame_length(payload + at, remaining);
    if (r < 1) return CommandWalk{};
    if (r > remaining) {
      if (r > KIV_NET_CONT_MAX) return CommandWalk{};
      break;  // held for the next datagram
    }
    w.complete++;
    at += r;
  }
  w.consistent = true;
  return w;
}

bool down_plausible(const uint8_t* data, int length) {
  if (length <= KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE) return false;
  const uint16_t flags = load_be16(data + 14);
  const uint16_t need = KIV_FLAG_EXTENSION | KIV_FLAG_ENCIPHERED;
  return (flags & KIV_FLAG_VALID_MASK) == KIV_FLAG_VALID && (flags & need) == need &&
         load_be32(data + KIV_NET_HEADER_SIZE + 4) != 0;
}

bool down_check(KivNet* net, KivNetConn* conn, const KivNetHeader& h, uint8_t* data, int length, int held,
                DownVerdict& v) {
  if (!down_plausible(data, length)) return refuse(net, "not an enciphered payload", 0, 0);
  uint8_t* ext = data + KIV_NET_HEADER_SIZE;
  const uint32_t position = load_be32(ext);
  const uint32_t keyId = load_be32(ext + 4);
  uint8_t* payload = ext + KIV_NET_EXTENSION_SIZE;
  const int plen = length - KIV_NET_HEADER_SIZE - KIV_NET_EXTENSION_SIZE;
  KivNetDownKeys* dk = conn ? conn->downKeys : nullptr;
  v.keyId = keyId;

  // The state to start from, and how far it is from the datagram's position.
  Arc4State& s = v.before;
  Distance d{};
  KivNetDownKeys* marks = nullptr;  // checkpoints are kept for the key in use only
  if (conn && conn->keyId != 0 && keyId == conn->keyId) {
    v.key = DownVerdict::Current;
    if (distance(pos(conn->down), position).steps > uint32_t(ARC4_MAX_SEEK))
      return refuse(net, "position too far from the stream's", keyId, position);
    s = conn->down;
    d = distance(pos(s), position);
    if (dk) {
      marks = dk;
      auto consider = [&](const Arc4State& c) {
        const Distance e = distance(pos(c), position);
        if (e.steps < d.steps) {
          s = c;
          d = e;
        }
      };
      if (dk->frontierSet) consider(dk->frontier);
      const uint32_t block = position >> kMarkShift;
      for (uint32_t b : {block, block + 1}) {
        const auto& m = dk->marks[b % kMarks];
        if (m.set && m.block == b) consider(m.state);
      }
    }
  } else if (dk && dk->prevId != 0 && keyId == dk->prevId) {
    v.key = DownVerdict::Previous;
    s = dk->prevDown;
    d = distance(pos(s), position);
  } else {
    v.key = DownVerdict::Fresh;
    unsigned char sub[36];
    if (!session_subkey_made(sub, 36, keyId)) return refuse(net, "no master key", keyId, position);
    arc4_prepare_key(sub + 20, 16, &s);
    v.origin = s;
    std::memcpy(v.upKey, sub + 4, 16);
    secure_zero(sub, sizeof sub);
    d = distance(0, position);
  }
  if (d.steps > uint32_t(ARC4_MAX_SEEK)) return refuse(net, "position too far from the stream's", keyId, position);

  uint32_t allowed = kSeekFree + budget(net);
  if (allowed > kSeekMaxWalk) allowed = kSeekMaxWalk;
  if (d.steps > allowed) {
    // The key in use walks ahead as far as it may: the checkpoints and the
    // farthest state stay, and later datagrams go on from there.
    if (marks && d.forward) {
      walk_forward(s, allowed, marks);
      __atomic_add_fetch(&net->seekSteps, uint64_t(allowed), __ATOMIC_RELEASE);
      const uint32_t ahead = pos(s) - pos(conn->down);
      if (!marks->frontierSet || ahead > pos(marks->frontier) - pos(conn->down)) {
        marks->frontier = s;
        marks->frontierSet = true;
      }
      net->seekTokens -= chargeable(allowed);
    }
    return refuse(net, "seek beyond the budget", keyId, position);
  }
  const uint32_t charge = chargeable(d.steps);
  net->seekTokens -= charge;
  if (d.forward)
    walk_forward(s, d.steps, marks);
  else
    arc4_backward(&s, d.steps);
  __atomic_add_fetch(&net->seekSteps, uint64_t(d.steps), __ATOMIC_RELEASE);

  v.after = s;
  decipher(v.after, payload, plen, marks);
  v.payload = payload;
  v.length = plen;
  if (h.flags & KIV_FLAG_COMPRESSED) {
    const int r = lz_decode(payload, plen, decompBuf, KIV_NET_DECOMP_MAX);
    if (r < 0) return refuse(net, "not an LZ block once deciphered", keyId, position);
    v.payload = decompBuf;
    v.length = r;
  }
  const int c = v.length == 0 ? kContinuesAll : h.contLength;
  v.walk = walk_commands(v.payload, v.length, c, conn && held > 0 ? conn->contBuf : nullptr,
                         conn && held > 0 ? held : 0);
  // A key other than the one in use, or a sender not yet keyed, is taken
  // only with a command to show for it.
  const bool proven = v.key == DownVerdict::Current && net_conn_keyed(conn);
  if (!v.walk.consistent || (!proven && v.walk.complete == 0))
    return refuse(net, "no commands once deciphered", keyId, position);
  // The seek led somewhere: its steps are given back.
  const uint64_t back = uint64_t(net->seekTokens) + charge;
  net->seekTokens = back > kSeekBudget ? kSeekBudget : uint32_t(back);
  return true;
}

namespace {

KivNetDownKeys* keys_of(KivNetConn* conn) {
  if (!conn->downKeys) conn->downKeys = static_cast<KivNetDownKeys*>(std::calloc(1, sizeof(KivNetDownKeys)));
  return conn->downKeys;
}

// The fresh key of v becomes the one in use; the one in use (if any) is kept
// as the previous key. Under the down-cipher lock.
void take_fresh(KivNet* net, KivNetConn* conn, const DownVerdict& v, const Arc4State& down) {
  KivNetDownKeys* dk = keys_of(conn);
  {
    KivLock up(net->upLock);
    if (dk && conn->keyId != 0) {
      dk->prevId = conn->keyId;
      dk->prevDown = conn->down;
      dk->prevUp = conn->up;
    }
    arc4_prepare_key(v.upKey, 16, &conn->up);
    conn->keyId = v.keyId;
  }
  clear_marks(dk);
  // The key's start is its first checkpoint.
  mark(dk, v.origin);
  conn->down = down;
}

}  // namespace

void down_commit(KivNet* net, KivNetConn* conn, const DownVerdict& v) {
  {
    KivLock down(net->downLock);
    switch (v.key) {
      case DownVerdict::Current:
        conn->down = v.after;
        break;
      case DownVerdict::Previous: {
        KivNetDownKeys* dk = conn->downKeys;
        {
          KivLock up(net->upLock);
          std::swap(conn->keyId, dk->prevId);
          std::swap(conn->up, dk->prevUp);
        }
        dk->prevDown = conn->down;
        conn->down = v.after;
        clear_marks(dk);
        break;
      }
      case DownVerdict::Fresh:
        take_fresh(net, conn, v, v.after);
        break;
    }
  }
  if (v.walk.complete > 0) net_conn_set_keyed(conn);
}

void down_install(KivNet* net, KivNetConn* conn, const DownVerdict& v) {
  KivLock down(net->downLock);
  take_fresh(net, conn, v, v.before);
}

void down_keys_free(KivNetConn* conn) {
  if (!conn || !conn->downKeys) return;
  secure_zero(conn->downKeys, sizeof *conn->downKeys);
  std::free(conn->downKeys);
  conn->downKeys = nullptr;
}

}  // namespace zel
