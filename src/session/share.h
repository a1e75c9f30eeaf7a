// Bandwidth and queue shares of the render circuit, and status packets.
//
// Every sender asks, in each datagram header, for a bandwidth (units of
// 65,536 bit/s) and a queue share. The client works out how much it can take
// in all (bandwidth limit, estimate, datagram losses, round-trip times),
// divides that among its active connections, divides its receive window the
// same way, and tells a connection about a change at once with a status
// packet. The grants travel in the header of every datagram sent.
#pragma once

#include <stdint.h>

#include "session/net.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KIV_NET_STATUS_BODY = 24,  // N_STATUS body bytes
  KIV_OP_N_STATUS = 0xCB,
};

// Recomputes every connection's grants. header (host order) and conn may be
// null; when both are given, the header's asks are taken into the
// connection first. Connections whose grants changed (or, while measurements
// changed, that asked for status bodies) are sent a status packet. Takes the
// connection-list lock; must not be called with it held.
void kivNetShareBandwidth(KivNet* net, const KivNetHeader* header, KivNetConn* conn);

// Sends one status packet to conn: the N_STATUS body when the connection's
// request flags hold bit 0, else a bare header. Does nothing for a null conn.
void kivNetSendStatus(KivNet* net, KivNetConn* conn);

#ifdef __cplusplus
}

namespace zel {

// The N_STATUS body of conn (24 bytes, big-endian) as it would be sent now.
void net_status_body(const KivNet* net, const KivNetConn* conn, uint8_t out[KIV_NET_STATUS_BODY]);

// The total bandwidth (bit/s) the client can take, from the limit, estimate,
// worst datagram loss and the round-trip times (lowest ever m, lowest
// current r). Updates nothing.
int64_t net_share_total(int64_t limit, int64_t estimate, int worstLoss, uint32_t m, uint32_t r);

}  // namespace zel
#endif
