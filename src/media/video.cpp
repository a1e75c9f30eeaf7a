#include "media/video.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "audio/audio.h"
#include "base/intr.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/timeout.h"
#include "base/wire.h"
#include "client/client.h"
#include "media/vidmgr.h"
#include "media/vidplay.h"
#include "media/vpclock.h"
#include "media/vpdisplay.h"
#include "session/net.h"
#include "session/packet.h"

namespace {

constexpr uint32_t kHeartbeatMs = 100;
constexpr int32_t kStatusLimitMs = 130;
constexpr int32_t kStatusAskedLimitMs = 2000;

// One status heartbeat: its client stays valid while `video` is set; the
// record's deletion clears it (under beat_mutex) and the next tick frees the
// heartbeat.
struct Beat {
  KivCtx* ctx;
  KivVideo* video;
};
shim_mutex beat_mutex = SHIM_MUTEX_STATIC_INIT;
std::vector<Beat*>* beats = nullptr;  // under beat_mutex
std::atomic<bool> heartbeat_on{true};

int heartbeat_cb(void* data) {
  auto* beat = static_cast<Beat*>(data);
  mutex_enter(&beat_mutex);
  if (!beat->video) {
    mutex_exit(&beat_mutex);
    delete beat;
    return 0;
  }
  zel::video_heartbeat_pass(beat->ctx);
  mutex_exit(&beat_mutex);
  return 1;
}

bool start_heartbeat(KivCtx* ctx, KivVideo* video) {
  if (!heartbeat_on.load()) return true;
  auto* beat = new (std::nothrow) Beat{ctx, video};
  if (!beat) return false;
  mutex_enter(&beat_mutex);
  if (!beats) beats = new (std::nothrow) std::vector<Beat*>;
  bool ok = beats != nullptr;
  if (ok) beats->push_back(beat);
  mutex_exit(&beat_mutex);
  if (!ok || kivTimeoutAdd(kHeartbeatMs, heartbeat_cb, beat) != 0) {
    // The timer never got it.
    mutex_enter(&beat_mutex);
    if (beats) std::erase(*beats, beat);
    mutex_exit(&beat_mutex);
    delete beat;
    return false;
  }
  return true;
}

// Ends the heartbeat of a video record; its client context, or null.
KivCtx* stop_heartbeat(KivVideo* video) {
  KivCtx* ctx = nullptr;
  mutex_enter(&beat_mutex);
  if (beats) {
    for (Beat* b : *beats)
      if (b->video == video) {
        ctx = b->ctx;
        b->video = nullptr;
      }
    std::erase_if(*beats, [](Beat* b) { return b->video == nullptr; });
  }
  mutex_exit(&beat_mutex);
  return ctx;
}

uint32_t instance_type(uint32_t kind) {
  switch (kind) {
    case ENC_KIND_H264: return VP_TYPE_H264;
    case ENC_KIND_VC1: return VP_TYPE_VC1;
    case ENC_KIND_MPEG2: return VP_TYPE_MPEG2;
    case ENC_KIND_WMA: return VP_TYPE_WMA;
    case ENC_KIND_JPEG: return VP_TYPE_JPEG;
    case ENC_KIND_JPEGDELTA: return VP_TYPE_JPEGDELTA;
    case ENC_KIND_AU: return VP_TYPE_AU;
    case ENC_KIND_MPA: return VP_TYPE_MPA;
    case ENC_KIND_AAC: return VP_TYPE_AAC;
    default: return 0;
  }
}

bool audio_kind(uint32_t kind) {
  return kind == ENC_KIND_WMA || kind == ENC_KIND_AU || kind == ENC_KIND_MPA || kind == ENC_KIND_AAC;
}

uint32_t conn_stamp(KivNetConn* conn) { return kivTimeEvent(kivNetConnGetZeroTime(conn)) & 0xFFFFFF; }

int32_t since_status(VidPlay* vp) {
  tick_time now;
  time_hires(&now);
  mutex_enter(&vp->lock);
  int32_t age = time_diff(&now, &vp->last_status);
  mutex_exit(&vp->lock);
  return age;
}

void send_capabilities(KivCtx* ctx, KivNetConn* conn, VidMgr* mgr, uint32_t word, int w, int h) {
  VpCaps caps{0, 8};
  if (word == 0xFF000000u) {
    caps.caps_kind = 0;
  } else {
    const uint32_t kind = word >> 24;
    const uint32_t type = (word & 0xFFFFFF) == 0 && kind != ENC_KIND_CONTROL ? instance_type(kind) : 0;
    if (type >= VP_TYPE_H264 && type <= VP_TYPE_JPEGDELTA) vidplay_get_capabilities(mgr, type, &caps, w, h);
  }
  if (!conn) return;
  uint8_t out[20] = {};
  zel::store_be32(out, 0xCF000000u | conn_stamp(conn));
  zel::store_be32(out + 4, word);
  zel::store_be32(out + 8, caps.pixel_rate);
  out[17] = static_cast<uint8_t>(caps.caps_kind);
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "enc_stream capabilities: kind %x, pixel rate %u, caps kind %u", word,
         caps.pixel_rate, caps.caps_kind);
  kivNetWrite(kivClientGetNet(ctx), conn, out, sizeof out);
}

