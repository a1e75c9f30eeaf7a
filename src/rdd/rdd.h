// Device redirection: the device-manager connection (TCP 7011), its line
// messages and device owners, the service connections (comm streams) with
// their device packets and the listener on TCP 7777. The buses that ride on
// it (serial ports in rdd_ser, clipboard channels in rdd_kiru, smart-card
// readers) decide what a device packet means.
//
// Lock order: devices lock, then the service-list lock or a device's own lock
// (reader table, serial port, clipboard channel), then a stream's ring lock.
// The device-manager lock is taken before the send lock; nothing else is
// taken under either. A producer never waits for ring room while it holds the
// devices lock.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include "base/kstring.h"
#include "base/queue.h"
#include "base/thread.h"

struct KivCtx;
struct KivSmartCard;
struct KivRDDSer;
struct KivRDDKIRU;

#ifdef __cplusplus
extern "C" {
#endif

// Ports of the device manager and of the client's listener.
enum { KIV_RDD_DM_PORT = 7011, KIV_RDD_LISTEN_PORT = 7777 };

// Device-packet status values.
#define KW_STATUS_DONE 0
#define KW_STATUS_NODEV (-0xF0010)
#define KW_STATUS_UNKNOWN (-0xF0005)
#define KW_STATUS_NOTOWNER (-0xF0004)
#define KW_STATUS_STOP (-0xF0002)

#define KW_MAGIC 0x4B57
#define KW_HEADER_SIZE 16
#define KW_CMD_HEARTBEAT 0x0034
#define COMMSTRMAGIC 0x434F4D4Du

// An address record: family 2 (IPv4, the first 4 bytes) or 10 (IPv6).
typedef struct rdd_addr {
  uint16_t family;
  uint8_t addr[16];
} rdd_addr;

// The owner of a redirected device (a service on the server side). Empty: an
// address of zeros (or family 0).
typedef struct rdd_owner {
  uint16_t family;
  uint8_t addr[16];
  int32_t port;    // host order
  int32_t uid;     // -1 none
  int32_t lease;   // seconds, -1 none
  int32_t fda;
  int32_t rddver;  // 1 or 2
  int32_t expiry;  // seconds; 0 not armed
  int32_t flags;   // bit 0: expiry armed
} rdd_owner;

// The 16-byte device-packet header, in host order inside the client.
typedef struct kw_cmd {
  uint16_t magic;
  uint16_t packet_len;
  uint16_t cmd;
  uint16_t val;
  uint8_t addr;
  uint8_t endp;
  uint16_t rfu;
  int32_t status;
} kw_cmd;

// A device packet in memory; whoever takes it from a ring frees it.
typedef struct rdd_pkt {
  kw_cmd* hdr;
  uint8_t* ext32;   // 32-byte extension block
  uint8_t* ext2;    // second extension
  uint8_t* blk8;    // 8-byte block
  uint8_t* payload;
  int32_t payload_len;
  int32_t dupval;
  uint8_t* buf2;    // second buffer
  KivMutex* lock;
  KivCond* cv;
  struct rdd_pkt* dup;
} rdd_pkt;

// One segment of an outgoing packet.
typedef struct rdd_iov {
  const void* data;
  int32_t len;
} rdd_iov;

// An outgoing ring entry.
typedef struct rdd_ring_entry {
  rdd_pkt* pkt;  // null: the stop item
  int32_t status;
} rdd_ring_entry;

// A service connection.
typedef struct commstr {
  uint32_t magic;
  struct commstr* next;
  int32_t sock;
  KivQueue* ring;          // rdd_ring_entry items; soft capacity KIV_RDD_RING
  KivMutex* lock;          // the stream lock: flags, references
  KivCond* cond;
  KivMutex* ringLock;      // producers queue under it
  int32_t lastSent;
  int32_t lastRecv;
  int32_t port;            // peer port, host order
  rdd_addr peer;
  int32_t flags;           // 2 closing, 4 outbound monitor ended
  int32_t refs;            // the inbound monitor's and lookups' references
  KivThread* inbound;
  KivThread* outbound;
  struct KivRDD* rdd;
} commstr;

enum { KIV_RDD_RING = 10, COMMSTR_CLOSING = 2, COMMSTR_OUTGONE = 4 };

// A key=value token of a device-manager line.
typedef struct rdd_kv {
  char* key;
  char* val;
  char* opt1;
  char* opt2;
  int32_t i1;
  int32_t i2;
} rdd_kv;

typedef struct KivRDD {
  rdd_addr own;            // the client's address, announced as termip
  int32_t clockOffset;     // device manager's clock minus ours, seconds
  int32_t pendingExpirations;
  int32_t lastBeat;
  int32_t lastDmLine;
  int32_t sessionKey;
  char sessionToken[33];
  commstr* services;
  KivMutex* dmLock;        // connection state and socket
  KivMutex* servicesLock;  // the service list
  KivMutex* devicesLock;   // device ownership in every bus table
  int32_t state;           // 0 closed, 1 connected, 2 ready
  int32_t dmSock;          // -1: none
  char* termId;
  KivMutex* sendLock;
  KivCond* sendCond;
  int32_t sends;           // sends in progress
  struct KivRDDSer* ser;
  KivThread* listenerThread;
  KivQueue* listenerStop;
  int32_t listenSock;
  KivThread* dmThread;
  KivQueue* dmStop;
  struct KivRDDKIRU* kiru;
  struct KivSmartCard* sc;
  // Beyond the device manager's state: the session server's address (copied
  // at start), the addresses the device manager named (the only peers the
  // listener accepts besides the server), the running flag, the context, the
  // streams alive and the monitors that ended and wait to be joined.
  struct sockaddr_storage server;
  int32_t started;
  struct KivCtx* ctx;
  KivMutex* peersLock;
  rdd_addr* peers;
  int32_t npeers;
  int32_t stopping;
  int32_t liveStreams;
  KivCond* streamsCond;    // under servicesLock
  KivThread** dead;        // ended inbound monitors, under servicesLock
  int32_t ndead;
  int32_t lastServiceTimer;
  KivMutex* lifeLock;      // one start or stop at a time
} KivRDD;

// ------------------------------------------------------------ record, start

KivRDD* kivRDDNew(void);
void kivRDDDelete(KivRDD* rdd);
void kivRDDInit(struct KivCtx* ctx);
void kivRDDStop(KivRDD* rdd);
struct KivSmartCard* kivRDDGetSmartCard(KivRDD* rdd);
struct KivRDDSer* kivRDDGetSer(KivRDD* rdd);
struct KivRDDKIRU* kivRDDGetKIRU(KivRDD* rdd);
int kivRDDisReady(KivRDD* rdd);
void kivRDDDecrementExpirations(KivRDD* rdd);
void kivRDDClipboardEnable(KivRDD* rdd, int flag);
void kivRDDSerialEnable(KivRDD* rdd, int flag);
int kivRDDGetSerialEnabled(void);

// Sends one complete line (with its "\n") to the device manager when the
// connection is ready; 0.
int kivRDDSend(KivRDD* rdd, KivString* text);
KivString* rdd_append_time(KivRDD* rdd, KivString* s);
void DMHandler(KivRDD* rdd, int what);
void* dm_in(void* ctx);
void kivRDDListenerStopThread(KivRDD* rdd);
void kivRDDdmInStopThread(KivRDD* rdd);

// -------------------------------------------------------- lines and owners

int processMessage(KivRDD* rdd, char* line);
int parseKV(char* text, rdd_kv* tokens, int max, char** rest);
int findKv(const char* key, rdd_kv* tokens, int n);
int cv8toB64(char* out, int outLen, const uint8_t* bytes, int n);
int cv16toB64(char* out, int outLen, const uint16_t* units, int n, int swap);

KivString* kivRDDGetBasicDeviceCmd(KivRDD* rdd, const char* bus, const char* addr, int nunits,
                                   const char* callme, rdd_owner* owner);
KivString* kivRDDGetBasicUnitCmd(KivRDD* rdd, const char* bus, const char* addr, int unitid, rdd_owner* owner);
KivString* kivRDDGetBasicDetachCmd(KivRDD* rdd, const char* bus, const char* addr);
KivString* kivRDDAppendOwner(KivString* s, rdd_owner owner);
KivString* kivRDDIpHostPort(KivString* s, const rdd_addr* a, int port);
// The address text (per calling thread; good until its next call).
const char* kivIPAnyToStr(const rdd_addr* a);

void allocate_device(KivRDD* rdd, KivMutex* deviceLock, rdd_owner* owner, const rdd_addr* request, int port,
                     int uid, int lease, int rddver, int fda);
int is_owner(const rdd_owner* owner, const commstr* stream);
rdd_owner* start_lease_timer(KivRDD* rdd, rdd_owner* owner, int now);
// Empties an owner (family from the session server; lease and flags kept).
void clear_owner(KivRDD* rdd, rdd_owner* owner);
int rdd_owner_empty(const rdd_owner* owner);
void rdd_session_change(KivRDD* rdd, int on);
void rdd_if_disconnect(int a, int b, int c, int d);
// Whole seconds of the monotonic clock.
int32_t rdd_now(void);

// --------------------------------------------------------- service streams

commstr* connect_service(KivRDD* rdd, int sock, const struct sockaddr* peer);
void commstr_close(KivRDD* rdd, commstr* stream);
void commstr_free(KivRDD* rdd, commstr* stream);
void commstr_release_devices(KivRDD* rdd, commstr* stream);
commstr* kivRDDGetService(KivRDD* rdd, const rdd_addr* a, int port);
commstr* kivRDDLockServices(KivRDD* rdd, const rdd_addr* a, int port);
void kivRDDUnlockServices(KivRDD* rdd);
int get_command(int sock, rdd_pkt* packet);
int tcp_readall(int sock, void* buffer, int n, int* got);
void tcp_drain_data(int sock, int n);
int mywritev(int sock, const rdd_iov* segments, int count, int mtu);
rdd_pkt* rdd_pkt_new(void);
void rdd_pkt_free(rdd_pkt* packet);
void copy_rdd_pkt(const rdd_pkt* source, rdd_pkt* target);
rdd_pkt* rdd_pkt_dup(rdd_pkt* packet);
void kw_cmd_to_net(const kw_cmd* header, uint8_t out[16]);
// Queues {packet, status} on the stream: wait 0 gives up at once when the
// ring is full (1 queued, 0 not). wait 1 waits for room for a bounded time
// and must not be called with the devices lock held.
int rdd_send_out(commstr* stream, rdd_pkt* packet, int status, int wait);
// Queues an answer to a packet the stream sent: never waits (the stream's
// inbound monitor reads a new request only when its ring has room, so
// answers stay bounded). Callable under the devices lock. When the stream is
// closing the packet is freed. 1 queued, 0 freed.
int rdd_commstr_answer(commstr* stream, rdd_pkt* packet, int status);
// Runs the silence and heartbeat check of every stream (the caller holds
// nothing).
void rdd_timer_services(KivRDD* rdd, int now);
void* listener(void* ctx);

#ifdef __cplusplus
}  // extern "C"

