// The decoder's interface: frame header search and parse, the frame copy, the
// layer dispatch and the conversion to 16-bit PCM.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/mpa/mpa_internal.h"

extern "C" {

// (version * 4 + layer code) * 16 + bitrate index; versions MPEG-2, MPEG-1,
// MPEG 2.5; layer codes reserved, III, II, I.
const int16_t mpa_t_bitrates[192] = {
    // MPEG-2
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1,
    0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1,
    0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, -1,
    // MPEG-1
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1,
    0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, -1,
    0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, -1,
    // MPEG 2.5
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1,
    0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1,
    0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, -1,
};

const uint16_t mpa_t_samp_freq[12] = {22050, 24000, 16000, 0, 44100, 48000,
                                      32000, 0,     11025, 12000, 8000,  0};
const uint16_t mpa_t_samples_per_frame[12] = {0, 576, 1152, 384, 0, 1152,
                                              1152, 384, 0, 576, 1152, 384};
const uint8_t mpa_t_bits_per_slot_m1[4] = {0, 7, 7, 31};
const uint16_t mpa_t_max_free_bits[4] = {0, 11520, 13824, 5376};

}  // extern "C"

namespace {

using namespace zel::mpa;

// Version code from the two ID bits: 00 -> 2 (MPEG 2.5), 10 -> 0, 11 -> 1.
int version_of(uint8_t b1) {
  switch ((b1 >> 3) & 3) {
    case 0: return 2;
    case 2: return 0;
    case 3: return 1;
    default: return -1;
  }
}

bool is_candidate(const uint8_t* p) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  if (((p[1] >> 3) & 3) == 1 || ((p[1] >> 1) & 3) == 0) return false;
  if ((p[2] >> 4) == 15 || ((p[2] >> 2) & 3) == 3) return false;
  return (p[3] & 3) != 2;
}

// Frame length in bits of a header with a nonzero bitrate index.
uint32_t frame_bits_of(const uint8_t* p) {
  const int version = version_of(p[1]);
  const int layer = (p[1] >> 1) & 3;
  const uint32_t rate = static_cast<uint32_t>(mpa_t_bitrates[(version * 4 + layer) * 16 + (p[2] >> 4)]);
  const uint32_t samples = mpa_t_samples_per_frame[version * 4 + layer];
  const uint32_t freq = mpa_t_samp_freq[version * 4 + ((p[2] >> 2) & 3)];
  const uint32_t m = mpa_t_bits_per_slot_m1[layer];
  uint32_t bits = (rate * 1000u * samples / freq) & ~m;
  if (p[2] & 2) bits += m + 1;
  return bits;
}

bool matches_record(const MpaHeader* h, const uint8_t* p) {
  return h->layer_code != 0 && h->version == version_of(p[1]) &&
         h->layer_code == ((p[1] >> 1) & 3) && h->sampling_index == ((p[2] >> 2) & 3);
}

// Whether the four bytes at q can be the header after the free-format header
// at p: the same version, layer, bitrate index (0) and sampling index, and a
// valid emphasis; protection, padding and private bits may differ.
bool follows_free(const uint8_t* p, const uint8_t* q) {
  return q[0] == 0xFF && (q[1] | 1) == (p[1] | 1) && (q[2] & 0xFC) == (p[2] & 0xFC) && (q[3] & 3) != 2;
}

