// What a deciphered payload shows of its sender: whether its commands frame
// as the render thread would take them, and how much the numbers they carry
// prove that the payload was enciphered by someone who holds the key.
//
// A sender without the key can only send ciphertext, which deciphers into
// bytes it cannot choose: uniformly random ones. Every check on such bytes
// passes by chance with a known probability, and the evidence of a payload
// is the sum, in bits, of -log2 of those probabilities over the checks it
// passed; a payload is believed once its evidence (with that of the
// payloads it follows on from) reaches a threshold.
//
// Checks and what each is worth:
// - The 24-bit command sequence number of the first numbered command: in
//   the window the caller expects (24 - log2 of its width; 24 when the
//   number is known exactly, because nothing was lost since the last one).
// - Each further command: its number follows on exactly (the next number;
//   the same number for N_FLUSH; N_REPLAY of n commands takes n numbers):
//   24 bits. A number that does not follow on makes the payload
//   inconsistent.
// - N_FLUSH's epoch word (bytes 4-7) equal to the current epoch or the next
//   one: 31 bits.
// - An LZ-compressed payload that expands with its "LZ" and "JH" in place:
//   32 bits.
// Bytes of an LZ payload that a copy token made repeat earlier bytes rather
// than coming from the random stream: a check on them is still made but
// credits nothing. The framing itself (known opcodes, lengths that fit) is
// required and credits nothing.
#pragma once

#include <cstdint>

namespace zel {

constexpr uint32_t kCmdSeqMask = 0xFFFFFF;
constexpr int kLzFrameBits = 32;
constexpr int kSeqBits = 24;
constexpr int kEpochBits = 31;

// The numbering a payload must continue.
struct NumberExpect {
  uint32_t last = 0;    // the last command sequence number seen
  uint32_t epoch = 1;   // the epoch it belongs to
  // How the first numbered command of the payload is checked: exactly
  // against last (nothing lost since), or within lo .. lo + span (forward,
  // modulo 2^24), credited `windowBits`.
  bool exact = true;
  uint32_t lo = 0;
  uint32_t span = 0;
  int windowBits = 0;
  // The held command (if any) is one whose number was never seen (its head
  // was shorter than a word): its number is checked when it is joined.
  bool heldUnnumbered = false;
  // The held command is an N_REPLAY whose count (byte 4) was not at hand:
  // the numbers it takes are counted when it is joined.
  bool heldReplay = false;
};

// The bits a window of `width` numbers is worth (24 - ceil(log2 width)).
int window_bits(uint64_t width);

struct EvidenceWalk {
  bool consistent = false;
  int bits = 0;
  int complete = 0;         // commands that would run, a joined one included
  int numbered = 0;         // commands whose number was checked here
  uint32_t last = 0;        // the numbering after the payload
  uint32_t epoch = 1;
  bool exact = true;        // the expectation for what follows is exact
  // What the payload leaves held for the next datagram: the whole held
  // command continued (heldAll), or a new one starting at heldFrom
  // (-1: none).
  bool heldAll = false;
  int heldFrom = -1;
  bool heldUnnumbered = false;
  bool heldReplay = false;
  // Not consistent because the first number lay outside the expected
  // window (and nothing before it failed).
  bool windowMissed = false;
};

// Walks payload (n bytes, continuation length c: 0xFFFF when all of it
// continues the held command) as the render thread would take it, without
// running or changing anything. held/heldLength: the held command's head
// (what the sequence check would leave of it). literal: one byte per
// payload byte, non-zero where an LZ payload's byte came from a literal
// (null: every byte is the stream's own, as in an uncompressed payload).
EvidenceWalk walk_evidence(const uint8_t* payload, int n, int c, const uint8_t* literal, const uint8_t* held,
                           int heldLength, const NumberExpect& expect);

// The numbering that comes after `s` (a new epoch after 0xFFFFFF).
inline uint32_t next_number(uint32_t s) { return s >= kCmdSeqMask ? 1 : s + 1; }

}  // namespace zel
