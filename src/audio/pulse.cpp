/*
 * Plays and records 16-bit stereo sound through a PulseAudio server and lists the server's
 * devices. No thread runs here: the connection advances only while a call turns its main loop, so
 * the open, write, read and flush calls all wait through wait_for, which turns the loop until a
 * condition holds. pulse_open brings up the context and then the stream, and pulse_close undoes
 * both, also after a half-finished open. Failures leave their text in the shared error string.
 * Device listing uses a short-lived loop and context of its own.
 */
#include "audio/pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/ktime.h"
#include "base/queue.h"

// The object owns loop, ctx and stream; interrupt belongs to the caller and is only looked at. The
// loop has no locking, so two threads must not use one object at the same time.
struct KivAudioPulse {
  pa_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  pa_stream* stream = nullptr;
  bool record = false;
  KivQueue* interrupt = nullptr;
  std::string error;
  // The record stream's current fragment (pa_stream_peek).
  const uint8_t* frag = nullptr;
  size_t fragLen = 0;
  size_t fragOff = 0;
  // Kept apart from frag because a hole in the recording has a null pointer and still has to be
  // dropped before the next peek.
  bool fragHeld = false;
};

namespace zel {
namespace {

// An event on the interrupt queue does not wake the main loop's poll, so this bounds how long such
// an event goes unnoticed.
constexpr int kStepMs = 20;

int ms_left(const KivTime& deadline) {
  KivTime now;
  kivTimeNow(&now);
  return kivTimeDiff(&deadline, &now);
}

// One bounded turn of the main loop (at most kStepMs); false when the loop
// failed.
bool turn(pa_mainloop* loop, int ms) {
  // The library takes microseconds: 500 ms left becomes one turn of at most 20,000.
  ms = std::clamp(ms, 0, kStepMs);
  if (pa_mainloop_prepare(loop, ms * 1000) < 0) return false;
  if (pa_mainloop_poll(loop) < 0) return false;
  return pa_mainloop_dispatch(loop) >= 0;
}

// The fallback text serves when the context reports no error, since the library's own text for
// that code would read as a success.
std::string context_error(pa_context* ctx, const char* what) {
  const int e = ctx ? pa_context_errno(ctx) : PA_ERR_UNKNOWN;
  std::string s = e ? pa_strerror(e) : "";
  if (s.empty() || e == PA_OK) s = what;
  return s;
}

// Waits until ready() or a failure, a time-out or (when interrupt is set)
// an event on that queue. 0 ready, 1 interrupted, -1 failed.
template <class Ready>
int wait_for(KivAudioPulse* p, int timeoutMs, Ready ready) {
  // One deadline covers the whole wait, however many turns it takes.
  KivTime deadline;
  kivTimeFuture(uint32_t(std::max(timeoutMs, 0)), &deadline);
  for (;;) {
    if (p->ctx && !PA_CONTEXT_IS_GOOD(pa_context_get_state(p->ctx))) {
      p->error = context_error(p->ctx, "connection to the sound server lost");
      return -1;
    }
    // A stream that was created but not yet connected does not count as good either, so connecting
    // must come before any wait.
    if (p->stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(p->stream))) {
      p->error = context_error(p->ctx, "stream failed");
      return -1;
    }
    // Tested before the interrupt and the deadline: a condition that already holds wins over a
    // pending event and succeeds even with a time-out of 0.
    if (ready()) return 0;
    if (p->interrupt && kivQueueSize(p->interrupt) > 0) return 1;
    const int left = ms_left(deadline);
    if (left <= 0) {
      p->error = "Timeout";
      return -1;
    }
    if (!turn(p->loop, left)) {
      p->error = "main loop failed";
      return -1;
    }
  }
}

void drop_fragment(KivAudioPulse* p) {
  if (p->fragHeld) pa_stream_drop(p->stream);
  p->fragHeld = false;
  p->frag = nullptr;
  p->fragLen = p->fragOff = 0;
}

}  // namespace

