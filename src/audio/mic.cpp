// The microphone: the server's requests and their replies, the record
// thread, the downsampler and packer, the upstream datagrams from port 5498
// and the silence sent when no recording device opens.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "audio/downmix.h"
#include "audio/pulse.h"
#include "base/inet.h"
#include "base/log.h"
#include "base/timeout.h"
#include "base/wire.h"
#include "client/client.h"
#include "session/net.h"
#include "session/packet.h"

namespace zel {
namespace {

// How long a grant lasts unless the holder asks again; a renewal in kivAudioInSetup starts the
// time afresh.
constexpr int kGrantMs = 10000;
constexpr int kBlockFrames = 240;
// The extra 64 frames hold what downsample carries over from the block before. When it stops for
// lack of input that is less than max_taps, which is at most 29.
constexpr int kPendFrames = kBlockFrames + 64;
constexpr int kRecordTimeoutMs = 1000;
constexpr int kOpenTimeoutMs = 3000;

// The silence timer's ticket: the timer thread owns it; a stop only marks it
// cancelled (under the record mutex), and the callback frees it when it
// sees the mark. The callback works under g_silence_lock, so whoever takes
// that lock after cancelling knows no callback still uses the record.
struct SilenceTicket {
  KivAudio* audio;
  // Atomic because silence_cb reads it before it takes the record mutex.
  std::atomic<bool> cancelled{false};
};
KivMutexStatic g_silence_lock = KIV_MUTEX_STATIC_INIT;

// Clearing the pointer at once lets start_silence make a new ticket while the old one waits for
// its next tick to free itself.
void cancel_silence_locked(KivAudio* a) {
  if (auto* t = static_cast<SilenceTicket*>(a->silence)) t->cancelled.store(true);
  a->silence = nullptr;
}

KivNet* net_of(KivAudio* a) { return a->owner ? kivClientGetNet(a->owner) : nullptr; }

// Port 0 tells the connection that it has no grant; a grant carries 5498, sent as bytes 15 7A at
// offset 4. The first word is C9 followed by the low 24 bits of the event time counted from the
// connection's zero time.
void send_reply(KivAudio* a, KivNetConn* conn, KivNet* net, int port) {
  if (!conn || !net) return;
  uint8_t r[8] = {};
  store_be32(r, 0xC9u << 24 | (kivTimeEvent(kivNetConnGetZeroTime(conn)) & 0xFFFFFF));
  store_be16(r + 4, uint16_t(port));
  std::memcpy(a->mix->mic.reply, r, sizeof r);
  kivNetWrite(net, conn, r, sizeof r);
}

// The pending buffer survives the wipe, or its memory would be lost. Zeroed fields matter to later
// calls: active 0 stops sending, port 0 makes the next setup restart the counters, and outRate 0
// makes it call set_rate.
void setup_clear(KivAudioIn* s) {
  int16_t* pend = s->pend;
  std::memset(s, 0, sizeof *s);
  s->pend = pend;
}

// Forgets the holder, letting go of its connection record.
void mic_clear(KivAudio* a) {
  KivAudioMic& m = a->mix->mic;
  net_conn_release(net_of(a), m.conn);
  std::memset(&m, 0, sizeof m);
}

// The holder's grant ends (it asked to stop or its time ran out).
void mic_stop(KivAudio* a, KivNet* net) {
  KivAudioMic& m = a->mix->mic;
  // Sent first, since mic_clear drops the connection it goes to. The new deadline waits in a local
  // for the same reason: the wipe would take it too.
  send_reply(a, m.conn, net, 0);
  KivTime deadline;
  kivTimeFuture(kGrantMs, &deadline);
  mic_clear(a);
  m.deadline = deadline;
  m.stopped = 1;
  cancel_silence_locked(a);
  // Only posts an event and waits for nothing, so the record thread can end its own grant through
  // kivAudioInSend without blocking on itself.
  kivAudioStopRecording(a);
  setup_clear(&a->in);
}

bool all_zero(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(s).sin_addr.s_addr == 0;
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s).sin6_addr;
    for (uint8_t b : a.s6_addr)
      if (b) return false;
    return true;
  }
  // Any other address family counts as no address, which makes kivAudioInSetup refuse the grant.
  return true;
}