uint16_t clamp16(int32_t v) { return static_cast<uint16_t>(std::clamp<int32_t>(v, 0, 0xFFFF)); }
uint8_t clamp8(int32_t v) { return static_cast<uint8_t>(std::clamp<int32_t>(v, 0, 0xFF)); }

}  // namespace

namespace zel {

void video_set_heartbeat(bool on) { heartbeat_on.store(on); }

void video_heartbeat_pass(KivCtx* ctx) {
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "VideoHeartbeatCB");
  KivVideo* video = ctx ? kivClientGetVideo(ctx) : nullptr;
  if (!video) return;
  kivMutexLock(video->mutex);
  KivNetConn* conn = video->connection;
  if (conn && video->vidmgr) {
    UpdateTime();
    kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "status_heartbeat");
    for (int sid = 0; sid < VP_MAX_STREAMS; ++sid) {
      // The reference keeps the instance while its reply is built, even if
      // the render thread shuts it down meanwhile.
      VidPlay* vp = vidmgr_get_ref(video->vidmgr, sid);
      if (!vp) continue;
      const int32_t age = since_status(vp);
      if (age >= static_cast<int32_t>(kHeartbeatMs)) videoplay_status(ctx, conn, vp, age, 0);
      ::vidplay_unref(vp);
    }
  }
  kivMutexUnlock(video->mutex);
}

}  // namespace zel

extern "C" {

KivVideo* kivVideoNew(void) {
  auto* video = static_cast<KivVideo*>(std::calloc(1, sizeof(KivVideo)));
  if (!video) return nullptr;
  video->mutex = kivMutexNew();
  if (!video->mutex) {
    std::free(video);
    return nullptr;
  }
  return video;
}

void kivVideoDelete(KivVideo* video) {
  if (!video) return;
  KivCtx* ctx = stop_heartbeat(video);
  if (video->vidmgr) {
    net_lock();
    vidmgr_destroy(video->vidmgr);
    net_unlock();
    video->vidmgr = nullptr;
  }
  if (ctx) zel::vp_forget_display_ctx(ctx);
  kivMutexDelete(video->mutex);
  std::free(video);
}

void kivVideoReset(KivCtx* ctx) {
  KivVideo* video = ctx ? kivClientGetVideo(ctx) : nullptr;
  if (!video) return;
  kivMutexLock(video->mutex);
  zel::net_conn_release(kivClientGetNet(ctx), video->connection);
  video->connection = nullptr;
  kivMutexUnlock(video->mutex);
}

KivAudio* kivVideoGetAudio(KivVideo* video) { return video ? video->audio : nullptr; }
KivNetConn* kivVideoGetConnection(KivVideo* video) { return video ? video->connection : nullptr; }

void videoplay_status(KivCtx* ctx, KivNetConn* conn, VidPlay* vp, int period_ms, uint32_t ts) {
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "videoplay_status");
  if (!conn) return;
  VpStatus st{};
  VpStatusExt ext{};
  st.ct = 0xCC000000u | conn_stamp(conn);
  if (!vp) {
    st.ts = ts;
    st.flags = 2;
    st.nals = 2;
    st.token = 2;
    st.depth = clamp16(do_get_audio_latency(kivClientGetVideo(ctx), ctx, conn));
  } else {
    ext.ext_kind = 2;
    ext.ext_len = 12;
    if (vidplay_get_status(vp, period_ms, &st, &ext) <= 0) return;
    ext.marker = 0x7E;
  }
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING,
         "videoplay_status enc_stream reply: ct %x, ts %x, sid %d, flags %x, depth %d, nals %d, token %d", st.ct,
         st.ts, st.sid, st.flags, st.depth, st.nals, st.token);
  uint8_t out[32] = {};
  zel::store_be32(out, st.ct);
  zel::store_be32(out + 4, st.ts);
  zel::store_be16(out + 8, st.sid);
  zel::store_be16(out + 10, st.flags);
  zel::store_be16(out + 12, st.depth);
  zel::store_be16(out + 14, st.nals);
  zel::store_be16(out + 16, st.token);
  out[18] = ext.ext_kind;
  out[19] = ext.ext_len;
  if (ext.ext_len) {
    zel::store_be32(out + 20, ext.decode_time);
    zel::store_be16(out + 24, clamp16(ext.fragment_drop_rate));
    zel::store_be16(out + 26, clamp16(ext.frame_drop_rate));
    out[28] = clamp8(ext.queued_rate);
    out[29] = ext.marker;
    out[30] = clamp8(ext.shown_rate);
    out[31] = clamp8(ext.decode_drop_rate);
  }
  if (kivNetIsConnActive(conn)) {
    kivNetWrite(kivClientGetNet(ctx), conn, out, ext.ext_len ? 32 : 20);
  } else {
    kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_INFO, "videoplay_status: connection not active");
  }
  if (vp) {
    mutex_enter(&vp->lock);
    time_hires(&vp->last_status);
    mutex_exit(&vp->lock);
  }
}

