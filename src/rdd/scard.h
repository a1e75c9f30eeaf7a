// Smart cards: the reader table (20 slots, slot 0 the hot-desk reader), PC/SC
// access through pcsc-lite, the smart-card record with its monitor thread,
// and the hot-desk operations of the session.
//
// Locks: the table lock guards membership and every field of the entries.
// Each entry also has a card lock held across its card I/O: fields are
// written with both the table lock and the card lock held, and an APDU
// exchange runs with the card lock alone, so a slow card never stalls the
// table. Order: devices lock -> table lock -> card lock. The reader lock
// (service connection and pending request) is never held with the table
// lock.
#pragma once

#include <PCSC/winscard.h>
#include <stdint.h>

#include "base/list.h"
#include "base/mqueue.h"
#include "base/queue.h"
#include "base/thread.h"
#include "rdd/rdd.h"

struct KivCtx;

enum { KIV_SC_READERS = 20, KIV_SC_ATR_MAX = 32 };

#define KIV_SC_INTERNAL_ERROR 0x80100001UL
#define KIV_SC_NO_SMARTCARD 0x8010000CUL

typedef struct KivSmartCardReader {
  int32_t inUse;
  int32_t available;
  char* name;
  int32_t hotdeskable;
  int32_t enabled;
  int32_t cardInserted;
  int32_t contextEstablished;
  SCARDCONTEXT context;
  SCARDHANDLE card;
  DWORD activeProtocol;
  DWORD cardState;
  LONG lastError;
  uint8_t atr[KIV_SC_ATR_MAX];
  int32_t atrLen;
  int32_t hs;
  int32_t hsLen;
  int32_t sn;
  int32_t readerSn;
  int32_t maxApduSize;
  int32_t maxPayloadSize;
  int32_t vid;
  int32_t pid;
  char* model;
  int32_t ext;
  KivMutex* lock;      // the reader lock: stream and pending request
  rdd_owner owner;
  commstr* stream;
  rdd_pkt* pending;
  mq_box* box;         // the bus worker's mailbox (4 messages)
  // Beyond the table's fields: the lock held across card I/O, the bus
  // worker's thread (joined when the next one starts or at stop) and whether
  // it has ended.
  KivMutex* cardLock;
  KivThread* worker;
  int32_t workerDone;  // under lock
} KivSmartCardReader;

typedef struct KivSmartCardReaders {
  KivMutex* lock;
  KivSmartCardReader r[KIV_SC_READERS];
  // The disable list as last applied (owned copies): a reader that comes
  // later (plugged in, or found again after the PC/SC service restarted)
  // starts disabled when it is named there.
  char** disabled;
  int32_t ndisabled;
} KivSmartCardReaders;

typedef struct KivSmartCard {
  KivThread* thread;
  KivQueue* events;
  KivSmartCardReaders* readers;
  int32_t enabled;
} KivSmartCard;

// The worker mailbox message.
typedef void (*sc_completion)(KivRDD* rdd, int slot, void* unused, int status);
typedef struct sc_msg {
  rdd_pkt* packet;
  sc_completion done;
  int32_t exit;
} sc_msg;