// True when a and b hold the same IP address (ports aside).
bool same_addr(const sockaddr_storage& a, const sockaddr_storage& b) {
  return kivNetCompareIPAddresses(&a, &b) == 1;
}

void set_port(sockaddr_storage* s, int port) {
  if (s->ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(s)->sin_port = htons(uint16_t(port));
  if (s->ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(s)->sin6_port = htons(uint16_t(port));
}

// Downsampler constants of a rate code.
void set_rate(KivAudioIn* s, int code) {
  s->rateCode = code;
  s->inRate = KIV_AUDIO_RATE;
  const int r = kivAudioRate(code);
  s->outRate = r > 0 ? r : KIV_AUDIO_RATE;
  // Sets up the steps through the 109-entry coefficient table. For 16000 Hz: e = 3200, d = 4, c =
  // 12 and g = 12, so a filter starts at entry 12 and takes every 12th one. For 8000 Hz: e = 1600,
  // d = 2, c = 24 and g = 12.
  s->e = s->outRate / 5;
  const int l = std::min(s->e, 9600);
  s->d = std::max(1, l * 12 / 9600);
  s->c = 48 / s->d;
  s->h = 4 * s->c + 32;
  s->g = 60 - s->d * s->c;
  s->tableEnd = 109;
  // Frames and position left from the former rate do not fit the new steps, so both are dropped.
  s->phase = 0;
  s->pending = 0;
}

// Input frames one output frame reads at most.
int max_taps(const KivAudioIn* s) { return 109 / std::max(1, s->c) + 2; }

// Downsamples count stereo frames (appended to the pending ones) into out
// (stereo); returns the output frames.
int downsample(KivAudioIn* s, const int16_t* in, int count, int16_t* out, int outMax) {
  int16_t* p = s->pend;
  // Takes no more than the buffer has room for; frames beyond that are dropped.
  const int take = std::min(count, kPendFrames - s->pending);
  std::memcpy(p + 2 * s->pending, in, size_t(take) * 4);
  const int avail = s->pending + take;
  const int taps = max_taps(s);
  int cur = 0, n = 0;
  // An output frame is made only when all the input it may read is present. At 16000 Hz taps is
  // 11, so a first block of 240 frames gives 77 outputs and leaves 9 frames; the next has 249 to
  // work on, gives 80 and leaves 9 again.
  while (cur + taps <= avail && n < outMax) {
    int idx = s->g - s->c * s->phase / std::max(1, s->e);
    int at = cur;
    // A start before the table moves on by whole input frames. At 11025 Hz (c = 24, g = 12, e =
    // 2205), phase 1560 gives 12 - 16 = -4, which becomes entry 20 at the next input frame.
    while (idx < 0) {
      idx += s->c;
      ++at;
    }
    int64_t sl = 0, sr = 0, sc = 0;
    for (; idx < 109 && at < avail; idx += s->c, ++at) {
      const int32_t coef = kSrcTable[idx];
      sl += int64_t(coef) * p[2 * at];
      sr += int64_t(coef) * p[2 * at + 1];
      sc += coef;
    }
    // Dividing by the sum of the coefficients used keeps a constant input at about its own level,
    // whichever entries were picked. A sum too small to divide by gives silence.
    const int64_t den = sc >> 8;
    out[2 * n] = den > 0 ? clamp_sample((sl >> 8) / den) : 0;
    out[2 * n + 1] = den > 0 ? clamp_sample((sr >> 8) / den) : 0;
    ++n;
    // 9600 / e is the input step for one output: exactly 3 at 16000 Hz. At 11025 Hz it is 4 with
    // 780 left over, and the remainder stays in phase so that the rate holds over many blocks.
    s->phase += 9600;
    cur += s->phase / std::max(1, s->e);
    s->phase %= std::max(1, s->e);
  }
  // A step can land beyond the frames held; without this limit the pending count would go
  // negative.
  cur = std::min(cur, avail);
  s->pending = avail - cur;
  // The ranges can overlap, which memmove allows and memcpy does not.
  std::memmove(p, p + 2 * cur, size_t(s->pending) * 4);
  return n;
}

// Allocates just what is absent, so it can be called before every use. A failed allocation leaves
// the size at 0, and kivAudioSendPak then refuses to send.
void ensure_buffers(KivAudio* a) {
  KivAudioMix* m = a->mix;
  if (!m->capture) {
    m->capture = static_cast<uint8_t*>(std::calloc(1, KIV_AUDIO_CAPTURE_BYTES));
    m->captureSize = m->capture ? KIV_AUDIO_CAPTURE_BYTES : 0;
  }
  if (!m->up) {
    m->up = static_cast<uint8_t*>(std::calloc(1, KIV_AUDIO_UP_BYTES));
    m->upSize = m->up ? KIV_AUDIO_UP_BYTES : 0;
  }
  if (m->payloadLimit == 0) m->payloadLimit = (a->mtu > 0 ? a->mtu : 1500) - 14;
  if (!a->in.pend) a->in.pend = static_cast<int16_t*>(std::calloc(kPendFrames, 4));
}

// Makes the microphone socket of that family (bound to port 5498).
bool ensure_socket(KivAudio* a, int family) {
  // A socket of the right family is kept between grants; a change between IPv4 and IPv6 closes it
  // and binds a new one.
  if (a->micFd >= 0 && a->micFamily == family) return true;
  if (a->micFd >= 0) close(a->micFd);
  a->micFd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (a->micFd < 0) return false;
  const int one = 1;
  setsockopt(a->micFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage any{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&any);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(KIV_AUDIO_MIC_PORT);
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&any);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(KIV_AUDIO_MIC_PORT);
    len = sizeof *s4;
  }
  if (bind(a->micFd, reinterpret_cast<sockaddr*>(&any), len) < 0) {
    kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "audio failed to bind to:%d\n", KIV_AUDIO_MIC_PORT);
    close(a->micFd);
    // Marks that there is no socket, so that kivAudioSendPak refuses and a later call tries again.
    a->micFd = -1;
    return false;
  }
  a->micFamily = family;
  return true;
}