// Length in bytes of the free-format frame whose header is at a, found by
// the header that follows it; 0 when none is found, with *ran_out set when
// the data ends before one could be.
//
// A free-format stream keeps one frame length (one slot more in padded
// frames), and its main data can hold the four bytes of a header anywhere
// (about once in 2^21 positions: encoded at 400 kbit/s, about one stream
// of a second in a hundred). So a distance is trusted only when the stream
// agrees with it:
// - for a header at a = 0 after a free-format frame of the same stream (the
//   record), the next header is looked for at that frame's unpadded length
//   and one slot beyond, the padding bit's choice first; when the data ends
//   before both, this is the stream's last frame;
// - otherwise the nearest header is taken when another follows it one frame
//   length later (give or take a slot), or when the data ends before that
//   one could be seen; a header without that confirmation is taken only
//   when no confirmed one is found, as a frame before a change of length.
int free_format_bytes(const MpaHeader* h, const uint8_t* data, int length, int a, bool* ran_out) {
  const uint8_t* p = data + a;
  const int layer = (p[1] >> 1) & 3;
  const int slot = (mpa_t_bits_per_slot_m1[layer] + 1) / 8;
  const int max_j = mpa_t_max_free_bits[layer] / 8;
  const auto in_data = [&](int64_t j) { return a + j + 3 < length; };
  *ran_out = false;
  if (a == 0 && matches_record(h, p) && h->bitrate_index == 0) {
    const int unpadded = h->frame_bits / 8 - (h->padding ? slot : 0);
    if (unpadded >= 48 && unpadded + slot <= max_j) {
      const bool padded = (p[2] & 2) != 0;
      for (const int j : {padded ? unpadded + slot : unpadded, padded ? unpadded : unpadded + slot}) {
        if (in_data(j) && follows_free(p, p + j)) return j;
      }
      if (!in_data(unpadded + slot)) {
        *ran_out = true;
        return 0;
      }
    }
  }
  int unconfirmed = 0;
  for (int j = 48; j <= max_j; ++j) {
    if (!in_data(j)) {
      *ran_out = unconfirmed == 0;
      break;
    }
    if (!follows_free(p, p + j)) continue;
    if (!in_data(2 * int64_t{j} + slot)) return j;
    for (const int k : {j, j - slot, j + slot}) {
      if (follows_free(p, p + j + k)) return j;
    }
    if (!unconfirmed) unconfirmed = j;
  }
  return unconfirmed;
}

void parse(MpaHeader* h, const uint8_t* data, int length, int a, uint32_t frame_bits) {
  const uint8_t* p = data + a;
  auto at = [&](int i) -> uint32_t { return a + i < length ? data[a + i] : 0; };
  h->version = version_of(p[1]);
  h->layer_code = (p[1] >> 1) & 3;
  h->protection = p[1] & 1;
  h->bitrate_index = p[2] >> 4;
  h->sampling_index = (p[2] >> 2) & 3;
  h->padding = (p[2] >> 1) & 1;
  h->private_bit = p[2] & 1;
  h->mode = p[3] >> 6;
  h->mode_ext = (p[3] >> 4) & 3;
  h->mark1 = (p[3] >> 3) & 1;
  h->mark2 = (p[3] >> 2) & 1;
  h->emphasis = p[3] & 3;
  h->offset = a;
  h->frame_bits = static_cast<int32_t>(frame_bits);
  h->bitrate = mpa_t_bitrates[(h->version * 4 + h->layer_code) * 16 + h->bitrate_index];
  h->sampling_rate = mpa_t_samp_freq[h->version * 4 + h->sampling_index];
  h->channels = h->mode == 3 ? 1 : 2;
  h->samples = mpa_t_samples_per_frame[h->version * 4 + h->layer_code];
  int body = 4;
  if (h->protection == 0) {
    h->crc_word = static_cast<int32_t>((at(4) << 8) | at(5));
    h->crc_lead = (p[2] << 8) | p[3];
    h->header_bits = 48;
    body = 6;
  } else {
    h->crc_word = 0;
    h->crc_lead = 0;
    h->header_bits = 32;
  }
  if (h->layer_code == 1) {
    h->main_data_begin = h->version == 1 ? static_cast<int32_t>((at(body) << 1) | (at(body + 1) >> 7))
                                         : static_cast<int32_t>(at(body));
  } else {
    h->main_data_begin = 0;
  }
  h->next_main_data_begin = -1;
}

void fill_info(MpaFrameInfo* info, const MpaHeader& h) {
  info->version = h.version == 1 ? 1 : h.version == 0 ? 2 : 3;
  info->layer = 4 - h.layer_code;
  info->mode = h.mode;
  info->header_offset = h.offset;
  info->frame_bytes = h.frame_bits / 8;
  info->bitrate = h.bitrate;
  info->sampling_rate = h.sampling_rate;
  info->channels = h.channels;
  info->samples = h.samples;
  info->main_data_begin = h.main_data_begin;
}

inline int16_t pcm16(int32_t v) {
  const int64_t s = (int64_t{v} + 128) >> 8;
  return static_cast<int16_t>(s > 32767 ? 32767 : s < -32768 ? -32768 : s);
}

