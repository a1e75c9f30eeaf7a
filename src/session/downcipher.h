// The down direction's cipher of a connection: which datagrams the render
// thread deciphers, and with what.
//
// An enciphered datagram is deciphered into a scratch state and its commands
// are walked over without running them (cmd_frame_length); only a datagram
// whose commands parse is taken, and only then does its key or keystream
// state become the connection's. No datagram is ever deciphered with a state
// that was not keyed from the session's master key: a datagram naming key id
// 0, or arriving while there is no master key, is dropped.
//
// Keys: the connection keeps the key in use (conn->keyId, conn->down,
// conn->up) and the one before it (a late datagram of the old key, or the
// server's stream after a datagram that only looked like a new key, goes on
// with it). A key id that is neither is made afresh; it replaces the key in
// use only with a datagram that holds at least one complete command.
//
// Work: seeking costs one generator step per keystream byte. The key in use
// keeps checkpoints every 64 KiB within ARC4_MAX_SEEK of its position and
// the farthest state walked ahead, so a datagram reordered anywhere in that
// window costs at most 64 KiB of steps. Steps beyond kSeekFree a datagram
// are paid from a budget of the network record that refills over time and
// is given back when the datagram parses; no datagram runs more than
// kSeekMaxWalk steps. A long forward seek of the key in use that the budget
// cannot pay is walked in part (its checkpoints stay), so the real stream
// catches up over the next datagrams.
#pragma once

#include <cstdint>

#include "crypto/arc4.h"
#include "session/net.h"

namespace zel {

constexpr uint32_t kSeekFree = 8192;
constexpr uint32_t kSeekMaxWalk = 1u << 20;
constexpr uint32_t kSeekBudget = 1u << 22;
// Refilled in one second (100 ticks).
constexpr uint32_t kSeekRefillPerTick = kSeekBudget / 100;

// The framing of a payload's commands as the render thread takes them:
// consistent when no command is refused, the held command (if any) is ended
// exactly or still continues, and an incomplete last command can be held;
// complete counts the commands that would run (a joined one included).
struct CommandWalk {
  bool consistent = false;
  int complete = 0;
};
// payload of n bytes with continuation length c (0xFFFF: all of it continues
// the held command); held: the bytes of the held command's head.
CommandWalk walk_commands(const uint8_t* payload, int n, int c, const uint8_t* held, int heldLength);

// A datagram deciphered and checked, not yet taken.
struct DownVerdict {
  enum Key { Current, Previous, Fresh } key = Current;
  uint32_t keyId = 0;
  Arc4State before{};      // at the datagram's position, before its payload
  Arc4State after{};       // after its payload
  Arc4State origin{};      // Fresh: the key's state at position 0
  unsigned char upKey[16] = {};  // Fresh: the up key of the key id
  uint8_t* payload = nullptr;    // the commands: deciphered, and expanded when compressed
  int length = 0;
  CommandWalk walk;
  ~DownVerdict();
};

// Deciphers the datagram (in place) and checks its commands; held is the
// number of bytes of conn's held command that the datagram would join (0
// when the sequence check will empty the buffer). conn may be null (a new
// sender): only a fresh key is tried then. False: the datagram is dropped
// (logged and counted in net->cipherDrops), and nothing of conn changed but
// its checkpoints.
bool down_check(KivNet* net, KivNetConn* conn, const KivNetHeader& h, uint8_t* data, int length, int held,
                DownVerdict& v);
// Takes a checked datagram's key and state into conn, once the datagram was
// taken; a datagram with a complete command marks the sender keyed.
void down_commit(KivNet* net, KivNetConn* conn, const DownVerdict& v);
// A new sender's record made for a checked datagram starts with its key, at
// the datagram's position (the datagram is processed as usual after).
void down_install(KivNet* net, KivNetConn* conn, const DownVerdict& v);
// The datagram could be an enciphered one at all (flags, a payload, a key
// id): what a datagram must be on an enciphered circuit before it is kept.
bool down_plausible(const uint8_t* data, int length);
void down_keys_free(KivNetConn* conn);

}  // namespace zel
