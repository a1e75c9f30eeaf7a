/*
 * Turns stream time stamps into the unit time at which pictures are due, and decides whether each
 * is shown, held or dropped. Observed pairs feed vidplay_clock_add_observation, which fits y =
 * base_y + (x - base_x) * num / den. A stream that is not live chains two fits, its own onto audio
 * time and the process-wide audio fit onto unit time; a live one uses only its own. The audio fit
 * is guarded by clock_mutex and the stream's by vp->lock, and the two are never held together
 * here.
 */
#include "media/vpclock.h"

#include <atomic>

#include "base/intr.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// The audio clock (x = audio time stamp, y = unit time) and its published
// fit, under the clock mutex.
shim_mutex clock_mutex = SHIM_MUTEX_STATIC_INIT;
VidPlayClock ac_clock = {0, 0, 1, 1, 0, 0, 0, kNone, {}, {}};
// ac_clock gathers the observations; these four are what readers see. They change together under
// the mutex, and vidplay_get_zmt_time may seed them before any fit exists.
uint32_t ac_base_ts = kNone;
uint32_t ac_base_time = kNone;
uint32_t ac_num = 1;
uint32_t ac_den = 1;

std::atomic<uint32_t (*)(void)> time_source{nullptr};

int bits(uint64_t v) {
  int n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

// The ring keeps only the newest observation; the previous fit stays.
int restart(VidPlayClock* c, uint32_t x, uint32_t y) {
  c->xs[0] = x;
  c->ys[0] = y;
  c->index = 1;
  c->count = 1;
  c->fresh = 1;
  return 1;
}

// base + (v - from) * num / den with the difference taken as signed.
uint32_t map_signed(uint32_t base, uint32_t v, uint32_t from, uint32_t num, uint32_t den) {
  int32_t d = static_cast<int32_t>(v - from);
  if (d >= 0) return base + vidplay_clock_scale_ts(static_cast<uint32_t>(d), num, den);
  uint32_t mag = static_cast<uint32_t>(-static_cast<int64_t>(d));
  return base - vidplay_clock_scale_ts(mag, num, den);
}

zel::VpAudioFit read_audio_fit() {
  mutex_enter(&clock_mutex);
  zel::VpAudioFit fit{ac_base_ts, ac_base_time, ac_num, ac_den};
  mutex_exit(&clock_mutex);
  return fit;
}

}  // namespace

namespace zel {

VpAudioFit vidplay_audio_fit() { return read_audio_fit(); }

void vidplay_audio_clock_reset() {
  mutex_enter(&clock_mutex);
  vidplay_clock_init(&ac_clock);
  ac_base_ts = kNone;
  ac_base_time = kNone;
  ac_num = 1;
  ac_den = 1;
  mutex_exit(&clock_mutex);
}

void vidplay_set_time_source(uint32_t (*now)(void)) { time_source.store(now); }

}  // namespace zel

