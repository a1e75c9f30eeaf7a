// The smart-card bus of protocol version 2 (device packets 0x8200).
#pragma once

#include "rdd/scard.h"

namespace zel {
// A parsed block 1: kind 0 command, 1 response, 2 time-out message; command
// and subcommand codes (5: none or unknown); the three counters as 16-bit
// numbers; the time-out (0xFFFF when absent).
struct ScRequest {
  int kind;
  int cmd;
  int sub;
  int seq;
  int parts;
  int size;
  int timeout;
};
// Where the APDU of an "apdu" request lies: 0 with its offset within block 2
// and its length, or the result code of a request that names none or one
// outside its packet (b1: block 1's length without its NUL).
uint32_t sc_v2_apdu_location(const rdd_pkt* packet, int b1, int* offset, int* length);
}  // namespace zel

extern "C" {
// 0, or -1 when the packet or the record is null or block 1 is not a valid
// request (no NUL inside the payload, no cmd/resp/time_out, a counter
// missing or out of range).
int sc_v2_get_generic_kvps(rdd_pkt* packet, zel::ScRequest* out);
int sc_exchange(KivSmartCardReader* entry, rdd_pkt* packet, sc_completion done);
int sc_exchange_exit(KivSmartCardReader* entry);
}
