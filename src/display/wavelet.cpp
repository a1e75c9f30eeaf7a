#include "display/wavelet.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/wire.h"
#include "display/handlers.h"
#include "display/pixcache.h"

namespace zel {

// ---------------------------------------------------------------------------
// Packed lane arithmetic. Words are widened to 64 bits so that lane 2 has a
// guard bit (bit 32) like the other two; every result is masked back to the
// lanes. All lane arithmetic is modulo 1,024 on sign-extended lane values.
namespace dwt_lanes {
namespace {

constexpr uint64_t L = kLanes;                                         // lane bits
constexpr uint64_t G = (1ull << 10) | (1ull << 21) | (1ull << 32);     // guard bits
constexpr uint64_t SGN = (1ull << 9) | (1ull << 20) | (1ull << 31);    // lane sign bits
constexpr uint64_t M9 = 0x1FFull | 0x1FFull << 11 | 0x1FFull << 22;
constexpr uint64_t M8 = 0xFFull | 0xFFull << 11 | 0xFFull << 22;
constexpr uint64_t each(uint64_t k) { return k | k << 11 | k << 22; }

inline uint64_t sub(uint64_t x, uint64_t y) { return ((x | G) - y) & L; }
inline uint64_t add(uint64_t x, uint64_t y) { return (x + y) & L; }
// floor(x / 4) per lane.
inline uint64_t div4(uint64_t x) { return sub(((x ^ SGN) >> 2) & M8, each(128)); }
// floor((a + b) / 4) per lane, the sum taken exactly.
inline uint64_t div4sum(uint64_t a, uint64_t b) { return sub((((a ^ SGN) + (b ^ SGN)) >> 2) & M9, each(256)); }
// floor((a + b) / 2) per lane.
inline uint64_t div2sum(uint64_t a, uint64_t b) { return ((((a ^ SGN) + (b ^ SGN)) >> 1) & L) ^ SGN; }

}  // namespace

uint32_t pack(int luma, int blue_diff, int red_diff) {
  return uint32_t(luma & 0x3FF) << 22 | uint32_t(blue_diff & 0x3FF) << 11 | uint32_t(red_diff & 0x3FF);
}

int lane(uint32_t word, int index) {
  const int v = int(word >> (11 * index)) & 0x3FF;
  return v >= 512 ? v - 1024 : v;
}

void inverse_line(uint32_t* x, size_t n, size_t stride) {
  if (n < 2) return;
  // Even samples: x0 -= floor(x1 / 4); x2n -= floor((x2n-1 + x2n+1) / 4).
  x[0] = uint32_t(sub(x[0], div4(x[stride])));
  for (size_t i = 2; i + 1 < n; i += 2)
    x[i * stride] = uint32_t(sub(x[i * stride], div4sum(x[(i - 1) * stride], x[(i + 1) * stride])));
  // Odd samples: x2n+1 += floor((x2n + x2n+2) / 2), or += x2n at the end.
  for (size_t i = 1; i < n; i += 2) {
    const uint64_t prev = x[(i - 1) * stride];
    x[i * stride] = uint32_t(i + 1 < n ? add(x[i * stride], div2sum(prev, x[(i + 1) * stride]))
                                       : add(x[i * stride], prev));
  }
}

}  // namespace dwt_lanes

namespace {

constexpr int kMaxShift = 11;    // shifts beyond leave nothing of a 10-bit lane
constexpr int kMaxCodeLen = 24;  // longest prefix code accepted
constexpr int kMaxSymbols = 65536;
constexpr int64_t kRestOfRow = int64_t(1) << 40;
constexpr int64_t kMaxRun = int64_t(1) << 20;  // more escapes than any row can use

// One canonical prefix-code table.
struct CodeTable {
  bool empty = true;
  int maxLen = 0;
  int minLen = 0;
  int64_t first[kMaxCodeLen + 1];  // first code of each length
  int32_t count[kMaxCodeLen + 1];  // codes of each length
  int32_t index[kMaxCodeLen + 1];  // position of the first code of each length in `symbols`
  int16_t symbols[kMaxSymbols];    // symbols sorted by code
};

// Decoder state: process-wide, used only by the render thread under the
// global net lock. The shift tables keep their values from the last picture.
uint8_t g_shift[2][64];  // [0] luma, [1] colour differences
CodeTable g_tables[9];   // component 0 low-pass, detail, run; then 1; then 2
uint8_t g_listed[kMaxSymbols];

// Bit reader, most significant bit first, with a window shared by every read.
class BitReader {
 public:
  void reset(WireReader* in) { in_ = in; win_ = 0; nbits_ = 0; }
  // Tops the window up to k bits; false at the end of the data.
  bool need(int k) {
    while (nbits_ < k) {
      if (in_->empty()) return false;
      win_ = (win_ << 8) | in_->u8();
      nbits_ += 8;
    }
    return true;
  }
  uint32_t peek(int k) const { return k ? uint32_t(win_ >> (nbits_ - k)) & ((1u << k) - 1) : 0; }
  void consume(int k) {
    nbits_ -= k;
    win_ &= nbits_ ? (~0ull >> (64 - nbits_)) : 0;
  }
  bool bits(int k, uint32_t& v) {
    if (!need(k)) return false;
    v = peek(k);
    consume(k);
    return true;
  }

