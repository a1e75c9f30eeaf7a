// The smart-card entry points that the device-manager connection, the
// service streams and the control side call. The smart-card side defines
// them; KivSmartCard, KivSmartCardReaders and KivSmartCardReader are its
// records.
#pragma once

#include "rdd/rdd.h"

struct KivSmartCardReaders;
struct KivSmartCardReader;

extern "C" {

KivSmartCard* kivSmartCardNew(void);
void kivSmartCardDelete(KivSmartCard* card);
KivSmartCardReaders* kivSmartCardGetReaders(KivSmartCard* card);
void kivSmartCardEnable(KivSmartCard* card, int flag);
// Starts the monitor thread when smart cards are enabled: its handle, the
// record itself when they are disabled, null when the start failed.
void* kivSmartCardCreateThread(KivCtx* ctx);
void kivSmartCardStopThread(KivSmartCard* card);

// Reader table lookups (the caller holds the table lock where entries may
// change).
KivSmartCardReader* kivSmartCardReadersGetReaderByIndex(KivSmartCardReaders* table, int index);
rdd_owner* kivSmartCardReadersGetReaderOwner(KivSmartCardReader* entry);
int kivSmartCardReadersGetReaderIndexByCommStr(KivSmartCardReaders* table, commstr* stream);
void kivSmartCardReadersLock(KivSmartCardReaders* table);
void kivSmartCardReadersUnlock(KivSmartCardReaders* table);

// Device-manager side (under the devices lock).
void kivRDDScSend(KivRDD* rdd);
void handle_sc_allocate(KivRDD* rdd, const char* addr, const rdd_addr* owner, int port, int rddver, int uid,
                        int lease);
void handle_sc_deallocate(KivRDD* rdd, int slot);
// A received smart-card bus request (cmd 0x8200); owns the packet.
void exec_sc_transaction_v2(KivRDD* rdd, commstr* stream, rdd_pkt* packet);
// The outbound monitor's data phase of a 0x8xxx packet: adds segments after
// the header; non-zero: do not send the packet.
int dataphase_sc(rdd_pkt* packet, rdd_iov* segments, int* count);

// Hot-desk operations of the session.
unsigned long kivSmartCardProcessHotdeskApduInf(KivSmartCard* card, const char* apdu, char** answer);
unsigned long kivSmartCardProcessHotdeskCardReset(KivSmartCard* card, uint8_t** atr, int* atrLen, int* hsOffset,
                                                  int* hsCount);
int kivSmartCardCheckHotdesk(KivCtx* ctx);

}  // extern "C"
