// The client context: one record holding the twelve part records of a client,
// made in slot order by kivCtxNew and read through the kivClientGet*
// accessors; and the thread-name registry.
#pragma once

struct KivSession;
struct KivDisplay;
struct KivVideo;
struct KivNet;
struct KivAudio;
struct KivInput;
struct KivRender;
struct KivDevice;
struct KivMTU;
struct KivSettings;
struct KivRDD;
struct KivMM;
struct KivHashTable;

extern "C" {

// Slots in creation order. A slot is written only inside kivCtxNew, before
// the context is handed to any other thread, so readers take no lock.
struct KivCtx {
  KivSession* session;
  KivDisplay* display;
  KivVideo* video;
  KivNet* net;
  KivAudio* audio;
  KivInput* input;
  KivRender* render;
  KivDevice* device;
  KivMTU* mtu;
  KivSettings* settings;
  KivRDD* rdd;
  KivMM* mm;  // shares (and deletes) the display of slot 1
};

KivCtx* kivCtxNew(void);
void kivCtxDelete(KivCtx* ctx);

KivSession* kivClientGetSession(KivCtx* ctx);
KivDisplay* kivClientGetDisplay(KivCtx* ctx);
KivVideo* kivClientGetVideo(KivCtx* ctx);
KivNet* kivClientGetNet(KivCtx* ctx);
KivAudio* kivClientGetAudio(KivCtx* ctx);
KivInput* kivClientGetInput(KivCtx* ctx);
KivRender* kivClientGetRender(KivCtx* ctx);
KivDevice* kivClientGetDevice(KivCtx* ctx);
KivMTU* kivClientGetMTU(KivCtx* ctx);
KivSettings* kivClientGetSettings(KivCtx* ctx);
KivRDD* kivClientGetRDD(KivCtx* ctx);
KivMM* kivClientGetMultimedia(KivCtx* ctx);

// Thread-name registry (process-wide, no lock): kivClientThreadCheckInit must
// run before the others; it makes a new table each time.
KivHashTable* kivClientThreadCheckInit(void);
void kivClientSetThread(const char* name);
int kivClientInThread(const char* name);
const char* kivClientThisThreadName(void);

}  // extern "C"
