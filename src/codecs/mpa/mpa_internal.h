// Inside the MPEG audio decoder: the decoder record, the number formats and
// the stages' entry points.
//
// Number formats: subband samples entering the synthesis are int32 with 27
// fraction bits (1.0 = 2^27) and are kept within +-4.0; the synthesis writes
// PCM with 8 fraction bits below the 16-bit sample (full scale 2^23). All
// products are taken in 64 bits, so no intermediate overflows or shifts a
// negative value left.
#pragma once

#include <cstdint>
#include <cstring>

#include "codecs/mpa/mpa.h"

// The hot kernels are also built for AVX2 (signed 32 x 32 -> 64-bit products
// four at a time), chosen when the program starts. Not in sanitizer builds:
// the chooser runs while the program is being loaded, before a sanitizer's
// runtime is ready for instrumented code.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_MPA_NO_CLONES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEL_MPA_NO_CLONES 1
#endif
#endif
#if (defined(__x86_64__) || defined(__i386__)) && !defined(ZEL_MPA_NO_CLONES) && !defined(__clang__)
#define ZEL_MPA_SIMD __attribute__((target_clones("avx2", "default"), optimize("O3")))
#elif (defined(__x86_64__) || defined(__i386__)) && !defined(ZEL_MPA_NO_CLONES)
#define ZEL_MPA_SIMD __attribute__((target_clones("avx2", "default")))
#else
#define ZEL_MPA_SIMD
#endif

namespace zel::mpa {

// The bit reader's reads, inline for the decoding loops (mpa_get_bits and
// mpa_bits_pos are these). Every buffer a reader is given is followed by at
// least 8 bytes that it may load; it never loads beyond them (zeros come in
// instead), so corrupt data that reads on cannot leave the buffer.
inline uint8_t bits_byte(const MpaBitReader* r, const uint8_t* p) { return p < r->end + 8 ? *p : 0; }

inline void bits_refill(MpaBitReader* r) {
  if (r->valid <= 16) {
    const uint32_t two = (uint32_t{bits_byte(r, r->next)} << 8) | bits_byte(r, r->next + 1);
    r->window |= two << (16 - r->valid);
    r->next += 2;
    r->valid += 16;
  }
}

// Up to 16 bits.
inline uint32_t bits_get(MpaBitReader* r, int n) {
  if (n <= 0) return 0;
  const uint32_t v = r->window >> (32 - n);
  r->window <<= n;
  r->valid -= n;
  bits_refill(r);
  return v;
}

inline int bits_pos(const MpaBitReader* r) { return static_cast<int>(r->next - r->start) * 8 - r->valid; }

// A reader's state in registers for a decoding loop: up to 64 bits
// left-aligned, refilled to 57 or more; the same limit as the reader's (8
// bytes past its end, zeros beyond). mpa_jump_buf brings the reader to pos().
struct LocalBits {
  uint64_t w;
  int n;
  const uint8_t* p;
  const uint8_t* lim;
  const uint8_t* start;

  explicit LocalBits(const MpaBitReader* r)
      : w(uint64_t{r->window} << 32), n(r->valid), p(r->next), lim(r->end + 8), start(r->start) {}

  void fill() {
    if (n > 56) return;
    if (lim - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      w |= __builtin_bswap64(v) >> n;
      const int bytes = (63 - n) >> 3;
      p += bytes;
      n += 8 * bytes;
    } else {
      while (n <= 56) {
        w |= uint64_t{p < lim ? *p : uint8_t{0}} << (56 - n);
        ++p;
        n += 8;
      }
    }
  }
  void skip(int k) {
    w <<= k;
    n -= k;
  }
  // 1..32 bits.
  uint32_t get(int k) {
    const uint32_t v = static_cast<uint32_t>(w >> (64 - k));
    skip(k);
    return v;
  }
  int pos() const { return static_cast<int>(p - start) * 8 - n; }
};


constexpr int kFrac = 27;
constexpr int32_t kSampleLimit = 1 << 29;  // +-4.0

inline int32_t clamp_sample(int64_t v) {
  if (v > kSampleLimit) return kSampleLimit;
  if (v < -kSampleLimit) return -kSampleLimit;
  return static_cast<int32_t>(v);
}

// (v * f) >> s with rounding, in 64 bits.
inline int64_t mul_shift(int64_t v, int64_t f, int s) {
  return (v * f + (int64_t{1} << (s - 1))) >> s;
}

struct Synth {
  int32_t v[2][2 * 1024];  // per channel the V vector ring, written twice
  int32_t pos[2];          // start of the newest 64 values (multiple of 64)
};

constexpr int kFrameCopyBytes = MPA_MAX_HISTORY + MPA_MAX_FRAME_BYTES + 16;
constexpr int kReservoirBytes = 2016;
constexpr int kMainDataBytes = 1952;

}  // namespace zel::mpa