extern "C" {

// Empties the ring but leaves the old base and ratio in place, so they count only after an
// observation returns 0.
void vidplay_clock_init(VidPlayClock* clock) {
  if (!clock) return;
  clock->index = 0;
  clock->count = 0;
  clock->fresh = 0;
  clock->last_x = kNone;
}

uint32_t vidplay_clock_scale_ts(uint32_t t, uint32_t num, uint32_t den) {
  num &= 0xFFFF;
  den &= 0xFFFF;
  if (num == den) return t;
  if (den == 0) return kNone;  // never a divisor; a fit never makes one
  if (t <= 0xFFFF) return t * num / den;
  // The product can need 48 bits, so it is divided in two steps of 16 bits. For t 90000 at 1/90,
  // high is 1 and low 24464; q1 is 0 and q0 is (65536 + 24464) / 90 = 1000. A quotient over 32
  // bits gives kNone.
  uint32_t high = (t >> 16) * num + (((t & 0xFFFF) * num) >> 16);
  uint32_t low = ((t & 0xFFFF) * num) & 0xFFFF;
  uint32_t q1 = high / den;
  uint32_t q0 = (((high % den) << 16) | low) / den;
  if (q1 > 0xFFFF) return kNone;
  return q1 * 65536u + q0;
}

int vidplay_clock_add_observation(VidPlayClock* c, uint32_t x, uint32_t y) {
  if (!c) return 1;
  // Once the ring is full, an observation must advance x by more than 332. Only the low 16 bits of
  // the step count, taken as signed, so a step of 40000 reads as negative and is ignored too.
  if (c->count >= VP_CLOCK_OBS && c->last_x != kNone) {
    int16_t step = static_cast<int16_t>(static_cast<uint16_t>(x - c->last_x));
    if (step <= 332) return 1;
  }
  c->xs[c->index] = x;
  c->ys[c->index] = y;
  c->last_x = x;
  if (c->count < VP_CLOCK_OBS) ++c->count;
  c->index = static_cast<uint8_t>((c->index + 1) % VP_CLOCK_OBS);
  ++c->fresh;
  // A fit is tried on the fourth accepted observation since the last fit, over everything in the
  // ring.
  if (c->fresh <= 3) return 1;

  const uint32_t n = c->count;
  uint32_t min_x = c->xs[0], max_x = c->xs[0], min_y = c->ys[0], max_y = c->ys[0];
  for (uint32_t i = 1; i < n; ++i) {
    if (c->xs[i] < min_x) min_x = c->xs[i];
    if (c->xs[i] > max_x) max_x = c->xs[i];
    if (c->ys[i] < min_y) min_y = c->ys[i];
    if (c->ys[i] > max_y) max_y = c->ys[i];
  }
  // Bounds the sums below so that n * range * range fits 32 bits, which ii and jj rely on. With n
  // at 4, an x range of 16383 passes (3 + 28 bits) and 16384 restarts. A wrap inside the ring
  // shows up as a huge range and restarts as well.
  int bn = bits(n);
  int brx = bits(max_x - min_x);
  int bry = bits(max_y - min_y);
  if (brx < 1) brx = 1;
  if (bry < 1) bry = 1;
  if (bn + 2 * brx > 32 || bn + brx + bry > 32) return restart(c, x, y);

  uint32_t sx = 0, sy = 0;
  uint64_t sxx = 0, sxy = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t dx = c->xs[i] - min_x;
    uint32_t dy = c->ys[i] - min_y;
    sx += dx;
    sy += dy;
    sxx += uint64_t(dx) * dx;
    sxy += uint64_t(dx) * dy;
  }
  // Least squares on offsets from the minimum. For x 1000, 2000, 3000, 4000 and y 500, 1000, 1500,
  // 2000: sx 6000, sy 3000, mx 1500, v 14000000 - 9000000 and u 7000000 - 4500000, a slope of 1/2.
  uint32_t mx = sx / n;
  uint32_t ii = mx * sx;
  uint32_t jj = mx * sy;
  uint64_t v, u;
  // Equal x values or a flat y leave no usable slope, and differences of opposite sign would mean
  // a negative one, which num and den cannot hold.
  if (sxx == ii || sxy == jj) return restart(c, x, y);
  if (sxx > ii && sxy > jj) {
    v = sxx - ii;
    u = sxy - jj;
  } else if (sxx < ii && sxy < jj) {
    v = ii - sxx;
    u = jj - sxy;
  } else {
    return restart(c, x, y);
  }
  // Halving both terms keeps their ratio while making them fit 16 bits; the example ends at 19531
  // / 39062.
  while (!(u <= 0xFFFF && v <= 0xFFFF)) {
    if (u == 1 || v == 1) break;
    u >>= 1;
    v >>= 1;
  }
  // A slope whose terms do not fit 16 bits would be cut to a wrong one, or
  // to a zero that later divides: restart instead.
  if (u > 0xFFFF || v > 0xFFFF || u == 0 || v == 0) return restart(c, x, y);
  c->num = static_cast<uint16_t>(u);
  c->den = static_cast<uint16_t>(v);
  c->base_x = min_x;
  // The line passes through the mean point, moved back to min_x: 500 + 750 - 3000 / 4 = 500 in the
  // example.
  c->base_y = min_y + sy / n - vidplay_clock_scale_ts(sx, c->num, c->den) / n;
  c->fresh = 0;
  return 0;
}

void vidmgr_add_clock_observation(VidMgr* mgr, uint32_t ts, uint32_t t) {
  (void)mgr;
  mutex_enter(&clock_mutex);
  if (vidplay_clock_add_observation(&ac_clock, ts, t) == 0) {
    ac_base_ts = ac_clock.base_x;
    ac_base_time = ac_clock.base_y;
    ac_num = ac_clock.num;
    ac_den = ac_clock.den;
  }
  mutex_exit(&clock_mutex);
}