int silence_cb(void* data) {
  auto* t = static_cast<SilenceTicket*>(data);
  KivStaticLock guard(&g_silence_lock);
  // Checked before the audio is touched at all: once cancelled, the audio may be gone and just the
  // ticket is still this callback's to use.
  if (t->cancelled.load()) {
    delete t;
    return 0;
  }
  KivAudio* a = t->audio;
  KivLock lock(a->recMutex);
  // Checked again because a stop may have come in while this waited for the record mutex. Real
  // recording or the loss of the holder ends the silence too.
  if (t->cancelled.load() || a->recording || !a->mix->mic.conn) {
    if (a->silence == t) a->silence = nullptr;
    delete t;
    return 0;
  }
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "InSilenceCB");
  std::memset(a->mix->capture, 0, kBlockFrames * 4);
  kivAudioInSend(a, &a->in, net_of(a));
  // kivAudioInSend may have found the grant expired and stopped it, which cancels this ticket; it
  // is then freed here instead of at another tick.
  if (a->silence != t) {
    delete t;
    return 0;
  }
  // The ticket lives on for the next tick; the paths that return 0 have freed it.
  return 1;
}

// Starts the silence timer; the caller holds the record mutex.
void start_silence(KivAudio* a) {
  // One timer at a time, and none before a setup has filled in the block size.
  if (a->silence || a->in.frames == 0) return;
  ensure_buffers(a);
  std::memset(a->mix->capture, 0, a->mix->captureSize);
  auto* t = new SilenceTicket;
  t->audio = a;
  a->silence = t;
  // The length of one block at 192000 bytes a second: 240 frames of 4 bytes last 5 ms.
  kivTimeoutAdd(uint32_t(a->in.frames) * 4 * 1000 / 192000, silence_cb, t);
}