void do_enc_stream(KivCtx* client, KivNetConn* conn, const uint8_t* streamHeader, int x, int y, int width,
                   int height) {
  if (!client || !streamHeader) return;
  KivVideo* video = kivClientGetVideo(client);
  if (!video) return;
  uint32_t word[3];
  uint16_t half[6];
  std::memcpy(word, streamHeader, sizeof word);
  std::memcpy(half, streamHeader + sizeof word, sizeof half);
  const uint32_t type = word[0], off = word[1], ts = word[2];
  const uint32_t len = half[0], sid = half[1], sub = half[2], flags = half[3], token = half[4];

  zel::vp_set_display_ctx(client);
  if (!video->vidmgr) {
    VidMgr* mgr = vidmgr_new();
    if (!mgr) return;
    video->vidmgr = mgr;
    kivMutexLock(video->mutex);
    zel::net_conn_release(kivClientGetNet(client), video->connection);
    video->connection = nullptr;
    kivMutexUnlock(video->mutex);
    if (!start_heartbeat(client, video))
      kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "do_enc_stream: no status heartbeat");
  }
  VidMgr* mgr = video->vidmgr;
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING,
         "do_enc_stream: pConn %x, type %x, off %d, ts %x, len %d, sid %d, sub %d, flags %d, token %d",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(conn)), type, static_cast<int>(off), ts, len, sid,
         sub, flags, token);
  if (len < ENC_STREAM_HEADER) {
    // The parser refuses these; a caller that did not is refused here.
    kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "do_enc_stream: length %u below the stream header", len);
    return;
  }

  const uint32_t kind = type >> 24;
  uint32_t itype = 0;
  if (kind == ENC_KIND_CONTROL) {
    switch (sub) {
      case ENC_CTL_AUDIO_CLOCK:
        vidmgr_add_clock_observation(
            mgr, ts, vidplay_get_current_zmt_time() + static_cast<uint32_t>(do_get_audio_latency(video, client, conn)));
        break;
      case ENC_CTL_AUDIO_STATUS:
        videoplay_status(client, conn, nullptr, 0, ts);
        break;
      case ENC_CTL_SYNC:
        if (VidPlay* vp = vidmgr_get(mgr, static_cast<int>(sid), 0)) vidplay_add_sync_observation(vp, ts, off);
        break;
      default:
        break;
    }
    return;
  } else if (kind == ENC_KIND_CAPS) {
    send_capabilities(client, conn, mgr, off, width, height);
  } else if ((itype = instance_type(kind)) != 0) {
    kivMutexLock(video->mutex);
    if (video->connection != conn) {
      // The heartbeat uses the record from the timer thread: it is held
      // (not reaped) for as long as the player replies to it.
      KivNet* net = kivClientGetNet(client);
      zel::net_conn_hold(net, conn);
      zel::net_conn_release(net, video->connection);
      video->connection = conn;
    }
    kivMutexUnlock(video->mutex);
    if (audio_kind(kind)) video->audio = kivClientGetAudio(client);
  } else {
    return;
  }

  const uint8_t* payload = len > ENC_STREAM_HEADER ? streamHeader + ENC_STREAM_HEADER : nullptr;
  const uint32_t plen = len > ENC_STREAM_HEADER ? len - ENC_STREAM_HEADER : 0;

  VidPlay* vp = nullptr;
  if (sub == ENC_SUB_SETUP) {
    vp = vidmgr_setup(mgr, static_cast<int>(sid), itype);
  } else if (sub == ENC_SUB_DESTROY) {
    vidmgr_destroy_instance(mgr, static_cast<int>(sid));
    return;
  } else {
    vp = vidmgr_get(mgr, static_cast<int>(sid), itype);
  }
  if (!vp) return;
  vp->video = video;

  const int32_t elapsed = since_status(vp);
  if (flags & ENC_STATUS) vp->status_asked = 1;
  const int32_t limit = vp->status_asked ? kStatusAskedLimitMs : kStatusLimitMs;
  if ((flags & ENC_STATUS) || elapsed > limit) videoplay_status(client, conn, vp, elapsed, 0);

  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "ENC subcmd %d", sub);
  switch (sub) {
    case ENC_SUB_CLIP: {
      const uint32_t nrect = plen / 8;
      std::vector<int16_t> values(nrect * 4);
      for (uint32_t i = 0; i < nrect * 4; ++i) values[i] = static_cast<int16_t>(zel::load_be16(payload + 2 * i));
      vidplay_change_clip(vp, static_cast<int>(plen / 2), values.data());
      break;
    }
    case ENC_SUB_DATA: {
      const VpRect rect{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(width),
                        static_cast<int16_t>(height)};
      vidplay_put_data(vp, payload, type & 0xFFFFFF, plen, off, flags, ts, token, &rect);
      break;
    }
    case ENC_SUB_FLUSH: vidplay_flush(vp); break;
    case ENC_SUB_RESUME: vidplay_resume(vp); break;
    case ENC_SUB_PAUSE: vidplay_pause(vp); break;
    case ENC_SUB_STEP: vidplay_step(vp); break;
    case ENC_SUB_REFRESH: vidplay_refresh(vp); break;
    default: break;
  }
}