 private:
  WireReader* in_ = nullptr;
  uint64_t win_ = 0;
  int nbits_ = 0;
};

int ceil_log2(int64_t n) {
  int b = 0;
  while ((int64_t(1) << b) < n) ++b;
  return b;
}

// Reads one code table; false when it is refused.
bool read_table(WireReader& in, CodeTable& t) {
  const size_t start_left = in.remaining();
  const int size = int16_t(in.be16());
  if (!in.ok()) return false;
  t.empty = size == 0;
  if (t.empty) return true;
  if (size > 0 && size_t(size) > start_left) return false;
  const int smallest = int16_t(in.be16());
  const int largest = int16_t(in.be16());
  const unsigned mask = in.be16();
  const int M = in.be16();
  if (!in.ok() || M < 1 || M > kMaxCodeLen) return false;
  const int64_t nsym = int64_t(largest) - smallest + 1;
  if (nsym < 1) return false;

  int32_t listed[kMaxCodeLen + 1] = {};
  int firstPresent = M + 1;
  for (int L = 1; L <= M && L <= 16; ++L) {
    if (!(mask >> (L - 1) & 1)) continue;
    const int c = int8_t(in.u8());
    if (!in.ok() || c < 0) return false;
    listed[L] = c;
    firstPresent = std::min(firstPresent, L);
  }
  // Canonical first codes of the listed lengths.
  int64_t first = 0;
  for (int L = 1; L <= M; ++L) {
    first = 2 * (first + listed[L - 1]);
    if ((int64_t(1) << L) - first <= 0) return false;
  }
  const int64_t firstM = first;

  // The listed symbols, in order of length and then as listed.
  std::memset(g_listed, 0, size_t(nsym));
  BitReader br;
  br.reset(&in);
  const int b = ceil_log2(nsym);
  int32_t pos = 0;
  int32_t at[kMaxCodeLen + 1];
  int64_t nlisted = 0;
  for (int L = 0; L <= M; ++L) nlisted += listed[L];
  if (nlisted > nsym) return false;
  int16_t listedSyms[kMaxCodeLen * 128];
  for (int L = 1; L <= M; ++L) {
    at[L] = pos;
    for (int k = 0; k < listed[L]; ++k) {
      uint32_t v;
      if (!br.bits(b, v) || v >= nsym || g_listed[v]) return false;
      g_listed[v] = 1;
      listedSyms[pos++] = int16_t(smallest + int(v));
    }
  }
  // The rest of the padded bit stream is already consumed: the reader only
  // ever takes whole bytes.

  // Unlisted symbols: the first g at length M - 1, the rest at length M.
  const int64_t unlisted = nsym - nlisted;
  const int64_t g = std::clamp<int64_t>((int64_t(1) << M) - firstM - unlisted, 0, unlisted);
  int32_t cnt[kMaxCodeLen + 1];
  std::copy(listed, listed + kMaxCodeLen + 1, cnt);
  cnt[M - 1] += int32_t(g);
  cnt[M] += int32_t(unlisted - g);

  // Codes and the sorted symbol list.
  int64_t f = 0;
  int32_t idx = 0;
  int64_t next = 0;  // next unlisted symbol to hand out
  auto take_unlisted = [&](int64_t k) {
    for (; k > 0; --k) {
      while (g_listed[next]) ++next;
      t.symbols[idx++] = int16_t(smallest + int(next++));
    }
  };
  for (int L = 0; L <= M; ++L) {
    if (L > 0) f = 2 * (f + cnt[L - 1]);
    if (f + cnt[L] > (int64_t(1) << L)) return false;  // codes overlap
    t.first[L] = f;
    t.count[L] = cnt[L];
    t.index[L] = idx;
    for (int k = 0; L >= 1 && k < listed[L]; ++k) t.symbols[idx++] = listedSyms[at[L] + k];
    if (L == M - 1) take_unlisted(g);
    if (L == M) take_unlisted(unlisted - g);
  }
  t.maxLen = M;
  t.minLen = std::max(0, std::min(firstPresent, M - 1));
  return true;
}

struct Picture {
  uint32_t w = 0, h = 0;
  uint32_t S2 = 0;  // 2S, the low-pass spacing
  bool plain = false, bytewise = false;
  int E = 16;
  uint32_t* out = nullptr;
  WireReader in;
  BitReader bits;

