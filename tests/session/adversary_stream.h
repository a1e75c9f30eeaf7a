// A server stream fixed in advance: every datagram of a test server,
// enciphered, and the order in which they reach the client (losses,
// reordering, duplicates), computed from a seed alone, so that the same
// stream can be played twice, once alone and once with forged datagrams
// interleaved, and what the client took compared (adversary_oracle.h).
//
// The server numbers its commands on (epoch 1 from its first number; after
// 0xFFFFFF a new epoch begins at 1), closes every batch with N_FLUSH (the
// last number used and its epoch), draws one ledger pixel per batch (the
// harness's ledger, adversary_harness.h), LZ-compresses some payloads,
// enciphers each payload with its down key at the keystream position it has
// reached, and cuts batches into datagrams at its MTU (the payload room is
// the MTU less 28 bytes of IP and UDP and 24 of header and extension): a
// piece that begins inside a command carries the continuation length of
// that command's end, or 0xFFFF when the command goes on past the piece.
//
// What it may do besides, each at a batch index of the shape: split a
// drawing across two datagrams (continuation length 8), send the longest
// commands (up to 8,192 bytes), send a lone short datagram (one command, no
// N_FLUSH) with its idle N_FLUSH right behind, change its key id to the
// next one under the same master key, renew the master key (keyInf: the
// client is given the new master key once it has taken what came before,
// and the server goes on under a key id the renewal's policy picks, with
// its keystream from 0, numbering and sequence going on), lose a stretch of
// its stream (sequence numbers, commands and keystream that never arrive),
// send a busy stretch at once (datagrams full of pixels), and pause. A
// second sender (another port of the server's address) may speak beside
// it, under the first master key, lagging behind the renewals.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "session/adversary_cipher.h"
#include "session/adversary_harness.h"

namespace adv {

// The key id the server takes at a master key renewal.
enum class Renew {
  Next,         // the old id + 1
  Same,         // the old id
  Fresh,        // one never used
  Earlier,      // one it used before the id it has now
  ForgerNamed,  // one a forger named from another port before the renewal
};
const char* renew_name(Renew r);

// What the network does to the stream, seeded: losses, datagrams held back
// behind the next few (within the client's reorder slots), duplicates.
// firstOrder, when given, is the order of the server's first datagrams
// (datagram indices 0..n-1 in any order, one twice for a duplicate), sent
// at once. Rates in thousandths, loss below 300, duplicates below 200,
// reordering below 500.
struct Impairments {
  int lossPermille = 0;
  int reorderPermille = 0;
  int dupPermille = 0;
  int maxHold = 3;
  // Impaired from the server's first datagram on (else from its ninth).
  bool fromFirst = false;
  std::vector<int> firstOrder;
};

struct StreamShape {
  uint64_t seed = 1;
  int batches = 300;       // drawing batches before the tail
  int paceUs = 2000;       // between datagrams
  uint32_t firstKeyId = 0x51;
  uint32_t firstNumber = 1;
  int mtu = 1500;
  bool compress = true;
  int splitEvery = 8;      // about one drawing in n split in two datagrams (0: none)
  int longEvery = 0;       // about one batch in n with one of the longest commands (0: none)
  int shortEvery = 0;      // about one batch in n a lone short datagram (0: none)
  int rekeyEvery = 0;      // the key id old + 1 every n batches (0: never)
  struct Renewal {
    int at;  // before batch at
    Renew how;
  };
  std::vector<Renewal> renewals;
  struct Gap {
    int at;  // before batch at
    uint64_t bytes;  // keystream the lost datagrams carried
    // The number of the first command after the gap (0: two commands for
    // each datagram lost).
    uint32_t number = 0;
  };
  std::vector<Gap> gaps;
  // A busy stretch before batch at: datagrams full of pixels, sent at once,
  // until the keystream has moved `bytes` on.
  struct Advance {
    int at;
    uint64_t bytes;
  };
  std::vector<Advance> advances;
  // Forged datagrams flood (in a run with forgers) from before batch from
  // to before batch to.
  struct Flood {
    int from, to;
  };
  std::vector<Flood> floods;
  int floodPaceUs = 0;     // between datagrams while a flood is on (0: paceUs)
  // After a gap or the end of a flood, the next catchUp batches go at
  // catchUpPaceUs: the bound of the catch-up, in the server's datagrams.
  int catchUp = 100;
  int catchUpPaceUs = 10000;
  // The server waits (sends nothing) for pauseMs after the lone short
  // datagram of batch pauseAfter (-1: never).
  int pauseAfter = -1;
  int pauseMs = 4000;
  // A second sender beside the server: it starts before batch from and
  // sends a batch with every `every` batches of the server, under the first
  // master key and key id, losing `lose` datagrams after its first few.
  struct Second {
    int from = -1;
    int every = 4;
    int lose = 3;
  } second;
  Impairments impair;
  int tail = 6;            // idle N_FLUSH datagrams at the end, 20 ms apart
};

struct StreamCommand {
  Bytes bytes;  // in wire order
  uint32_t number = 0;
  uint32_t epoch = 1;
  uint8_t op = 0;
  int lane = 0;
  int first = -1, last = -1;  // the datagrams carrying it
};

struct StreamDatagram {
  Bytes wire;
  int lane = 0;
  uint16_t seq = 0;
  uint16_t cont = 0;
  uint32_t position = 0;
  uint32_t keyId = 0;
  int master = 0;
  // Too little evidence alone (a piece, a lone command): what comes right
  // after it is never lost.
  bool weak = false;
  // In the catch-up after a gap or a flood: the datagram the client must
  // have taken up to (-1: not in one). Once it has, the rest goes at the
  // ordinary pace (the content is the same either way).
  int catchUpFor = -1;
  std::vector<int> commands;  // those it ends
};

struct Step {
  enum Kind {
    Send,      // datagram (again, when dup)
    Renew,     // the client gets master key `master` once it took what came before
    Name,      // a forger names key id `keyId` from another port (with a namer)
    FloodOn,
    FloodOff,
    Pause,     // the server waits `ms` (or until command `watch` was drawn or reported lost)
  };
  Kind kind = Send;
  int datagram = -1;
  int catchUpFor = -1;  // the datagram's
  // A datagram held back behind others: the step its group began at.
  int heldSince = -1;
  // The tail: sent once the client took the one before (so that the loss
  // reports due meanwhile go out, however far behind the client was).
  bool tail = false;
  bool dup = false;
  int paceUs = 0;  // before this step
  int master = -1;
  uint32_t keyId = 0;
  int ms = 0;
  int watch = -1;
};

// A stretch of lost stream: the first datagram after it, and the keystream
// it skipped.
struct StreamGap {
  int after = -1;  // datagram index
  uint64_t bytes = 0;
};

struct Stream {
  StreamShape shape;
  std::vector<std::array<uint8_t, 48>> masters;
  std::vector<StreamCommand> commands;
  std::vector<StreamDatagram> datagrams;
  std::vector<Step> steps;
  std::vector<StreamGap> gaps;
  int duplicates = 0;
  // The step at which each datagram is first sent (-1: never).
  std::vector<int> sentAt;
  // Whether every datagram carrying a command is sent.
  bool deliverable(int command) const;
  // The steps that end the floods.
  std::vector<int> floodEnds;
  std::string describe() const;
};

// The stream of shape.
Stream build_stream(const StreamShape& shape);

// Payload room of a datagram at an MTU.
inline int payload_room(int mtu) { return mtu - 28 - 24; }

}  // namespace adv
