// Lost command ranges of a render-circuit connection and the N_LOSS reports.
//
// Display commands carry a 24-bit command sequence number in the low bits of
// their first word; numbering runs in epochs (after 0xFFFFFF a new epoch
// starts again at 1). Each connection keeps up to 20 ranges of commands it
// never received and reports them to the server, which repairs them
// (N_DAMAGE_REPAIR) and marks the end of a batch with N_FLUSH.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KivNet;
struct KivNetConn;

enum {
  KIV_LOSS_MAX_RANGES = 20,
  KIV_OP_N_LOSS = 0xC4,
  KIV_OP_N_FLUSH = 0xAF,
  KIV_OP_N_DAMAGE_REPAIR = 0xAC,
  KIV_OP_N_REPLAY = 0xD3,
};

// One lost range, in host byte order; sent big-endian as one N_LOSS command.
typedef struct KivLostRange {
  uint32_t stamp;  // 0xC4 << 24 | kivTimeEvent when made or last extended
  uint32_t epoch;
  uint32_t first;  // first lost sequence number
  uint32_t last;   // last lost sequence number (inclusive)
} KivLostRange;

typedef struct KivLost {
  KivLostRange ranges[KIV_LOSS_MAX_RANGES];  // oldest first
  int changed;  // a range was added or the list rebuilt since last cleared
  int count;
  uint32_t epoch;    // 1 at start
  uint32_t lastSeq;  // last command sequence number seen; 0 at start
} KivLost;

void kivLostInit(KivLost* loss);

// Tracks the sequence number of one parsed command, given as host-order
// words: word 1 of N_FLUSH is its epoch, words 3 and 4 of N_DAMAGE_REPAIR its
// epoch and sequence (the parser has checked that the command is that long).
// Returns 1 when lost ranges remain, else 0.
int kivCheckSeq(KivLost* loss, const uint32_t* command, struct KivNetConn* conn);

// Records start .. end - 1 of epoch as lost. An empty or inverted range is
// ignored (it never shortens a range already recorded).
void kivLossAddRange(KivLost* loss, uint32_t epoch, uint32_t start, uint32_t end,
                     struct KivNetConn* conn);

// Records the losses of a change to newEpoch whose first number seen is end.
void kivLossEpochChange(KivLost* loss, uint32_t newEpoch, uint32_t end, struct KivNetConn* conn);

// Sends the N_LOSS report when due: at once after a parsed datagram that
// changed a short list (3 ranges or fewer), else every 100 ms while ranges
// remain. Nothing is sent while the last datagram's sequence number is 0 or 1.
void kivLossCheckLost(struct KivNet* net, KivLost* loss, int parsed, struct KivNetConn* conn);

#ifdef __cplusplus
}
#endif