// On success the caller owns the result and ends it with pulse_close; on failure everything is
// released and null is returned. The context and the stream each get the full timeoutMs, so 2,000
// can mean up to about 4,000 ms.
KivAudioPulse* pulse_open(const PulseOpen& how, std::string* err) {
  auto* p = new KivAudioPulse;
  p->record = how.record;
  p->interrupt = nullptr;  // opening is not cut short by events
  p->loop = pa_mainloop_new();
  if (p->loop) p->ctx = pa_context_new(pa_mainloop_get_api(p->loop), "KIRU");
  if (!p->ctx) {
    if (err) *err = "out of memory";
    pulse_close(p);
    return nullptr;
  }
  int r = -1;
  if (pa_context_connect(p->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    r = wait_for(p, how.timeoutMs, [&] { return pa_context_get_state(p->ctx) == PA_CONTEXT_READY; });
  } else {
    p->error = context_error(p->ctx, "Connection refused");
  }
  if (r == 0) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, KIV_AUDIO_RATE, 2};
    p->stream = pa_stream_new(p->ctx, how.streamName, &spec, nullptr);
    if (!p->stream) {
      p->error = context_error(p->ctx, "stream refused");
      r = -1;
    }
  }
  if (r == 0) {
    // Four bytes per frame at 48 frames per ms give 192 bytes, so a latency of 40 ms asks for
    // 7,680. Fields set to uint32_t(-1) are left to the server.
    const uint32_t bytesPerMs = KIV_AUDIO_RATE / 1000 * 4;
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    if (how.record) {
      attr.tlength = attr.minreq = uint32_t(-1);
      attr.fragsize = bytesPerMs * uint32_t(how.latencyMs);
    } else {
      attr.tlength = bytesPerMs * uint32_t(how.latencyMs);
      attr.minreq = bytesPerMs * uint32_t(how.requestMs);
      attr.fragsize = uint32_t(-1);
    }
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY);
    const int c = how.record ? pa_stream_connect_record(p->stream, how.device, &attr, flags)
                             : pa_stream_connect_playback(p->stream, how.device, &attr, flags, nullptr, nullptr);
    if (c < 0) {
      p->error = context_error(p->ctx, "stream connect failed");
      r = -1;
    } else {
      r = wait_for(p, how.timeoutMs, [&] { return pa_stream_get_state(p->stream) == PA_STREAM_READY; });
    }
  }
  if (r != 0) {
    if (err) *err = p->error.empty() ? "Connection refused" : p->error;
    pulse_close(p);
    return nullptr;
  }
  p->interrupt = how.interrupt;
  return p;
}

size_t pulse_writable(KivAudioPulse* p) {
  const size_t n = pa_stream_writable_size(p->stream);
  // The library's error value is the largest size_t; passed on, it would look like endless room
  // and satisfy every wait.
  return n == size_t(-1) ? 0 : n;
}

int pulse_wait_writable(KivAudioPulse* p, size_t bytes, int timeoutMs) {
  return wait_for(p, timeoutMs, [&] { return pulse_writable(p) >= bytes; });
}