// The stream is closed before the lock is taken. Once recRunning is 0, kivAudioStartRecording may
// join this thread while holding the record mutex, so nothing after this may need that mutex.
void rec_done(KivAudio* a, KivAudioPulse* p) {
  if (p) pulse_close(p);
  KivLock lock(a->recMutex);
  a->recording = 0;
  a->recStream = nullptr;
  a->recRunning = 0;
}

KivAudioPulse* open_record(KivAudio* a) {
  std::string source;
  {
    KivLock lock(a->mutex);
    // Copied under the audio mutex so that the open, which may take up to 3 s, runs without it.
    if (a->source) source = a->source;
  }
  PulseOpen how;
  how.record = true;
  how.device = source.empty() ? nullptr : source.c_str();
  how.streamName = "record";
  how.latencyMs = 20;
  how.timeoutMs = kOpenTimeoutMs;
  how.interrupt = a->recEvents;
  std::string err;
  KivAudioPulse* p = pulse_open(how, &err);
  if (!p) kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "kivAudioInOpen: pa_simple_new() failed: %s\n", err.c_str());
  return p;
}

// Opens the source, then repeats: handle the queued events, read one block, send it. If the source
// does not open, the silence timer takes over for the holder and the thread ends; the timer goes
// on without it.
void* rec_thread(void* arg) {
  auto* a = static_cast<KivAudio*>(arg);
  KivAudioPulse* p = open_record(a);
  {
    KivLock lock(a->recMutex);
    if (!p) {
      kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "No recording device");
      a->recording = 0;
      if (a->mix->mic.conn) start_silence(a);
    } else {
      a->recording = 1;
      a->recStream = p;
    }
  }
  uint8_t block[kBlockFrames * 4];
  while (p) {
    bool stop = false;
    // The queue is emptied before each read, so a stop takes effect between blocks and waits at
    // most for the read in progress.
    while (KivEvent* ev = kivAudioInGetEvent(a)) {
      const int type = kivEventGetType(ev);
      kivEventDelete(ev);
      if (type == KIV_AUDIO_EVENT_STOP) {
        kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "audioIn thread exit");
        stop = true;
        break;
      }
      if (type == KIV_AUDIO_EVENT_REOPEN_RECORD) {
        kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "switch recording device");
        {
          KivLock lock(a->recMutex);
          // Taken away before the close, so that nobody holding the record mutex finds a stream
          // that is already closed.
          a->recStream = nullptr;
        }
        pulse_close(p);
        p = open_record(a);
        KivLock lock(a->recMutex);
        a->recStream = p;
        if (!p) {
          stop = true;
          break;
        }
      }
    }
    if (stop) break;
    const int r = pulse_read(p, block, sizeof block, kRecordTimeoutMs);
    if (r == 1) continue;
    if (r < 0 && pulse_timed_out(p)) {
      // A slow or stalled server: nothing to send this time; the thread
      // stays ready for its stop and for the server to resume.
      kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "kivAudioInThread: no sound from the server in %d ms", kRecordTimeoutMs);
      continue;
    }
    if (r < 0) {
      kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "kivAudioInThread: pa_simple_read() failed: %s\n", pulse_error(p));
      break;
    }
    KivLock lock(a->recMutex);
    // With no holder the block is thrown away, but reading goes on until the stop event arrives.
    if (!a->mix->mic.conn) continue;
    ensure_buffers(a);
    // Little-endian bytes from the server into host-order samples.
    auto* cap = reinterpret_cast<int16_t*>(a->mix->capture);
    // The low byte comes first: 34 12 becomes 0x1234, whatever the host's own byte order.
    for (int i = 0; i < kBlockFrames * 2; ++i) cap[i] = int16_t(block[2 * i] | block[2 * i + 1] << 8);
    kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioIn sending data size:%d\n", int(sizeof block));
    kivAudioInSend(a, &a->in, net_of(a));
  }
  rec_done(a, p);
  return nullptr;
}

}  // namespace