  int shift(int comp, uint32_t row, uint32_t col) const {
    return g_shift[comp == 0 ? 0 : 1][(row & 7) * 8 + (col & 7)];
  }
  bool lowpass_col(uint32_t col) const { return (col & (S2 - 1)) == 0; }

  // A signed value of width n: a 2-bit selector b, then n - 2b bits.
  bool signed_value(int n, int32_t& v) {
    uint32_t sel, raw;
    if (!bits.bits(2, sel)) return false;
    const int m = n - 2 * int(sel);
    if (m < 1 || !bits.bits(m, raw)) return false;
    v = int32_t(raw << (32 - m)) >> (32 - m);
    return true;
  }

  bool symbol(const CodeTable& t, int32_t& v) {
    if (t.empty || !bits.need(t.maxLen)) return false;
    for (int L = t.minLen; L <= t.maxLen; ++L) {
      const int64_t c = int64_t(bits.peek(L)) - t.first[L];
      if (c >= 0 && c < t.count[L]) {
        v = t.symbols[t.index[L] + c];
        bits.consume(L);
        return true;
      }
    }
    return false;
  }

  bool run_symbol(const CodeTable* t, int32_t& s) {
    if (t) return symbol(*t, s);
    if (bytewise) {
      const uint8_t b = in.u8();
      s = b;
      return in.ok();
    }
    uint32_t v;
    if (!bits.bits(4, v)) return false;
    s = int32_t(v);
    return true;
  }

  // A run of zero detail positions; kRestOfRow for the rest of the row.
  bool run(const CodeTable* t, int64_t& r) {
    int64_t acc = 0;
    for (bool firstSym = true;; firstSym = false) {
      int32_t s;
      if (!run_symbol(t, s)) return false;
      if (s == E - 1 && (firstSym || bytewise)) {
        r = kRestOfRow;
        return true;
      }
      if (s == E - 2) {
        acc += E - 3;
        if (acc > kMaxRun) return false;
        continue;
      }
      r = acc + s;
      return true;
    }
  }

  bool detail_coef(const CodeTable* t, int k, int32_t& v) {
    if (t) return symbol(*t, v);
    if (bytewise) {
      v = int8_t(in.u8());
      return in.ok();
    }
    return signed_value(10 - k, v);
  }