// The synthesis output (8 fraction bits) rounded and saturated to 16 bits,
// interleaved when there is a second channel.
void to_pcm16(int16_t* out, const int32_t* a, const int32_t* b, int n) {
  int i = 0;
#if defined(__SSE2__)
  // Lanes wrap where the plain code widens: only outputs of corrupt data can
  // come that close to the 32-bit limits.
  const __m128i rnd = _mm_set1_epi32(128);
  auto rounded = [&](const int32_t* p) {
    return _mm_srai_epi32(_mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), rnd), 8);
  };
  for (; i + 8 <= n; i += 8) {
    const __m128i x = _mm_packs_epi32(rounded(a + i), rounded(a + i + 4));
    if (!b) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
      continue;
    }
    const __m128i y = _mm_packs_epi32(rounded(b + i), rounded(b + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi16(x, y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 8), _mm_unpackhi_epi16(x, y));
  }
#endif
  for (; i < n; ++i) {
    if (b) {
      out[2 * i] = pcm16(a[i]);
      out[2 * i + 1] = pcm16(b[i]);
    } else {
      out[i] = pcm16(a[i]);
    }
  }
}

std::once_flag tables_once;

void build_degroup(uint8_t (*t)[4], int n) {
  for (int c = 0; c < n * n * n; ++c) {
    t[c][0] = static_cast<uint8_t>(c % n);
    t[c][1] = static_cast<uint8_t>((c / n) % n);
    t[c][2] = static_cast<uint8_t>(c / (n * n));
    t[c][3] = 0;
  }
}

}  // namespace

namespace zel::mpa {

void init_all_tables() {
  std::call_once(tables_once, [] {
    init_synthesis_tables();
    init_huffman_tables();
    init_hybrid_tables();
    init_layer3_tables();
  });
}

}  // namespace zel::mpa

namespace {

int decode_frame(int16_t* out, MpaDecoder* d, const uint8_t* data, int length, int history) {
  if (!d) return MPA_ERR_NULL;
  if (!out || !data) return MPA_ERR_NULL;
  if (d->quality > 2) d->quality = 0;
  if (history < 0) history = 0;
  MpaHeader* h = &d->header;
  const int hr = mpa_get_header(h, data, length);
  if (hr < 0) return hr;
  h->samples >>= d->quality;
  if (length - h->offset <= 12) return MPA_ERR_SHORT;

  const int header_bytes = h->header_bits / 8;
  const int body_start = h->offset + header_bytes;
  const int frame_bytes = h->frame_bits / 8;
  const int body_bytes = frame_bytes > header_bytes ? frame_bytes - header_bytes : 0;
  const bool l3 = h->layer_code == 1;
  const int before = l3 ? std::min(history + h->offset, static_cast<int>(MPA_MAX_HISTORY)) : 0;
  const int room = kFrameCopyBytes - before - 16;
  int want = l3 ? body_bytes + 8 : body_bytes;
  if (want > room) want = room;
  int copied = std::min(want, length - body_start);
  if (copied < 0) copied = 0;
  uint8_t* body = d->frame_copy + before;
  std::memcpy(d->frame_copy, data + body_start - before, static_cast<size_t>(before + copied));
  int reader_len = copied;
  if (d->last_frame) {
    int padded = std::min(body_bytes + 8, room);
    if (padded < copied) padded = copied;
    std::memset(body + copied, 0, static_cast<size_t>(padded - copied) + 8);
    reader_len = padded;
  } else {
    std::memset(body + copied, 0, 8);
  }

  MpaBitReader reader;
  mpa_bits_init(&reader, body, reader_len);
  d->reader = &reader;
  int r;
  switch (h->layer_code) {
    case 2: r = decode_l2(d); break;
    case 3: r = decode_l1(d); break;
    case 1: r = decode_l3(d, history + h->offset, hr); break;
    default: r = MPA_ERR_DATA; break;
  }
  d->reader = nullptr;

  to_pcm16(out, d->pcm[0], h->channels == 2 ? d->pcm[1] : nullptr, h->samples);
  if (r < 0) return r;
  return h->offset + h->frame_bits / 8;
}

}  // namespace

