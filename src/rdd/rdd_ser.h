// Serial-port redirection: the serial bus (announcements, allocation, the
// four serial commands, a send and a receive thread per port) over an
// operations table per port that the platform's device layer fills. This
// platform's layer offers no port; a layer that offers ports can be put in
// place with zel::rdd_ser_set_device_layer.
#pragma once

#include "base/mqueue.h"
#include "rdd/rdd.h"

extern "C" {

enum { KIV_SER_PORTS = 26 };

struct KivSerDev;
typedef int32_t (*KivSerOp)(struct KivSerDev* dev, ...);

// A port's device record: the port number and 17 operations (start, stop,
// write, read, unused, speed, control 4, control 2, control 3, set modem
// lines, get modem lines, control 5, hardware flow, software flow, flow
// character, flush, drain).
typedef struct KivSerDev {
  int32_t port;
  int32_t (*start)(struct KivSerDev*);
  int32_t (*stop)(struct KivSerDev*);
  int32_t (*write)(struct KivSerDev*, const uint8_t* data, int32_t len);
  int32_t (*read)(struct KivSerDev*, uint8_t* buf, int32_t len, int32_t* err, int32_t flags);
  int32_t (*unused)(struct KivSerDev*);
  int32_t (*speed)(struct KivSerDev*, int32_t bps);
  int32_t (*ctl4)(struct KivSerDev*, int32_t v);
  int32_t (*ctl2)(struct KivSerDev*, int32_t v);
  int32_t (*ctl3)(struct KivSerDev*, int32_t v);
  int32_t (*setModem)(struct KivSerDev*, int32_t mask, int32_t bits);
  int32_t (*getModem)(struct KivSerDev*, int32_t* lines);
  int32_t (*ctl5)(struct KivSerDev*, int32_t v);
  int32_t (*hwFlow)(struct KivSerDev*, int32_t v);
  int32_t (*swFlow)(struct KivSerDev*, int32_t v);
  int32_t (*flowChar)(struct KivSerDev*, int32_t which, int32_t c);
  int32_t (*flush)(struct KivSerDev*, int32_t v);
  int32_t (*drain)(struct KivSerDev*, int32_t v);
  void* user;  // the device layer's own state
} KivSerDev;

typedef struct KivRDDSerPort {
  KivMutex* lock;
  rdd_owner owner;
  int32_t index;
  int32_t available;
  commstr* commstrp;
  rdd_pkt* pendingOut;
  rdd_pkt* pendingIn;
} KivRDDSerPort;

// The device side of a port: record, threads, stop flag, mailboxes.
typedef struct KivRDDSerDevice {
  KivSerDev* dev;
  KivThread* recvThread;
  KivThread* sendThread;
  int32_t stopped;
  mq_box* inQ;
  mq_box* outQ;
  KivMutex* inLock;
  KivMutex* outLock;
  void (*release)(KivSerDev*);  // the device layer's, null: free()
} KivRDDSerDevice;

typedef struct KivRDDSer {
  KivRDDSerPort serDevices[KIV_SER_PORTS];
  KivRDDSerDevice devs[KIV_SER_PORTS];
  KivRDD* rdd;
} KivRDDSer;

typedef void (*KivSerAnswer)(KivRDD* rdd, int port, int in, int status);

extern const int32_t serBaudToValue[23];

int kivSerGetCount(void);
int kivSerInit(KivSerDev* dev);
void kivSerOSInit(void);
void kivSerOSStop(void);
KivSerDev* NewSerDev(int port);

KivRDDSer* kivRDDSerNew(void);
void kivRDDSerDelete(KivRDDSer* table);
void kivRDDSerInitDevices(KivRDD* rdd);
// Stops the send and receive threads of every port and joins them.
void kivRDDSerStopThreads(KivRDD* rdd);
void kivRDDAddSerialPort(KivRDD* rdd, int port);
void kivRDDRemoveSerialPort(KivRDD* rdd, int port);
void kivRDDSerSend(KivRDD* rdd);
void cmdDeviceSer(KivRDD* rdd, int port);
void cmdDetachSer(KivRDD* rdd, int port);
void handle_ser_allocate(KivRDD* rdd, const char* addr, const rdd_addr* owner, int port, int uid, int lease);
void handle_ser_deallocate(KivRDD* rdd, int port);
void kivRDDSerDeallocateStoppedDev(KivRDD* rdd, commstr* stream);
void kivRDDSerStartReleaseTimers(KivRDD* rdd, int now);
void kivRDDSerTimeout(KivRDD* rdd, int now);
void execSerTransaction(KivRDD* rdd, commstr* stream, rdd_pkt* packet);
int SerOut(KivRDD* rdd, int port, rdd_pkt* packet, KivSerAnswer answer);
int SerIn(KivRDD* rdd, int port, rdd_pkt* packet, KivSerAnswer answer);
void rdd_ser_callback(KivRDD* rdd, int port, int in, int status);
int SerAllocate(KivRDD* rdd, int port);
int SerControl(KivRDD* rdd, int port, rdd_pkt* packet);

}  // extern "C"

namespace zel {
// The device layer: makes the device record of a port, or null when the
// port does not exist. Null restores this platform's layer (no ports).
using SerDeviceFactory = KivSerDev* (*)(int port);
void rdd_ser_set_device_layer(SerDeviceFactory factory, void (*release)(KivSerDev*));
}  // namespace zel