// The arguments come as y, then x. For a stream that is not live, y is audio time, not unit time.
void vidplay_add_sync_observation(VidPlay* vp, uint32_t y, uint32_t x) {
  if (!vp) return;
  if (vidplay_clock_add_observation(&vp->sync_clock, x, y) != 0) return;
  mutex_enter(&vp->lock);
  vp->base_ts = vp->sync_clock.base_x;
  vp->base_time = vp->sync_clock.base_y;
  vp->scale_num = vp->sync_clock.num;
  vp->scale_den = vp->sync_clock.den;
  mutex_exit(&vp->lock);
}

uint32_t vidplay_get_current_zmt_time(void) {
  if (auto hook = time_source.load()) return hook();
  UpdateTime();
  uint32_t hz = lbolt_hz;
  uint32_t ticks = lbolt_low();
  // A tick must be a whole number of units: 100 Hz gives 10 per tick. Any other rate is reported
  // and the raw ticks are returned.
  if (!(hz > 0 && 1000 % hz == 0)) {
    assert_fail("vidplay.c", 1519, "lbolt_hz > 0 && (1000 % lbolt_hz == 0)", nullptr);
    return ticks;
  }
  return ticks * (1000 / hz);
}

// Tries the stream's fit first, then an anchor made from the current time, then a plain 1:1
// fallback. Each anchor makes this picture due now and later ones relative to it, so the call
// changes state.
uint32_t vidplay_get_zmt_time(VidPlay* vp, uint32_t ts) {
  if (!vp || ts == kNone) return kNone;
  uint32_t now = vidplay_get_current_zmt_time();
  mutex_enter(&vp->lock);
  uint32_t base_ts = vp->base_ts, base_time = vp->base_time;
  uint32_t num = vp->scale_num, den = vp->scale_den;
  bool live = vp->live != 0;
  mutex_exit(&vp->lock);

  uint32_t result = kNone;
  if (base_ts != kNone && base_time != kNone) {
    uint32_t y = map_signed(base_time, ts, base_ts, num, den);
    if (live) {
      result = y;
    } else {
      mutex_enter(&clock_mutex);
      // With no audio fit yet, this picture's audio time is pinned to now, and other streams then
      // map through the same anchor.
      if (ac_base_ts == kNone || ac_base_time == kNone) {
        ac_base_ts = y;
        ac_base_time = now;
        ac_num = 1;
        ac_den = 1;
        result = now;
      } else {
        result = map_signed(ac_base_time, y, ac_base_ts, ac_num, ac_den);
      }
      mutex_exit(&clock_mutex);
    }
  } else {
    uint32_t g = kNone;
    if (live) {
      g = now;
    } else {
      // Runs the audio fit backwards to find the audio time of now: with base 9000 at time 500 and
      // ratio 1/90, now 510 gives 9900.
      zel::VpAudioFit fit = read_audio_fit();
      if (fit.base_ts != kNone && fit.base_time != kNone)
        g = map_signed(fit.base_ts, now, fit.base_time, fit.den, fit.num);
    }
    if (g != kNone) {
      mutex_enter(&vp->lock);
      vp->base_ts = ts;
      vp->base_time = g;
      vp->scale_num = 1;
      vp->scale_den = 1;
      mutex_exit(&vp->lock);
      result = now;
    }
  }
  if (result != kNone) return result;

  mutex_enter(&vp->lock);
  // Without an audio clock, time stamps advance 1:1 from the first picture: 5000 first seen at 200
  // makes 5040 due at 240. base_time stays kNone, so a later audio fit can take over.
  if (vp->fallback_time != kNone) {
    result = vp->fallback_time + ts - vp->base_ts;
  } else {
    vp->base_ts = ts;
    vp->fallback_time = now;
    vp->base_time = kNone;
    vp->scale_num = 1;
    vp->scale_den = 1;
    result = now;
  }
  mutex_exit(&vp->lock);
  return result;
}

// The inverse of vidplay_get_zmt_time, but it never sets an anchor; kNone means the stream has
// none.
uint32_t vidplay_get_media_time(VidPlay* vp, uint32_t t) {
  if (!vp || t == kNone) return kNone;
  zel::VpAudioFit fit = read_audio_fit();
  mutex_enter(&vp->lock);
  uint32_t base_ts = vp->base_ts, base_time = vp->base_time, fallback = vp->fallback_time;
  uint32_t num = vp->scale_num, den = vp->scale_den;
  bool live = vp->live != 0;
  mutex_exit(&vp->lock);
  if (base_ts == kNone) return kNone;
  uint32_t g = kNone;
  if (live)
    g = t;
  else if (fit.base_time != kNone)
    g = map_signed(fit.base_ts, t, fit.base_time, fit.den, fit.num);
  if (g != kNone && base_time != kNone) return map_signed(base_ts, g, base_time, den, num);
  if (fallback != kNone) return base_ts + t - fallback;
  return g;
}