int do_get_audio_latency(KivVideo* video, KivCtx* ctx, KivNetConn* conn) {
  // How long until sound mixed now on this connection is heard: the sound
  // output's latency L as of its last write, less the E ms since that write,
  // plus the D ms of sound the connection has queued ahead of the play
  // pointer. D is what the mixer left ahead of playback at its last mix less
  // what playback has taken from the ring since, so it never counts a write
  // position that playback has passed (once that sound has played out it
  // is 0, however far the play pointer has gone round the ring since). D
  // counts only when it leaves at least 1 ms. Never below 0: a stopped or
  // stalled output is not heard earlier than now.
  KivAudio* audio = ctx ? kivClientGetAudio(ctx) : kivVideoGetAudio(video);
  if (!audio || !audio->mix) return 0;
  KivAudioSeq* seq = conn ? kivNetConnGetAudSeq(conn) : nullptr;
  zel::KivLock lock(audio->mutex);
  if (audio->lastWrite.seconds == 0 && audio->lastWrite.milliseconds == 0) return 0;  // nothing written yet
  const int32_t base = audio->latency - kivTimeLapse(&audio->lastWrite);
  int32_t latency = base;
  if (seq && seq->which >= 0) {
    const int64_t queued =
        int64_t(seq->ahead) - (audio->mix->sent - seq->sentAt) - KIV_AUDIO_PTR_START;
    const int32_t d = queued > 0 ? int32_t(std::min<int64_t>(queued, KIV_AUDIO_RING_SAMPLES) / 96) : 0;
    if (base + d >= 1) latency = base + d;
  }
  return std::max<int32_t>(latency, 0);
}

}  // extern "C"