struct MpaDecoder {
  MpaBitReader* reader;
  const void* alloc_table;
  MpaHeader header;
  zel::mpa::Synth synth;
  int32_t overlap[2][576];                   // per channel [18][32]: time slot, subband
  uint8_t reservoir[zel::mpa::kReservoirBytes];
  int32_t spectra[2][2][576];                 // [granule][channel]
  int32_t sb_samples[36][64];                 // Layer I/II: block, channel * 32 + subband
  uint8_t allocation[2][32];
  uint8_t scalefactors[3][2][32];             // Layer I/II: part, channel, subband
  uint8_t l3_scf[2][2][40];                   // Layer III: granule, channel, band entry
  uint8_t degroup3[27][4], degroup5[125][4], degroup9[729][4];
  int32_t crc_skip;
  int32_t quality;
  int32_t reservoir_fill;
  int32_t last_frame;
  uint8_t main_data[zel::mpa::kMainDataBytes + 16];
  int32_t scratch[576];
  int32_t pcm[2][1152];
  uint8_t frame_copy[zel::mpa::kFrameCopyBytes];
};

namespace zel::mpa {

// Synthesis of n time slots of one channel: per slot 32 subband samples
// (those whose bit in `live` is clear, and those from 32 >> quality up, are
// taken as 0 and not read), the slots `stride` values apart; 32 >> quality
// PCM values (8 fraction bits) out per slot.
void synth_slots(MpaDecoder* d, const int32_t* samples, int stride, int n, uint32_t live, int32_t* out, int ch);
void init_synthesis_tables();

// The synthesis kernels, plain or vectorised (for tests): the V vectors (64
// values each) of n <= 8 slots from their samples (`stride` apart; those
// whose bit in `live` is clear taken as 0); the 32 windowed sums of the V
// ring from v.
// level: 0 plain, 1 AVX2, 2 AVX-512; false when this processor lacks it.
struct SynthKernels {
  void (*matrix)(const int32_t* samples, int stride, int n, uint32_t live, int32_t* v);
  void (*window)(const int32_t* v, int32_t* out);
};
bool synth_kernels(SynthKernels* k, int level);

// The long-block transform kernels, plain or vectorised (for tests): eight
// subbands from a multiple of 8, their 144 lines in; the overlap (in and
// out) and the output samples (odd samples of odd subbands negated) in time
// slot by subband layout, 32 values to a slot, from the group's column. The
// alias reduction of a spectrum (values within +-4.0) at the boundaries
// between subbands 1..boundaries and the ones below.
struct HybridKernels {
  void (*imdct_long8)(const int32_t* spec, int32_t* overlap, int32_t* out, int block_type);
  void (*alias)(int32_t* spec, int boundaries);
};
bool hybrid_kernels(HybridKernels* k, bool simd);

int decode_l1(MpaDecoder* d);
int decode_l2(MpaDecoder* d);
int decode_l3(MpaDecoder* d, int history, int header_result);

// CRC over the header lead and n bits of the reader (which does not move);
// 0 when it matches the header's CRC word.
int check_crc(const MpaDecoder* d, const MpaBitReader* r, int n);

// Layer III pieces.
using GranuleInfo = MpaGranuleInfo;

// Huffman decode of one granule's big values and count1 quadruples into
// spec (576 values, zeroed before): the quantised values with their signs.
// Returns the index one past the last line that may be nonzero, or -1 when
// the big values run past the granule's end. `end_pos` is the reader position
// where the granule's Huffman data ends.
int decode_huffman(const GranuleInfo& gi, MpaBitReader* r, int32_t* spec, int end_pos);
void init_huffman_tables();
void init_hybrid_tables();
void init_layer3_tables();

// Hybrid filter bank and synthesis of one granule of one channel.
// `nonzero`: the lines from there on are 0.
void hybrid_synthesis(MpaDecoder* d, int32_t* spec, int32_t* pcm, int block_type,
                      int long_subbands, int ch, int nonzero);
void reorder_short(MpaDecoder* d, const GranuleInfo& gi, int32_t* spec);
void init_all_tables();

// Whether a granule info's band layout fits the decoder's records.
inline bool granule_fits(const GranuleInfo* gi) {
  return gi && gi->widths && gi->entries >= 0 && gi->entries <= 39 && gi->long_entries >= 0 &&
         gi->long_entries <= 22 && gi->short_bands >= 0 && gi->short_bands <= 13 &&
         gi->long_entries + 3 * gi->short_bands <= gi->entries && gi->block_kind >= 0 && gi->block_kind <= 2;
}

}  // namespace zel::mpa
