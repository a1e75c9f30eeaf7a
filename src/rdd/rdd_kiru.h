// Clipboard channels: opaque data between the front end and a service on the
// server side, announced as devices of the bus "clipboard". Data from the
// server becomes an event the front end pulls with a blocking call.
#pragma once

#include "rdd/rdd.h"

extern "C" {

// KIV_KIRU_MAX_EVENTS: channel events waiting for the front end; past it the
// oldest is dropped.
enum { KIV_KIRU_CHANNELS = 32, KIV_KIRU_MAX_DATA = 0xFFFF, KIV_KIRU_MAX_EVENTS = 64 };

typedef struct KivRDDKIRUChannel {
  KivMutex* lock;
  rdd_owner owner;
  int32_t channel;
  int32_t available;
  rdd_addr peer;  // the service the front end's data goes to
  int32_t peerPort;
} KivRDDKIRUChannel;

typedef struct KivRDDKIRUEvent {
  int32_t channel;
  int32_t size;
  uint8_t* data;
} KivRDDKIRUEvent;

typedef struct KivRDDKIRU {
  KivRDDKIRUChannel channels[KIV_KIRU_CHANNELS];
  KivMutex* eventLock;
  KivCond* eventCond;
  KivQueue* events;
} KivRDDKIRU;

KivRDDKIRU* kivRDDKIRUNew(void);
void kivRDDKIRUDelete(KivRDDKIRU* kiru);
int kivRDDKIRUCreateChannel(KivRDD* rdd, int channel);
int kivRDDAddKIRUChannel(KivRDD* rdd, int channel);
int kivRDDRemoveKIRUChannel(KivRDD* rdd, int channel);
int kivRDDKIRURemoveAllChannels(KivRDD* rdd);
int kivRDDWriteKIRUChannel(KivRDD* rdd, int channel, int length, const void* data);
void kivRDDKIRUUpdateLock(KivRDD* rdd);
void kivRDDKIRUUpdateUnlock(KivRDD* rdd);
KivRDDKIRUEvent* kivRDDKIRUGetEvent(KivRDD* rdd);
// As kivRDDKIRUGetEvent, waiting at most ms; null when none came.
KivRDDKIRUEvent* kivRDDKIRUGetEventTimed(KivRDD* rdd, int ms);
void kivRDDKIRUEventDelete(KivRDDKIRUEvent* event);
int kivRDDKIRUEventGetType(KivRDDKIRUEvent* event);
int kivRDDKIRUEventGetSize(KivRDDKIRUEvent* event);
void* kivRDDKIRUEventGetData(KivRDDKIRUEvent* event);
void kivRDDKIRUSend(KivRDD* rdd);
void cmdDeviceKIRU(KivRDD* rdd, int channel);
void handle_kiru_allocate(KivRDD* rdd, const char* addr, const rdd_addr* owner, int port, int uid, int lease,
                          int rddver, int fda, rdd_kv* tokens, int ntokens);
void handle_kiru_deallocate(KivRDD* rdd, int channel);
void exec_kiru_transaction(KivRDD* rdd, commstr* stream, rdd_pkt* packet);
int dataphase_kiru(rdd_pkt* packet, rdd_iov* segments, int* count);
int KIRUAllocate(KivRDD* rdd, int channel);
int KIRUInit(int channel);
int KIRUDeallocate(int channel);
int KIRUControl(void);
// Gives back the channels the stream's peer owns (under the devices lock).
void kivRDDKIRUReleaseStream(KivRDD* rdd, commstr* stream);

}  // extern "C"