extern "C" {

void mpa_init_degroup_table(uint8_t* table, int n) {
  if (!table || n < 1 || n > 9) return;
  build_degroup(reinterpret_cast<uint8_t(*)[4]>(table), n);
}

int mpa_init(MpaDecoder** out) {
  if (!out) return MPA_ERR_NULL;
  init_all_tables();
  auto* d = static_cast<MpaDecoder*>(std::calloc(1, sizeof(MpaDecoder)));
  *out = d;
  if (!d) return -1;
  build_degroup(d->degroup3, 3);
  build_degroup(d->degroup5, 5);
  build_degroup(d->degroup9, 9);
  return 0;
}

void mpa_free(MpaDecoder* d) { std::free(d); }

int mpa_reset(MpaDecoder* d) {
  if (!d) return 0;
  d->header.layer_code = 0;
  std::memset(&d->synth, 0, sizeof d->synth);
  std::memset(d->overlap, 0, sizeof d->overlap);
  d->reservoir_fill = 0;
  return 1;
}

MpaDecoder* mpa_set_crc(MpaDecoder* d, int on) {
  if (d) d->crc_skip = on == 0;
  return d;
}

int mpa_set_quality(MpaDecoder* d, int quality) {
  if (!d) return MPA_ERR_NULL;
  if (quality < 0 || quality > 3) return d->quality;
  d->quality = quality;
  return quality;
}

void mpa_set_mc_request(void) {}
void mpa_get_mc_info(void) {}

int mpa_get_header(MpaHeader* h, const uint8_t* data, int length) {
  if (!h || !data) return MPA_ERR_NULL;
  if (length < 4) return MPA_ERR_NOSYNC;
  int remembered = -1;
  uint32_t remembered_bits = 0;
  for (int a = 0; a <= length - 4; ++a) {
    const uint8_t* p = data + a;
    if (!is_candidate(p)) continue;
    if ((p[2] >> 4) != 0) {
      const uint32_t bits = frame_bits_of(p);
      const int n = static_cast<int>(bits / 8);
      if (static_cast<int64_t>(a) + n + 1 < length) {
        if (data[a + n] == 0xFF && (data[a + n + 1] | 1) == (p[1] | 1)) {
          parse(h, data, length, a, bits);
          return 0;
        }
        if (a == 0 && matches_record(h, p)) {
          parse(h, data, length, a, bits);
          return 1;
        }
        continue;
      }
      if (a == 0 && matches_record(h, p)) {
        parse(h, data, length, a, bits);
        return 1;
      }
      if (remembered < 0) {
        remembered = a;
        remembered_bits = bits;
      }
      continue;
    }
    // Free format: the next header at the frame's distance tells the length.
    bool ran_out = false;
    const int found = free_format_bytes(h, data, length, a, &ran_out);
    if (found) {
      parse(h, data, length, a, static_cast<uint32_t>(found) * 8);
      return 0;
    }
    if (ran_out && remembered < 0) {
      remembered = a;
      remembered_bits = static_cast<uint32_t>(std::min(length - a, static_cast<int>(MPA_MAX_FRAME_BYTES))) * 8;
    }
  }
  if (remembered >= 0) {
    parse(h, data, length, remembered, remembered_bits);
    return 1;
  }
  return MPA_ERR_NOSYNC;
}

int mpa_get_next_frame_info(MpaFrameInfo* info, const uint8_t* data, int length) {
  if (!info) return MPA_ERR_NULL;
  MpaHeader h{};
  const int r = mpa_get_header(&h, data, length);
  if (r < 0) return r;
  fill_info(info, h);
  return r;
}

int mpa_get_curr_frame_info(MpaFrameInfo* info, const MpaDecoder* d) {
  if (!info || !d) return MPA_ERR_NULL;
  const MpaHeader& h = d->header;
  if (h.layer_code == 0 || h.version < 0 || h.version > 2) return -1;
  fill_info(info, h);
  return 0;
}

int mpa_decode_frame(int16_t* pcm, MpaDecoder* d, const uint8_t* data, int length, int history) {
  return decode_frame(pcm, d, data, length, history);
}

int mpa_decode_last_frame(int16_t* pcm, MpaDecoder* d, const uint8_t* data, int length,
                          int history) {
  if (!d) return MPA_ERR_NULL;
  d->last_frame = 1;
  const int r = decode_frame(pcm, d, data, length, history);
  d->last_frame = 0;
  return r;
}

}  // extern "C"