// The record mutex must be dropped before g_silence_lock is taken: silence_cb takes them in the
// opposite order, and holding both here could deadlock. The socket is closed last, when no
// callback can still be sending on it.
void mic_release(KivAudio* a) {
  {
    KivLock lock(a->recMutex);
    cancel_silence_locked(a);
  }
  // Waits for a silence callback that may still run.
  kivMutexStaticLock(&g_silence_lock);
  kivMutexStaticUnlock(&g_silence_lock);
  if (a->micFd >= 0) close(a->micFd);
  a->micFd = -1;
}

}  // namespace zel

extern "C" {

void kivAudioSetMtu(KivAudio* audio, int mtu) {
  if (!audio) return;
  // The record thread and the silence callback use these buffers under the same mutex, so they are
  // never swapped in the middle of a send.
  zel::KivLock lock(audio->recMutex);
  audio->mtu = mtu;
  KivAudioMix* m = audio->mix;
  m->payloadLimit = mtu - 14;
  std::free(m->capture);
  std::free(m->up);
  m->capture = static_cast<uint8_t*>(std::calloc(1, KIV_AUDIO_CAPTURE_BYTES));
  m->up = static_cast<uint8_t*>(std::calloc(1, KIV_AUDIO_UP_BYTES));
  m->captureSize = m->capture ? KIV_AUDIO_CAPTURE_BYTES : 0;
  m->upSize = m->up ? KIV_AUDIO_UP_BYTES : 0;
}

void kivAudioFormatPaks(void) {}

int kivAudioSendPak(KivAudio* audio, KivAudioIn* s, const int16_t* samples, int frames) {
  KivAudioMix* m = audio->mix;
  const int ch = s->channels;
  const int dataBytes = frames * ch * 2;
  // Rounded up to a multiple of 4: 77 mono frames make 48 + 154 = 202 bytes, sent as 204. The
  // memset below leaves the padding and the unset header bytes at zero.
  const int total = (48 + dataBytes + 3) & ~3;
  if (!m->up || total > m->upSize || audio->micFd < 0) return -1;
  uint8_t* d = m->up;
  std::memset(d, 0, size_t(total));
  using zel::store_be16;
  using zel::store_be32;
  store_be16(d, uint16_t(s->packetCounter));
  store_be16(d + 4, 1);
  store_be16(d + 8, uint16_t((int64_t(ch) * s->outRate * 16 + 65535) >> 12));
  d[11] = 16;
  store_be16(d + 12, 1);
  // A datagram uses three numbers in a row, n - 1, n and n + 1, which is why cmdSeq moves on by 2:
  // the first carries 0, 1, 2 and the next 2, 3, 4.
  const uint32_t n = s->cmdSeq & 0xFFFFFF;
  store_be32(d + 16, 0xAC000000u | n);
  store_be32(d + 28, s->epoch);
  store_be32(d + 32, (n - 1) & 0xFFFFFF);
  store_be32(d + 36, 0xB1000000u | ((n + 1) & 0xFFFFFF));
  // The rate code goes in bits 6 to 11, the same place kivAudioReq reads it from, below the low 4
  // bits of the group counter.
  store_be16(d + 40, uint16_t((s->groupCounter & 15) << 12 | (s->rateCode & 0x3F) << 6));
  store_be16(d + 42, uint16_t(frames - 1));
  // For 240 stereo frames this word is 0x20F0, the one before it 239 and the one after it 0x1000.
  store_be16(d + 44, uint16_t((ch & 15) << 12 | (frames & 0xFFF)));
  store_be16(d + 46, uint16_t(((ch - 1) & 15) << 12));
  for (int i = 0; i < frames * ch; ++i) {
    int16_t v = samples[i];
    // Keeps samples in the symmetric range that clamp_sample also gives.
    if (v == -32768) v = -32767;
    store_be16(d + 48 + 2 * i, uint16_t(v));
  }
  sockaddr_storage to = s->dest;
  // The stored address has port 0; the real port is put into this copy.
  zel::set_port(&to, s->port);
  const socklen_t len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const ssize_t sent = sendto(audio->micFd, d, size_t(total), 0, reinterpret_cast<sockaddr*>(&to), len);
  // Counters move on whether or not the datagram went out.
  s->packetCounter = (s->packetCounter + 1) & 0xFFFF;
  s->groupCounter++;
  // cmdSeq stays odd and within 24 bits: after 0xFFFFFF it starts again at 1 with the next epoch.
  if (s->cmdSeq + 2 > 0xFFFFFF) {
    s->cmdSeq = 1;
    s->epoch++;
  } else {
    s->cmdSeq += 2;
  }
  if (sent <= 0) {
    kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "audio up fail:%d", int(sent));
    return int(sent);
  }
  return int(sent);
}