extern "C" {

extern SCARD_IO_REQUEST kivSmartCardrgSCardT0Pci;
extern SCARD_IO_REQUEST kivSmartCardrgSCardT1Pci;

// ------------------------------------------------------------ reader table
KivSmartCardReaders* kivSmartCardReadersNew(void);
void kivSmartCardReadersFree(KivSmartCardReaders* table);
void kivSmartCardReadersLock(KivSmartCardReaders* table);
void kivSmartCardReadersUnlock(KivSmartCardReaders* table);
KivMutex* kivSmartCardReadersGetMutex(KivSmartCardReaders* table);

KivSmartCardReader* kivSmartCardReadersGetReaderByIndex(KivSmartCardReaders* table, int index);
int kivSmartCardReadersGetReaderIndex(KivSmartCardReaders* table, KivSmartCardReader* entry);
int kivSmartCardReadersGetReaderIndexByCommStr(KivSmartCardReaders* table, commstr* stream);
int kivSmartCardReadersGetReaderIndexByName(KivSmartCardReaders* table, const char* name);
KivSmartCardReader* kivSmartCardReadersGetReader(KivSmartCardReaders* table, const char* name);
KivSmartCardReader* kivSmartCardReadersGetHotdeskReader(KivSmartCardReaders* table);
int kivSmartCardReadersIsHotdeskReader(KivSmartCardReaders* table, const char* name);

int kivSmartCardReadersInUse(KivSmartCardReader* e);
int kivSmartCardReadersGetAvailable(KivSmartCardReader* e);
void kivSmartCardReadersSetAvailable(KivSmartCardReader* e, int v);
const char* kivSmartCardReadersGetName(KivSmartCardReader* e);
int kivSmartCardReadersGetHotdeskable(KivSmartCardReader* e);
int kivSmartCardReadersGetEnabled(KivSmartCardReader* e);
void kivSmartCardReadersSetEnabled(KivSmartCardReader* e, int v);
int kivSmartCardReadersCardInserted(KivSmartCardReader* e);
SCARDCONTEXT kivSmartCardReadersGetContext(KivSmartCardReader* e);
SCARDHANDLE kivSmartCardReadersGetCardContext(KivSmartCardReader* e);
DWORD kivSmartCardReadersGetActiveProtocol(KivSmartCardReader* e);
uint8_t* kivSmartCardReadersGetAtr(KivSmartCardReader* e);
int kivSmartCardReadersGetAtrLen(KivSmartCardReader* e);
int kivSmartCardReadersGetHs(KivSmartCardReader* e);
int kivSmartCardReadersGetHsLen(KivSmartCardReader* e);
int kivSmartCardReadersGetSn(KivSmartCardReader* e);
int kivSmartCardReadersGetReaderSn(KivSmartCardReader* e);
int kivSmartCardReadersGetMaxApduSize(KivSmartCardReader* e);
int kivSmartCardReadersGetMaxPayloadSize(KivSmartCardReader* e);
int kivSmartCardReadersGetReaderVid(KivSmartCardReader* e);
int kivSmartCardReadersGetReaderPid(KivSmartCardReader* e);
const char* kivSmartCardReadersGetReaderModel(KivSmartCardReader* e);
int kivSmartCardReadersGetExt(KivSmartCardReader* e);
KivMutex* kivSmartCardReadersGetReaderMutex(KivSmartCardReader* e);
rdd_owner* kivSmartCardReadersGetReaderOwner(KivSmartCardReader* e);
commstr* kivSmartCardReadersGetCommStr(KivSmartCardReader* e);
void kivSmartCardReadersSetCommStr(KivSmartCardReader* e, commstr* s);
rdd_pkt* kivSmartCardReadersGetPending(KivSmartCardReader* e);
void kivSmartCardReadersSetPending(KivSmartCardReader* e, rdd_pkt* p);
mq_box* kivSmartCardReadersGetEventQueue(KivSmartCardReader* e);

int kivSmartCardReadersAdd(struct KivCtx* ctx, const char* name);
int kivSmartCardReadersAddInternal(KivSmartCardReaders* table, const char* name, int hotdeskable);
int kivSmartCardReadersRemove(KivSmartCardReaders* table, const char* name);
void kivSmartCardReadersReset(KivSmartCardReader* entry);
void kivSmartCardReadersResetAll(KivSmartCardReaders* table);
void kivSmartCardReadersSetDisabled(KivSmartCardReaders* table, KivList* list);
void kivSmartCardReadersSetHotdeskReader(KivSmartCardReaders* table, const char* name);

LONG kivSmartCardReadersEstablishContext(KivSmartCardReader* entry, DWORD protocols);
LONG kivSmartCardReadersReleaseContext(KivSmartCardReader* entry, DWORD disposition);
LONG kivSmartCardReadersUpdateState(KivSmartCardReader* entry);
LONG kivSmartCardReadersCardReset(KivSmartCardReader* entry);
// The caller holds the entry's card lock (kivSmartCardReadersLockCard) and
// may have left the table lock.
LONG kivSmartCardReadersTransmit(KivSmartCardReader* entry, const uint8_t* apdu, int n, uint8_t* answer,
                                 int* answerLen, int retry);
LONG kivSmartCardReadersCardGetAttrib(KivSmartCardReader* entry, DWORD id, uint8_t** out, DWORD* length);
void kivSmartCardReadersPrint(KivSmartCardReader* entry);

LONG kivSmartCardReadersEstablishContextByIndex(KivSmartCardReaders* table, int index);
LONG kivSmartCardReadersEstablishContextByName(KivSmartCardReaders* table, const char* name);
LONG kivSmartCardReadersReleaseContextByIndex(KivSmartCardReaders* table, int index);
LONG kivSmartCardReadersReleaseContextByName(KivSmartCardReaders* table, const char* name);
LONG kivSmartCardReadersCardProtoByIndex(KivSmartCardReaders* table, int index, DWORD protocol);
LONG kivSmartCardReadersUpdateStateByName(KivSmartCardReaders* table, const char* name);

// ------------------------------------------------------- smart-card record
KivSmartCard* kivSmartCardNew(void);
void kivSmartCardDelete(KivSmartCard* card);
KivSmartCardReaders* kivSmartCardGetReaders(KivSmartCard* card);
void kivSmartCardEnable(KivSmartCard* card, int flag);
void* kivSmartCardCreateThread(struct KivCtx* ctx);
void kivSmartCardStopThread(KivSmartCard* card);
void kivSmartCardPutEvent(KivSmartCard* card, int type, void* data);
void* kivSmartCardThread(void* ctx);
int kivSmartCardCheckStatus(struct KivCtx* ctx, char** names, int* count, SCARD_READERSTATE** states);
void kivSmartCardPopulateDevices(struct KivCtx* ctx, SCARDCONTEXT context);
int kivSmartCardInit(void);
int kivSmartCardGetHistory(const uint8_t* atr, int length, int* offset, int* count);
LONG kivSmartCardGetStatus(void* unused, const char* reader, uint8_t** atr, DWORD* atrLen);
LONG kivSmartCardProcessCardProto(void* unused, const char* reader, DWORD protocol);
LONG kivSmartCardProcessHotdesk(KivSmartCard* card, DWORD protocol);
int xtoi(const char* text);

unsigned long kivSmartCardProcessHotdeskApduInf(KivSmartCard* card, const char* apdu, char** answer);
unsigned long kivSmartCardProcessHotdeskCardReset(KivSmartCard* card, uint8_t** atr, int* atrLen, int* hsOffset,
                                                  int* hsCount);
int kivSmartCardCheckHotdesk(struct KivCtx* ctx);
void kivSmartCardHotdeskInsert(struct KivCtx* ctx, KivSmartCardReader* entry);

// ------------------------------------------------------- device commands
void kivRDDScCmdDevice(KivRDD* rdd, KivSmartCardReader* entry);
void kivRDDScCmdDeviceByIndex(KivRDD* rdd, int slot);
void kivRDDScSend(KivRDD* rdd);
KivString* kivRDDScStringAppend(KivString* s, const char* text);
int kivRDDScDevInit(void* record);
void handle_sc_allocate(KivRDD* rdd, const char* addr, const rdd_addr* owner, int port, int rddver, int uid,
                        int lease);
void handle_sc_deallocate(KivRDD* rdd, int slot);

// ------------------------------------------------------------ bus (v2)
void exec_sc_transaction_v2(KivRDD* rdd, commstr* stream, rdd_pkt* packet);
int dataphase_sc(rdd_pkt* packet, rdd_iov* segments, int* count);
int sc_allocate(KivRDD* rdd, int slot);
void Server_Break_Txn(void);

}  // extern "C"