#include <atomic>

namespace zel {
// Test settings: the device manager's and the listener's ports, and seconds
// added to the clock.
struct RddTestHooks {
  std::atomic<int> dmPort{KIV_RDD_DM_PORT};
  std::atomic<int> listenPort{KIV_RDD_LISTEN_PORT};
  std::atomic<int> clockSkew{0};
  std::atomic<int> retryMs{60000};  // wait after a failed connection attempt
};
RddTestHooks& rdd_hooks();
// The session server's address as a record (family 0 when unknown).
rdd_addr rdd_server_addr(KivRDD* rdd);
// Adds an address the device manager named to the peers the listener takes.
void rdd_allow_peer(KivRDD* rdd, const rdd_addr& a);
bool rdd_peer_allowed(KivRDD* rdd, const rdd_addr& a);
// Waits up to ms for a stop order on q; true when one came (it is put back
// so the thread's loop sees it too).
bool rdd_wait_stop(KivQueue* q, int ms);
// A TCP connection to sa within ms; the socket or -1 (errno kept).
int rdd_tcp_connect(const struct sockaddr* sa, int ms);
// Sockets of service streams: TCP_NODELAY, receive buffer, blocking.
void rdd_service_socket_options(int sock, const char* who);
void rdd_addr_from_sockaddr(rdd_addr& a, int& port, const struct sockaddr* sa);
// The socket address of an address record and a port.
struct sockaddr_storage rdd_sockaddr(const rdd_addr& a, int port);
// Sends a line and frees it.
void rdd_send_text(KivRDD* rdd, KivString* s);
// The stream of a peer with a reference that keeps it alive after the
// service-list lock is left (null when none, or when it is closing); the
// reference is given back with rdd_service_unref.
commstr* rdd_service_ref(KivRDD* rdd, const rdd_addr* a, int port);
void rdd_service_unref(KivRDD* rdd, commstr* s);
// Receive failures of the device-manager connection.
std::atomic<int>& rdd_error_count();
// Closes every stream (for stopping).
void rdd_close_all_services(KivRDD* rdd);
}  // namespace zel
#endif