// Sends the block in the capture buffer, then checks the grant's time. The caller holds the record
// mutex, since this changes the counters and may end the grant.
void kivAudioInSend(KivAudio* audio, KivAudioIn* s, KivNet* net) {
  KivAudioMix* m = audio->mix;
  zel::ensure_buffers(audio);
  if (s->active && s->channels > 0) {
    const auto* cap = reinterpret_cast<const int16_t*>(m->capture);
    int16_t stereo[2 * zel::kPendFrames];
    int frames = zel::kBlockFrames;
    const int16_t* src = cap;
    // A block already at the wanted rate is sent straight from the capture buffer.
    if (s->rateCode != 0 && s->outRate != KIV_AUDIO_RATE) {
      frames = zel::downsample(s, cap, zel::kBlockFrames, stereo, zel::kPendFrames);
      src = stereo;
    }
    int16_t packed[2 * zel::kPendFrames];
    for (int i = 0; i < frames; ++i) {
      if (s->channels == 2) {
        packed[2 * i] = src[2 * i];
        packed[2 * i + 1] = src[2 * i + 1];
      } else {
        packed[i] = src[2 * i];  // mono from the left channel
      }
    }
    const int overhead = 48 + (s->dest.ss_family == AF_INET6 ? 64 : 42);
    const int room = std::min(m->payloadLimit - overhead, KIV_AUDIO_UP_BYTES - 48);
    // Frames that fit in one datagram. With an MTU of 1500 over IPv4, 1486 - 90 leaves 1396 bytes
    // or 349 stereo frames, so a block goes out whole; with 576 it is 472 bytes or 118 frames, and
    // 240 split into 118, 118 and 4. The upstream buffer may set a lower limit.
    const int per = room / (2 * s->channels);
    if (per <= 0) {
      kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "audio up: no room in a datagram (payload limit %d)", m->payloadLimit);
    } else {
      for (int at = 0; at < frames; at += per)
        kivAudioSendPak(audio, s, packed + at * s->channels, std::min(per, frames - at));
    }
  }
  KivAudioMic& mic = m->mic;
  // Checked even when nothing was sent, so a holder that stops renewing loses the microphone at
  // the next block.
  if (mic.conn && kivTimeIsAfter(&mic.deadline)) zel::mic_stop(audio, net);
}

