#include "media/video.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/thread.h"
#include "client/client.h"

extern "C" {

KivVideo* kivVideoNew(void) {
  auto* video = static_cast<KivVideo*>(std::calloc(1, sizeof(KivVideo)));
  if (!video) return nullptr;
  video->mutex = kivMutexNew();
  return video;
}

void kivVideoDelete(KivVideo* video) {
  if (!video) return;
  if (video->mutex) kivMutexDelete(video->mutex);
  std::free(video);
}

void kivVideoReset(KivCtx* ctx) {
  KivVideo* video = kivClientGetVideo(ctx);
  if (!video) return;
  kivMutexLock(video->mutex);
  video->conn = nullptr;
  kivMutexUnlock(video->mutex);
}

void do_enc_stream(KivCtx* client, KivNetConn* conn, const uint8_t* streamHeader,
                   int x, int y, int width, int height) {
  (void)client; (void)x; (void)y; (void)width; (void)height;
  if (!streamHeader) return;
  uint32_t word[3];
  uint16_t half[6];
  std::memcpy(word, streamHeader, sizeof word);
  std::memcpy(half, streamHeader + sizeof word, sizeof half);
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING,
         "do_enc_stream: pConn %x, type %x, off %d, ts %x, len %d, sid %d, sub %d, flags %d, token %d",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(conn)), word[0] >> 24,
         static_cast<int>(word[1]), word[2], half[0], half[1], half[2], half[3], half[4]);
  // The player manager, its status heartbeat and the stream sub-commands
  // belong to the media player, which takes the command from here.
}

}  // extern "C"
