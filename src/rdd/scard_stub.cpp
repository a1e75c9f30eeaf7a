// Placeholders of the smart-card side: no readers, no card, nothing
// announced. The smart-card side replaces this file.
#include <cstdlib>

#include "rdd/rdd_sc.h"

struct KivSmartCard {
  int enabled;
};

extern "C" {

KivSmartCard* kivSmartCardNew(void) {
  auto* c = static_cast<KivSmartCard*>(std::calloc(1, sizeof(KivSmartCard)));
  if (c) c->enabled = 1;
  return c;
}
void kivSmartCardDelete(KivSmartCard* card) { std::free(card); }
KivSmartCardReaders* kivSmartCardGetReaders(KivSmartCard*) { return nullptr; }
void kivSmartCardEnable(KivSmartCard* card, int flag) {
  if (card) card->enabled = flag;
}
void* kivSmartCardCreateThread(KivCtx*) { return nullptr; }
void kivSmartCardStopThread(KivSmartCard*) {}

KivSmartCardReader* kivSmartCardReadersGetReaderByIndex(KivSmartCardReaders*, int) { return nullptr; }
rdd_owner* kivSmartCardReadersGetReaderOwner(KivSmartCardReader*) { return nullptr; }
int kivSmartCardReadersGetReaderIndexByCommStr(KivSmartCardReaders*, commstr*) { return -1; }
void kivSmartCardReadersLock(KivSmartCardReaders*) {}
void kivSmartCardReadersUnlock(KivSmartCardReaders*) {}

void kivRDDScSend(KivRDD*) {}
void handle_sc_allocate(KivRDD*, const char*, const rdd_addr*, int, int, int, int) {}
void handle_sc_deallocate(KivRDD*, int) {}
void exec_sc_transaction_v2(KivRDD*, commstr*, rdd_pkt* packet) { rdd_pkt_free(packet); }
int dataphase_sc(rdd_pkt*, rdd_iov*, int*) { return 0; }

unsigned long kivSmartCardProcessHotdeskApduInf(KivSmartCard*, const char*, char** answer) {
  if (answer) *answer = nullptr;
  return 0x80100001UL;
}
unsigned long kivSmartCardProcessHotdeskCardReset(KivSmartCard*, uint8_t** atr, int* atrLen, int*, int*) {
  if (atr) *atr = nullptr;
  if (atrLen) *atrLen = 0;
  return 0x80100001UL;
}
int kivSmartCardCheckHotdesk(KivCtx*) { return 0; }

}  // extern "C"