  static uint32_t dequant(int32_t v, int k) {
    const int64_t r = k < 2 ? 0 : (int64_t(1) << (k - 2));
    const int64_t mag = (v < 0 ? -int64_t(v) : int64_t(v)) * (int64_t(1) << k) + r;
    return uint32_t(v < 0 ? -mag : mag) & 0x3FF;
  }

  // Step 2 and 3 of a component's row: runs and detail coefficients.
  bool details(uint32_t row, int comp, const CodeTable* runs, const CodeTable* coefs) {
    const bool base = (row & (S2 - 1)) == 0;
    uint32_t* line = out + size_t(row) * w;
    int64_t r;
    if (!run(runs, r)) return false;
    for (uint32_t col = 0; col < w; ++col) {
      if (base && lowpass_col(col)) continue;
      uint32_t laneValue = 0;
      if (r > 0) {
        --r;
      } else {
        int32_t v;
        if (!detail_coef(coefs, shift(comp, row, col), v)) return false;
        laneValue = dequant(v, shift(comp, row, col));
        if (!run(runs, r)) return false;
      }
      line[col] = line[col] << 11 | laneValue;
    }
    return true;
  }

  bool plain_coefficients() {
    for (uint32_t row = 0; row < h; ++row) {
      const bool base = (row & (S2 - 1)) == 0;
      uint32_t* line = out + size_t(row) * w;
      for (int comp = 0; comp < 3; ++comp) {
        if (base) {
          for (uint32_t col = 0; col < w; col += S2) {
            if (bytewise) {
              if (comp != 0) break;
              line[col] = in.be32() & dwt_lanes::kLanes;
              if (!in.ok()) return false;
            } else {
              const int k = shift(comp, row, col);
              int32_t v;
              if (!signed_value(10 - k - (comp == 0 ? 1 : 0), v)) return false;
              const uint32_t laneValue = uint32_t(int64_t(v) * (int64_t(1) << k) + (comp == 0 ? 128 : 0)) & 0x3FF;
              line[col] = line[col] << 11 | laneValue;
            }
          }
        }
        if (!details(row, comp, nullptr, nullptr)) return false;
      }
    }
    return true;
  }

  bool prefix_coefficients() {
    const bool shareRuns = g_tables[5].empty && g_tables[8].empty;
    for (uint32_t row = 0; row < h; ++row) {
      uint32_t* line = out + size_t(row) * w;
      if ((row & (S2 - 1)) == 0) {
        for (int comp = 0; comp < 3; ++comp) {
          for (uint32_t col = 0; col < w; col += S2) {
            int32_t v;
            if (!symbol(g_tables[3 * comp], v)) return false;
            const uint32_t laneValue = uint32_t(int64_t(v) * (int64_t(1) << shift(comp, row, col))) & 0x3FF;
            line[col] = line[col] << 11 | laneValue;
          }
        }
      }
      for (int comp = 0; comp < 3; ++comp) {
        const CodeTable& runs = g_tables[shareRuns ? 2 : 3 * comp + 2];
        if (!details(row, comp, &runs, &g_tables[3 * comp + 1])) return false;
      }
    }
    return true;
  }

  void inverse_wavelet() {
    for (uint32_t c = S2 / 2; c >= 1; c /= 2) {
      for (uint32_t col = 0; col < w; col += c) dwt_lanes::inverse_line(out + col, (h - 1) / c + 1, size_t(c) * w);
      for (uint32_t row = 0; row < h; row += c) dwt_lanes::inverse_line(out + size_t(row) * w, (w - 1) / c + 1, c);
    }
  }