void kivAudioInSetup(KivAudio* audio, KivNetConn* conn, KivNet* net, KivAudioIn* s) {
  (void)conn;
  KivAudioMic& mic = audio->mix->mic;
  zel::ensure_buffers(audio);
  if (zel::all_zero(mic.addr)) {
    // No destination: the grant is refused.
    zel::send_reply(audio, mic.conn, net, 0);
    zel::mic_clear(audio);
    zel::cancel_silence_locked(audio);
    std::memset(&s->dest, 0, sizeof s->dest);
    s->active = 0;
    return;
  }
  // A renewal from the same address and port keeps the counters running. A new port restarts them,
  // while a new address alone does not.
  if (!zel::same_addr(mic.addr, s->dest) || s->port != mic.port) {
    const bool newPort = s->port != mic.port;
    s->dest = mic.addr;
    s->family = mic.family;
    if (newPort) {
      s->port = mic.port;
      s->groupCounter = 0;
      s->packetCounter = 0;
      s->cmdSeq = 1;
      s->epoch = 1;
    }
  }
  const int channels = mic.mono ? 1 : std::clamp(mic.channels, 1, 2);
  // set_rate drops pending input, so it runs only when the format changed or was wiped; a plain
  // renewal leaves the sound unbroken.
  if (channels != s->channels || mic.frames != s->frames || mic.rateCode != s->rateCode || s->outRate == 0) {
    s->mono = mic.mono;
    s->channels = channels;
    s->frames = zel::kBlockFrames;
    s->blockBytes = zel::kBlockFrames * 4;
    zel::set_rate(s, mic.rateCode);
  }
  s->active = 1;
  if (s->frames != 0 && mic.conn) {
    zel::send_reply(audio, mic.conn, net, KIV_AUDIO_MIC_PORT);
    kivTimeFuture(zel::kGrantMs, &mic.deadline);
  }
}

void* kivAudioInThread(void* client) {
  KivAudio* a = client ? kivClientGetAudio(static_cast<KivCtx*>(client)) : nullptr;
  return a ? zel::rec_thread(a) : nullptr;
}

void kivAudioStartRecording(KivCtx* client, int family) {
  KivAudio* a = client ? kivClientGetAudio(client) : nullptr;
  if (!a) return;
  // The caller holds the record mutex.
  if (a->recThread && a->recRunning) return;
  // The socket comes first, because without it kivAudioSendPak would refuse every block.
  if (!zel::ensure_socket(a, family)) return;
  if (a->recThread) {
    // Ended on its own; it takes no lock after clearing its running flag.
    kivThreadWait(a->recThread);
    kivThreadDelete(a->recThread);
    a->recThread = nullptr;
  }
  // Removes a stop left over from an earlier grant, which would end the new thread at once.
  kivQueueReset(a->recEvents, 1);
  a->recRunning = 1;
  a->recThread = kivThreadCreate(kivAudioInThread, client);
  if (!a->recThread) {
    a->recRunning = 0;
    // Without a thread the holder still gets datagrams, filled with silence.
    zel::start_silence(a);
  }
}

// The caller must hold the record mutex, as for start_silence.
void kivAudioInSilence(KivCtx* client) {
  KivAudio* a = client ? kivClientGetAudio(client) : nullptr;
  if (a) zel::start_silence(a);
}