int vidplay_get_ts_offset(VidPlay* vp, uint32_t ts) { return zel::vidplay_ts_decision(vp, ts, nullptr); }

}  // extern "C"

int zel::vidplay_ts_decision(VidPlay* vp, uint32_t ts, uint32_t* due_at) {
  uint32_t now = vidplay_get_current_zmt_time();
  if (due_at) *due_at = now;
  if (!vp) return 1;
  if (ts == VP_TS_DROP) return 0;
  uint32_t due = vidplay_get_zmt_time(vp, ts);
  if (due == kNone) return 1;
  now = vidplay_get_current_zmt_time();
  if (due_at) *due_at = now;
  int32_t d = static_cast<int32_t>(due - now);
  if (d > 20) {
    // A due time 30 seconds or more ahead is taken as a broken time line: the anchors go and the
    // next picture sets new ones.
    if (d >= 30000) {
      mutex_enter(&vp->lock);
      vp_purge_timestamps(vp);
      mutex_exit(&vp->lock);
      return 1;
    }
    if (due_at) *due_at = due;
    return d;  // ticks at 1,000 per second
  }
  int64_t late = -int64_t(d);
  int slack = vp->slack_ms.load(std::memory_order_relaxed);
  if (late <= slack) return 1;

  uint32_t m = vidplay_get_media_time(vp, now);
  if (m == kNone || int64_t(m) <= slack) {
    vp->late_mark.store(0, std::memory_order_relaxed);
  } else {
    // The mark is the current media time less the slack, at most 500 past this picture's time
    // stamp.
    uint32_t mark = m - static_cast<uint32_t>(slack);
    if (mark > ts + 500u) mark = ts + 500u;
    vp->late_mark.store(static_cast<int>(mark), std::memory_order_relaxed);
  }

  if (late > vp->wait_i_ms.load(std::memory_order_relaxed)) {
    vp->req_flags.fetch_or(VP_WAIT_I, std::memory_order_release);
    return -1;
  }
  // Bits that stay set are not in clear, so a reader between the two updates never sees them
  // vanish. With limits of 70 and 140, a lateness of 100 sets VP_SKIP_B and clears the other two.
  int set = 0, clear = VP_WAIT_I;
  (late > vp->skip_b_ms.load(std::memory_order_relaxed) ? set : clear) |= VP_SKIP_B;
  (late > vp->deblock_ms.load(std::memory_order_relaxed) ? set : clear) |= VP_SKIP_DEBLOCK;
  vp->req_flags.fetch_and(~clear, std::memory_order_release);
  vp->req_flags.fetch_or(set, std::memory_order_release);
  // Beyond 150 late, every second picture is dropped, starting with a drop when the toggle is
  // clear.
  if (late > 150) {
    int was = vp->req_flags.fetch_xor(VP_DROP_TOGGLE, std::memory_order_acq_rel);
    return (was & VP_DROP_TOGGLE) ? 1 : 0;
  }
  return 1;
}

extern "C" {

void vp_reset_thresholds(VidPlay* vp) {
  if (!vp) return;
  vp->wait_i_ms = 1010;
  vp->skip_b_ms = 150;
  vp->deblock_ms = 300;
  vp->slack_ms = 150;
  vp->req_flags = 0;
  vp->applied_flags = 0;
}

void vp_threshold_reevaluate(VidPlay* vp, int pictures, int i_pictures) {
  if (!vp) return;
  vp->req_flags = 0;
  int skip_b = 70, deblock = 140;
  int64_t per_i = i_pictures <= 0 ? 0 : int64_t(pictures / i_pictures) * 10;
  int wait_i = per_i < 1010 ? 1010 : per_i > INT32_MAX ? INT32_MAX : static_cast<int>(per_i);
  vp->skip_b_ms = skip_b;
  vp->deblock_ms = deblock;
  vp->wait_i_ms = wait_i;
  int slack = skip_b < deblock ? skip_b : deblock;
  vp->slack_ms = slack < wait_i ? slack : wait_i;
}

// Takes no lock; vidplay_ts_decision holds vp->lock around it. The observations in sync_clock
// stay, so a later fit can still publish a base.
void vp_purge_timestamps(VidPlay* vp) {
  if (!vp) return;
  vp->base_ts = kNone;
  vp->base_time = kNone;
  vp->fallback_time = kNone;
  vp->scale_num = 1;
  vp->scale_den = 1;
  vp->late_mark = -1;
}

}  // extern "C"