  void inverse_colour() {
    const size_t n = size_t(w) * h;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t word = out[i];
      const int rd = dwt_lanes::lane(word, 0), bd = dwt_lanes::lane(word, 1), y = dwt_lanes::lane(word, 2);
      const int G = y - ((bd + rd + 2) >> 2);
      const int R = std::clamp(rd + G, 0, 255), B = std::clamp(bd + G, 0, 255);
      out[i] = uint32_t(B) << 16 | uint32_t(std::clamp(G, 0, 255)) << 8 | uint32_t(R);
    }
  }
};

bool read_shifts(const uint8_t* hdr, bool perLevel) {
  for (int kind = 0; kind < 2; ++kind) {
    const uint8_t* lv = hdr + 4 + 4 * kind;  // levels 1, 2, 3, low-pass
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c) {
        uint8_t k = hdr[1 + kind];
        if (perLevel) {
          if (r == 0 && c == 0) {
            k = lv[3];
          } else {
            const int lr = r ? (r & -r) : 8, lc = c ? (c & -c) : 8;
            const int m = std::min(lr, lc);
            k = lv[m == 1 ? 0 : m == 2 ? 1 : 2];
          }
        }
        if (k > kMaxShift) return false;
        g_shift[kind][r * 8 + c] = k;
      }
    }
  }
  return true;
}

}  // namespace

size_t dwt_decode_into(const uint8_t* picture, size_t size, uint32_t width, uint32_t height,
                       uint32_t* out, size_t cap) {
  if (!picture || !out || width == 0 || height == 0) return 0;
  const uint64_t n = uint64_t(width) * height;
  if (n > kDwtMaxPixels || n > cap) return 0;
  if (size < 4) return 0;
  const int S = int8_t(picture[0]);
  if (S < 1 || (S & (S - 1)) != 0) return 0;
  const uint8_t flags = picture[3];
  const bool perLevel = flags & 2;
  const size_t hdrLen = perLevel ? 12 : 4;
  if (size < hdrLen) return 0;
  if (!read_shifts(picture, perLevel)) return 0;

  Picture p;
  p.w = width;
  p.h = height;
  p.S2 = uint32_t(2 * S);
  p.plain = flags & 1;
  p.bytewise = p.plain && (flags & 4);
  p.E = p.plain && !p.bytewise ? 16 : 256;
  p.out = out;
  p.in = WireReader(picture + hdrLen, size - hdrLen);
  if (!p.plain) {
    for (auto& t : g_tables)
      if (!read_table(p.in, t)) return 0;
  }
  p.bits.reset(&p.in);
  std::fill(out, out + n, 0u);
  if (!(p.plain ? p.plain_coefficients() : p.prefix_coefficients())) return 0;
  p.inverse_wavelet();
  p.inverse_colour();
  return size_t(n);
}

}  // namespace zel

extern "C" int dwt_decode(const unsigned char* picture, int size, int width, int height, unsigned int* out) {
  if (size < 0 || width <= 0 || height <= 0) return 0;
  return int(zel::dwt_decode_into(picture, size_t(size), uint32_t(width), uint32_t(height), out,
                                  zel::kDwtMaxPixels));
}

extern "C" int kivRenderDWT(KivRender* render, KivDisplay* display, uint8_t* cmd, int bytesLeft) {
  using namespace zel;
  if (bytesLeft < 16) return restore_word0(cmd, 16);
  kivRenderBcpToHost(cmd);
  const int x = bcp_x(cmd), y = bcp_y(cmd), w = bcp_width(cmd), h = bcp_height(cmd);
  const int size = load_be16(cmd + 12);
  const int len = (14 + size + 3) & ~3;
  kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "DWT: width:%d height:%d lSize:%d pHas:%d lRet:%d", w, h, size, bytesLeft, len);
  if (bytesLeft < len) return restore_header(cmd, len);
  FrameRef f(display);
  if (!f) return len;
  const size_t area = size_t(w) * size_t(h);
  if (area > kDwtMaxPixels) return restore_header(cmd, -10);
  auto* work = reinterpret_cast<uint32_t*>(kivRenderGetLcBuffer(render));
  if (!work) return restore_header(cmd, -9);
  const size_t n = area ? dwt_decode_into(cmd + 14, size_t(size), uint32_t(w), uint32_t(h), work, kLcWorkPixels) : 0;
  kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "N_DWT: pHas:%d lSize:%d", bytesLeft, int(n));
  if (n != area) return restore_header(cmd, -9);
  put_decoded(work, f.surface(), x, y, w, h);
  kivRenderUpdateRectangleCommand(display, cmd);
  return len;
}
