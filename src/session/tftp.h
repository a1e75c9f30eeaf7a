// The parameters file: read by TFTP (RFC 1350, octet mode) from the
// firmware server the DHCP reply names, else from "hovarn-config-servers",
// parsed as key=value text, and turned into the session's server list.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "base/hashtable.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KivCtx;
struct KivSession;

#define KIV_TFTP_PACKET 516
#define KIV_TFTP_MAX_FILE 2048

// A read request in a packet of KIV_TFTP_PACKET bytes; its length, or -1 for
// a name that does not fit (more than 507 characters).
int kivTftpBuildRead(const char* name, uint8_t* packet);
// The same in a packet of size bytes (cleared first).
int kivTftpCreateRead(const char* name, uint8_t* packet, int size);
// An acknowledgement of block: 4 bytes.
int kivTftpCreateAck(int block, uint8_t* packet);
// Reads the file name from address (its port is the server's, normally 69)
// into buffer: the data length, or -1. Data comes only from the server's
// host and, after the first answer, only from the port that answered.
int kivTftpRead(const char* name, const struct sockaddr* address, uint8_t* buffer, int maximum);
int kivTftpFetch(const char* name, const struct sockaddr* address, uint8_t* buffer);

// The key=value text of a parameters file as a new table (keys and values
// owned by it; the last occurrence of a key is found).
KivHashTable* kivTftpParseParms(const char* text, size_t length);
KivHashTable* kivTftpGetParms(struct KivSession* session, const struct sockaddr* address);
int kivSessionTftpParms(struct KivSession* session, const struct sockaddr* address);
int kivSessionConnectParms(struct KivCtx* ctx);

#ifdef __cplusplus
}  // extern "C"
#endif