namespace zel {
// The historical bytes of an ATR found by walking its interface bytes:
// false when the ATR is too short to hold a format byte.
bool sc_atr_history(const uint8_t* atr, int len, int* offset, int* count);
// Takes the card lock of a table entry (the table lock held) so that card
// I/O can go on after the table lock is released.
void sc_lock_card(KivSmartCardReader* e);
void sc_unlock_card(KivSmartCardReader* e);
// The device-manager line announcing the entry, or null for none (a null or
// disabled entry). Built under the table lock; sent after it is left.
KivString* sc_announcement(KivRDD* rdd, KivSmartCardReaders* table, KivSmartCardReader* e);
// Sends announcements collected under the table lock.
void sc_send_announcements(KivRDD* rdd, KivString** lines, int n);
// Stopping device redirection: every owned reader is taken back and every
// bus worker joined (the caller holds no lock).
void sc_stop_workers(KivRDD* rdd);
// Takes a reader back from its owner (the devices lock held); keepStream
// leaves the reader's connection bound (the owner asked on it).
void sc_deallocate(KivRDD* rdd, int slot, bool keepStream);
// Whether smart-card redirection is on (the profile's Smartcard as last
// applied): when it is off nothing of the smart-card side answers the server.
bool sc_redirection_on(KivSmartCard* card);
// A reader leaves the table (unplugged, or the PC/SC service went away): its
// owner loses it (the bus worker is told to end; the owner's connection stays
// bound so that its later requests are refused at once instead of going
// unanswered), the slot is reset and the device manager gets a detach line
// when the reader had been announced. The caller holds no lock.
void sc_reader_left(KivRDD* rdd, const char* name);
// Test hook: the monitor thread's wait (500 ms).
int& sc_monitor_wait_ms();
// Test hook: the call the monitor waits in for reader changes
// (SCardGetStatusChange), so a test can make it fail at once.
using ScStatusChangeFn = LONG (*)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD);
ScStatusChangeFn& sc_status_change_fn();
}  // namespace zel