void kivAudioReq(KivCtx* client, KivNetConn* conn, uint8_t* header, uint8_t*) {
  KivAudio* a = client ? kivClientGetAudio(client) : nullptr;
  if (!a || !conn || !header) return;
  // The microphone is the session's: only a connection it set up or a
  // "callme" named may ask (an enciphering one once the circuit is
  // enciphered). Anyone else gets no grant, no reply and stops no holder.
  if (!zel::net_conn_trusted(conn)) {
    kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "kivAudioReq: request from a connection not entitled to the microphone");
    return;
  }
  KivNet* net = kivClientGetNet(client);
  zel::KivLock lock(a->recMutex);
  zel::ensure_buffers(a);
  KivAudioMic& mic = a->mix->mic;
  uint16_t w4, w6, w8, w10;
  std::memcpy(&w4, header + 4, 2);
  std::memcpy(&w6, header + 6, 2);
  std::memcpy(&w8, header + 8, 2);
  std::memcpy(&w10, header + 10, 2);
  // Fields come from the top bits of host-order words: w10 = 0x1000 asks for 2 channels, and
  // 0x5000 asks for 6 but gets 2. A mono field above 1 counts as 0. The port, by contrast, is read
  // big-endian.
  const int rateCode = (w4 >> 6) & 0x3F;
  int mono = w8 >> 12;
  if (mono > 1) mono = 0;
  int channels = (w10 >> 12) + 1;
  if (channels > 2) channels = 2;
  const int port = zel::load_be16(header + 16);
  const bool stopAsked = w6 == 0xFFFF;

  bool granted = false;
  // While another connection holds the microphone, this one is refused. If that holder's time has
  // run out it is stopped here, but this request still gets port 0; a later one can be granted.
  if (mic.conn && mic.conn != conn) {
    if (kivTimeIsAfter(&mic.deadline)) zel::mic_stop(a, net);
  } else if (header[19] == 0 && port != 0 && !stopAsked && a->recordEnabled) {
    if (kivAudioRate(rateCode) == 0) {
      kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "microphone request refused: rate code %d", rateCode);
    } else {
      granted = true;
    }
  }
  if (granted) {
    // The sound goes back to the connection that asked, at the port it
    // names; the address in the request is not followed.
    const sockaddr_storage& peer = conn->peer;
    char text[64] = "";
    dump_sockaddr(reinterpret_cast<const sockaddr*>(&peer), text, sizeof text);
    kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioReq : conn->sRemoteSockAddr = %s, size_enetipudp = %d", text,
           peer.ss_family == AF_INET6 ? 64 : 42);
    if (mic.conn != conn) {
      // Held while the grant lasts: the record thread and the silence timer
      // reply through it.
      zel::net_conn_hold(net, conn);
      zel::net_conn_release(net, mic.conn);
      mic.conn = conn;
    }
    mic.family = peer.ss_family;
    mic.addr = peer;
    zel::set_port(&mic.addr, 0);
    mic.port = port;
    mic.mono = mono;
    mic.channels = channels;
    mic.rateCode = rateCode;
    mic.frames = zel::kBlockFrames;
    mic.stopped = 0;
    kivAudioInSetup(a, conn, net, &a->in);
    // Setup may have refused and cleared the holder, in which case nothing is started.
    if (mic.conn) kivAudioStartRecording(client, mic.family);
  } else {
    zel::send_reply(a, conn, net, 0);
    // The holder's own stop, or a request of its that cannot be granted, ends its grant; a refused
    // stranger leaves the holder alone.
    if (mic.conn == conn) zel::mic_stop(a, net);
  }
  kivTimeNow(&a->lastReq);
}

void kivAudioStopRecording(KivAudio* audio) {
  if (audio && audio->recThread) kivAudioInPutEvent(audio, KIV_AUDIO_EVENT_STOP, nullptr);
}

// Drops the holder without sending it a reply. The record thread ends later by itself and is
// joined by the next start or by kivAudioInStopThread.
void kivAudioInReset(KivAudio* audio) {
  if (!audio) return;
  zel::KivLock lock(audio->recMutex);
  zel::mic_clear(audio);
  zel::cancel_silence_locked(audio);
  zel::setup_clear(&audio->in);
  kivAudioStopRecording(audio);
}

void kivAudioInStopThread(KivAudio* audio) {
  if (!audio) return;
  KivThread* t;
  {
    zel::KivLock lock(audio->recMutex);
    zel::mic_clear(audio);
    zel::cancel_silence_locked(audio);
    zel::setup_clear(&audio->in);
    kivAudioStopRecording(audio);
    t = audio->recThread;
    // Taken over under the lock, so that no other call joins or deletes the same thread.
    audio->recThread = nullptr;
  }
  if (t) {
    kivAudioInPutEvent(audio, KIV_AUDIO_EVENT_STOP, nullptr);
    // Waits with the record mutex free: the thread needs it for its blocks and in rec_done, so
    // holding it here would deadlock.
    kivThreadWait(t);
    kivThreadDelete(t);
  }
  zel::KivLock lock(audio->recMutex);
  // Clears stop events the thread did not read before it ended.
  kivQueueReset(audio->recEvents, 1);
  audio->recRunning = 0;
}

int kivAudioInOpen(KivAudio* audio) {
  // The record thread owns the record stream; this only tells whether the
  // chosen source opens.
  if (!audio) return -1;
  KivAudioPulse* p = zel::open_record(audio);
  if (!p) return -1;
  zel::pulse_close(p);
  return 0;
}

}  // extern "C"