int pulse_write(KivAudioPulse* p, const void* data, size_t bytes, int timeoutMs) {
  const int r = pulse_wait_writable(p, bytes, timeoutMs);
  if (r != 0) return r;
  // Without a free callback the library copies the data, so the caller may reuse its buffer on
  // return.
  if (pa_stream_write(p->stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
    p->error = context_error(p->ctx, "write failed");
    return -1;
  }
  // Hand the data to the server now.
  turn(p->loop, 0);
  return 0;
}

// Fills the whole request from as many fragments as needed. A fragment larger than the request
// stays held, and the next call goes on at fragOff.
int pulse_read(KivAudioPulse* p, void* data, size_t bytes, int timeoutMs) {
  auto* out = static_cast<uint8_t*>(data);
  size_t got = 0;
  KivTime deadline;
  kivTimeFuture(uint32_t(std::max(timeoutMs, 0)), &deadline);
  while (got < bytes) {
    if (p->fragOff < p->fragLen) {
      const size_t n = std::min(bytes - got, p->fragLen - p->fragOff);
      if (p->frag)
        std::memcpy(out + got, p->frag + p->fragOff, n);
      else
        std::memset(out + got, 0, n);  // a hole in the recording
      p->fragOff += n;
      got += n;
      if (p->fragOff >= p->fragLen) drop_fragment(p);
      continue;
    }
    // Each wait gets only what remains of the total: after 60 of 100 ms, 40.
    const int r = wait_for(p, std::max(ms_left(deadline), 0),
                           [&] { return pa_stream_readable_size(p->stream) > 0; });
    if (r != 0) return r;
    const void* d = nullptr;
    size_t len = 0;
    if (pa_stream_peek(p->stream, &d, &len) < 0) {
      p->error = context_error(p->ctx, "read failed");
      return -1;
    }
    // An empty peek holds no fragment, so there is nothing to drop.
    if (len == 0) continue;
    p->frag = static_cast<const uint8_t*>(d);
    p->fragLen = len;
    p->fragOff = 0;
    p->fragHeld = true;
  }
  return 0;
}

int pulse_flush(KivAudioPulse* p, int timeoutMs) {
  pa_operation* op = pa_stream_flush(p->stream, nullptr, nullptr);
  if (!op) return -1;
  // A pending event would end the wait at once with the flush still running, so the queue is set
  // aside and then put back.
  KivQueue* keep = p->interrupt;
  p->interrupt = nullptr;
  const int r = wait_for(p, timeoutMs, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  p->interrupt = keep;
  pa_operation_unref(op);
  return r == 0 ? 0 : -1;
}

void pulse_set_volume(KivAudioPulse* p, double left, double right) {
  if (!p || !p->stream || p->record) return;
  pa_cvolume v;
  pa_cvolume_init(&v);
  v.channels = 2;
  v.values[0] = pa_sw_volume_from_linear(std::clamp(left, 0.0, 1.0));
  v.values[1] = pa_sw_volume_from_linear(std::clamp(right, 0.0, 1.0));
  pa_operation* op = pa_context_set_sink_input_volume(p->ctx, pa_stream_get_index(p->stream), &v, nullptr, nullptr);
  if (op) pa_operation_unref(op);  // carried out as the loop turns
  turn(p->loop, 0);
}

const char* pulse_error(KivAudioPulse* p) { return p ? p->error.c_str() : "no stream"; }

// Success does not clear the error text, so the answer is meaningful only right after a failed
// call. The state checks tell a slow but live stream from a lost one.
bool pulse_timed_out(KivAudioPulse* p) {
  return p && p->error == "Timeout" && p->ctx && pa_context_get_state(p->ctx) == PA_CONTEXT_READY && p->stream &&
         pa_stream_get_state(p->stream) == PA_STREAM_READY;
}

void pulse_close(KivAudioPulse* p) {
  if (!p) return;
  if (p->stream) {
    // The fragment needs a live stream, the stream its context and the context its loop, hence
    // this order.
    drop_fragment(p);
    pa_stream_disconnect(p->stream);
    pa_stream_unref(p->stream);
  }
  if (p->ctx) {
    pa_context_disconnect(p->ctx);
    pa_context_unref(p->ctx);
  }
  if (p->loop) pa_mainloop_free(p->loop);
  delete p;
}

namespace {

struct ListState {
  char** names;
  int max;
  int reported = 0;
  bool done = false;
};

void add_device(ListState* s, const char* description, const char* name) {
  // Counted even when no slot is free, so reported can exceed max and show that the list was cut
  // short.
  ++s->reported;
  for (int i = 0; i < s->max; ++i) {
    // Only null entries are filled, so the caller must clear the array first. The strings come
    // from calloc and pass to the caller; text beyond 127 characters is cut.
    if (s->names[i]) continue;
    char* t = static_cast<char*>(std::calloc(1, 128));
    if (!t) return;
    std::snprintf(t, 128, "%s,%s", description ? description : "", name ? name : "");
    s->names[i] = t;
    return;
  }
}

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* u) {
  auto* s = static_cast<ListState*>(u);
  // A nonzero eol ends the list and comes without a device.
  if (eol) {
    s->done = true;
    return;
  }
  if (i) add_device(s, i->description, i->name);
}

void on_source(pa_context*, const pa_source_info* i, int eol, void* u) {
  auto* s = static_cast<ListState*>(u);
  if (eol) {
    s->done = true;
    return;
  }
  if (i) add_device(s, i->description, i->name);
}

}  // namespace

// Returns 0 for a complete list, -2 when the connection is refused or fails, and -1 when memory or
// the allotted turns run out.
int pulse_list_devices(bool record, char** names, int max, int* reported) {
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return -1;
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "kiru");
  if (!ctx) {
    pa_mainloop_free(loop);
    return -1;
  }
  int result = -1;
  bool refused = pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0;
  bool ready = false;
  // At most 100 turns of the loop, each bounded, until the context is ready.
  for (int i = 0; i < 100 && !refused && !ready; ++i) {
    const pa_context_state_t st = pa_context_get_state(ctx);
    if (st == PA_CONTEXT_READY) ready = true;
    else if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) refused = true;
    else if (!turn(loop, 50)) refused = true;
  }
  if (refused) {
    result = -2;
  } else if (ready) {
    // The callbacks write into this local through a pointer, so the loop must not turn again once
    // the block is left.
    ListState s{names, max};
    pa_operation* op = record ? pa_context_get_source_info_list(ctx, on_source, &s)
                              : pa_context_get_sink_info_list(ctx, on_sink, &s);
    for (int i = 0; op && i < 100 && !s.done; ++i) {
      // The operation can end without the closing callback, for instance when the connection
      // drops; done then stays false and the result is -1.
      if (pa_operation_get_state(op) != PA_OPERATION_RUNNING) break;
      if (!turn(loop, 50)) break;
    }
    if (op) pa_operation_unref(op);
    if (reported) *reported = s.reported;
    result = s.done ? 0 : -1;
  }
  pa_context_disconnect(ctx);
  pa_context_unref(ctx);
  pa_mainloop_free(loop);
  return result;
}

}  // namespace zel
