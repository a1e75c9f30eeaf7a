// The AAC decoder kit over libavcodec's AAC decoder. The ADTS header is
// parsed here; libavcodec is set up with the AudioSpecificConfig built from
// it and fed raw data blocks. Output samples are rounded to the 16-bit scale
// as ffmpeg's converter does it, not yet clipped.
//
// Where a frame's blocks follow one another with nothing saying where each
// ends, the rest of the frame goes to libavcodec as one packet: it decodes
// the first block and keeps the bytes it did not take for the next call.
// How many it took shows in the next block's frame, whose packet size is
// what was left: so each call also decodes the block after its own, keeps
// that frame for the next call and gives its own block's size from it.
#include "media/aackit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include "base/log.h"

struct mp4ad_FrameData {
  int object_type = 0;
  int sf_index = -1;
  int channel_config = 0;
  int channels = 0;  // of the last decoded block (or the configuration before one)
  bool ready = false;
};

namespace {

// Halves the rate of output with spectral band replication (twice the
// header's rate) for the LC-rate player. Taking every second sample alone
// would fold the replicated high band (above the core rate's Nyquist
// frequency) down into the audible band, so a low-pass comes first: a
// symmetric FIR (Kaiser-windowed sinc) whose pass band is flat to 0.45 of
// the halved rate and whose stop band starts at its Nyquist frequency,
// about 75 dB down. Only the kept samples are computed. The history of each
// channel carries over from block to block, so block edges do not click;
// the output lags by (kTaps - 1) / 4 = 47 samples of the halved rate.
class RateHalver {
 public:
  static constexpr int kTaps = 189;  // 4k + 1: a whole-sample delay once halved

  // Forgets the history (a new start: the output ramps in from silence).
  void reset() {
    channels_ = 0;
    phase_ = 0;
  }

  // Filters `n` samples of each of `channels` channels (float or 16-bit
  // planes) and writes every second result on the 16-bit scale into out[c];
  // returns the count written. Throws std::bad_alloc.
  template <typename T>
  int run(const T* const* in, int channels, int n, float scale, std::vector<int32_t>* out) {
    if (channels != channels_) {
      for (int c = 0; c < channels; ++c) line_[size_t(c)].assign(kTaps - 1, 0.0f);
      channels_ = channels;
      phase_ = 0;
    }
    const std::array<float, kTaps>& h = taps();
    const int count = (n - phase_ + 1) / 2;
    for (int c = 0; c < channels; ++c) {
      // The history, then this block's samples.
      std::vector<float>& x = line_[size_t(c)];
      x.resize(size_t(kTaps - 1 + n));
      for (int i = 0; i < n; ++i) x[size_t(kTaps - 1 + i)] = float(in[c][i]) * scale;
      std::vector<int32_t>& o = out[c];
      o.resize(size_t(count));
      for (int k = 0; k < count; ++k) {
        // The newest sample the result takes is this block's phase + 2k-th.
        const float* a = x.data() + phase_ + 2 * k;  // oldest
        const float* b = a + kTaps - 1;               // newest
        float acc = h[kTaps / 2] * a[kTaps / 2];
        for (int t = 0; t < kTaps / 2; ++t) acc += h[size_t(t)] * (a[t] + b[-t]);
        o[size_t(k)] = int32_t(lrintf(std::clamp(acc, -2.0f, 2.0f) * 32768.0f));
      }
      std::copy(x.end() - (kTaps - 1), x.end(), x.begin());
      x.resize(kTaps - 1);
    }
    phase_ = (phase_ + n) & 1;
    return count;
  }

 private:
  static const std::array<float, kTaps>& taps() {
    static const std::array<float, kTaps> h = [] {
      // Cut-off halfway through the transition band (0.225 to 0.25 of the
      // input rate); Kaiser beta for about 75 dB of stop band.
      constexpr double fc = 0.2375, beta = 7.3;
      auto i0 = [](double v) {  // modified Bessel function of order 0
        double sum = 1, term = 1;
        for (int k = 1; k < 40; ++k) {
          term *= (v / (2 * k)) * (v / (2 * k));
          sum += term;
        }
        return sum;
      };
      std::array<double, kTaps> d{};
      double total = 0;
      const int m = (kTaps - 1) / 2;
      for (int k = 0; k < kTaps; ++k) {
        const double t = k - m, r = t / m;
        const double sinc = t == 0 ? 2 * fc : std::sin(2 * M_PI * fc * t) / (M_PI * t);
        d[size_t(k)] = sinc * i0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / i0(beta);
        total += d[size_t(k)];
      }
      std::array<float, kTaps> f{};
      for (int k = 0; k < kTaps; ++k) f[size_t(k)] = float(d[size_t(k)] / total);  // unit gain at 0 Hz
      return f;
    }();
    return h;
  }

  int channels_ = 0;  // 0: no history yet
  int phase_ = 0;     // the first sample of the next block that is kept (0 or 1)
  std::vector<float> line_[MP4AD_MAX_CHANNELS];
};

}  // namespace

struct mp4ad_TfDecoder {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  // The block after the last one given out, decoded ahead: its frame (or
  // its error), where it starts and the bytes from there to its packet's end.
  AVFrame* next = nullptr;
  bool has_next = false;
  int next_err = MP4AD_OK;
  const uint8_t* next_at = nullptr;
  uint32_t next_len = 0;
  // libavcodec may still hold bytes of the last packet (a block after next).
  bool leftover = false;
  int rate = 0;
  std::vector<int32_t> out[MP4AD_MAX_CHANNELS];
  // The low-pass before halving the rate of output with band replication.
  RateHalver halver;
  bool halving = false;  // the last block given out was halved

  ~mp4ad_TfDecoder() {
    avcodec_free_context(&ctx);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    av_frame_free(&next);
  }
};

namespace {

// Resets libavcodec's decoder: what it decodes next starts afresh, and so
// does the low-pass before halving.
void restart(mp4ad_TfDecoder* dec) {
  avcodec_flush_buffers(dec->ctx);
  dec->halver.reset();
}

// Forgets the block decoded ahead and any bytes libavcodec still holds.
void drop_ahead(mp4ad_TfDecoder* dec) {
  dec->has_next = false;
  av_frame_unref(dec->next);
  if (dec->leftover) restart(dec);
  dec->leftover = false;
}

// Hands out the decoded frame in dec->frame as per-channel 32-bit samples.
int give_frame(mp4ad_Output* out, mp4ad_FrameData* fd, mp4ad_TfDecoder* dec) {
  AVFrame* f = dec->frame;
  const int channels = f->ch_layout.nb_channels;
  if (channels < 1 || channels > MP4AD_MAX_CHANNELS || f->nb_samples < 1 || f->nb_samples > MP4AD_MAX_SAMPLES ||
      (f->format != AV_SAMPLE_FMT_FLTP && f->format != AV_SAMPLE_FMT_S16P)) {
    av_frame_unref(f);
    return MP4AD_ERR_CHANNELS;
  }
  // Spectral band replication doubles the output rate: the player takes
  // the rate of the header, so the output is low-passed and halved.
  const bool halve = f->sample_rate > dec->rate && f->sample_rate == 2 * dec->rate;
  if (halve != dec->halving) dec->halver.reset();
  dec->halving = halve;
  int n = f->nb_samples;
  try {
    if (halve && f->format == AV_SAMPLE_FMT_FLTP)
      n = dec->halver.run(reinterpret_cast<const float* const*>(f->extended_data), channels, n, 1.0f, dec->out);
    else if (halve)
      n = dec->halver.run(reinterpret_cast<const int16_t* const*>(f->extended_data), channels, n, 1.0f / 32768,
                          dec->out);
    for (int c = 0; c < channels && !halve; ++c) {
      std::vector<int32_t>& o = dec->out[c];
      o.resize(size_t(n));
      for (int i = 0; i < n; ++i) {
        if (f->format == AV_SAMPLE_FMT_FLTP)
          o[size_t(i)] = int32_t(
              lrintf(std::clamp(reinterpret_cast<const float*>(f->extended_data[c])[i], -2.0f, 2.0f) * 32768.0f));
        else
          o[size_t(i)] = reinterpret_cast<const int16_t*>(f->extended_data[c])[i];
      }
    }
  } catch (const std::bad_alloc&) {
    dec->halver.reset();
    av_frame_unref(f);
    return MP4AD_ERR_NO_MEMORY;
  }
  for (int c = 0; c < channels; ++c) out->channel[c] = dec->out[c].data();
  out->samples = uint32_t(n);
  out->channels = uint32_t(channels);
  fd->channels = channels;
  av_frame_unref(f);
  return MP4AD_OK;
}

}  // namespace

extern "C" {

const int32_t mp4a_samplFreqIndex[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                         16000, 12000, 11025, 8000,  7350,  0,     0,     0};

int mp4ad_FrameDataCreate(mp4ad_FrameData** fd) {
  if (!fd) return MP4AD_ERR_ARGUMENT;
  *fd = new (std::nothrow) mp4ad_FrameData;
  return *fd ? MP4AD_OK : MP4AD_ERR_NO_MEMORY;
}

int mp4ad_get_adts_header(int* object_type, int* sf_index, int* channel_config, int* frame_length, int* raw_blocks,
                          int* header_bits, const uint8_t* d, uint32_t len) {
  if (!d || !object_type || !sf_index || !channel_config || !frame_length || !raw_blocks || !header_bits)
    return MP4AD_ERR_ARGUMENT;
  if (len < 7) return MP4AD_ERR_SHORT;
  if (d[0] != 0xFF || (d[1] & 0xF0) != 0xF0) return MP4AD_ERR_SYNC;
  const bool crc = !(d[1] & 0x01);
  const int profile = d[2] >> 6;
  const int index = (d[2] >> 2) & 0x0F;
  const int config = (d[2] & 0x01) << 2 | d[3] >> 6;
  const int length = (d[3] & 0x03) << 11 | d[4] << 3 | d[5] >> 5;
  const int blocks = (d[6] & 0x03) + 1;
  // With an error check: the block positions (all but the first) and the
  // check word follow the header.
  const int bits = 56 + (crc ? 16 * (blocks - 1) + 16 : 0);
  if (index >= 13) return MP4AD_ERR_RATE_INDEX;
  if (length < bits / 8) return MP4AD_ERR_FRAME_LENGTH;
  *object_type = profile + 1;
  *sf_index = index;
  *channel_config = config;
  *frame_length = length;
  *raw_blocks = blocks;
  *header_bits = bits;
  return MP4AD_OK;
}

int mp4ad_get_adts_blocks(const uint8_t* d, uint32_t len, uint32_t start[MP4AD_MAX_BLOCKS],
                          uint32_t end[MP4AD_MAX_BLOCKS]) {
  int object = 0, index = 0, config = 0, length = 0, blocks = 0, bits = 0;
  if (!start || !end || mp4ad_get_adts_header(&object, &index, &config, &length, &blocks, &bits, d, len))
    return 0;
  const uint32_t frame = std::min(len, uint32_t(length));
  const uint32_t header = uint32_t(bits) / 8;
  if (blocks == 1) {
    start[0] = header;
    end[0] = std::max(header, frame);
    return 1;
  }
  const bool crc = !(d[1] & 0x01);
  if (!crc || header > len) return 0;
  // The positions (of blocks 1 on, from the start of block 0) follow the
  // 7 header bytes; every block ends with its 2-byte check word.
  uint32_t at[MP4AD_MAX_BLOCKS + 1];
  at[0] = header;
  for (int i = 1; i < blocks; ++i) at[i] = header + (uint32_t(d[5 + 2 * i]) << 8 | d[6 + 2 * i]);
  at[blocks] = uint32_t(length);
  uint32_t floor = header;  // past the check word of the last block placed
  for (int i = 0; i < blocks; ++i) {
    start[i] = at[i];
    end[i] = at[i + 1] - std::min<uint32_t>(at[i + 1], 2);
    if (start[i] < floor || end[i] <= start[i] || end[i] + 2 > frame) {
      end[i] = start[i] = 0;
      continue;
    }
    floor = end[i] + 2;
  }
  return blocks;
}

int mp4ad_FrameDataInitCommon(mp4ad_FrameData* fd, int, int, void*, const int* object_type, const int* sf_index,
                              const int* channel_config, void*) {
  if (!fd || !object_type || !sf_index) return MP4AD_ERR_ARGUMENT;
  if (*object_type != MP4AD_OBJECT_LC) return MP4AD_ERR_OBJECT_TYPE;
  if (*sf_index < 0 || *sf_index >= 13) return MP4AD_ERR_RATE_INDEX;
  const int config = channel_config ? *channel_config : 0;
  if (config < 0 || config > 7) return MP4AD_ERR_CHANNELS;
  fd->object_type = *object_type;
  fd->sf_index = *sf_index;
  fd->channel_config = config;
  static const int by_config[8] = {0, 1, 2, 3, 4, 5, 6, 8};
  fd->channels = by_config[config];
  fd->ready = true;
  return MP4AD_OK;
}

int mp4ad_DecTfInit(mp4ad_TfDecoder** dec, mp4ad_FrameData* fd) {
  if (!dec || !fd || !fd->ready) return MP4AD_ERR_ARGUMENT;
  *dec = nullptr;
  auto* d = new (std::nothrow) mp4ad_TfDecoder;
  if (!d) return MP4AD_ERR_NO_MEMORY;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  d->ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  d->pkt = av_packet_alloc();
  d->frame = av_frame_alloc();
  d->next = av_frame_alloc();
  if (!d->ctx || !d->pkt || !d->frame || !d->next) {
    delete d;
    return MP4AD_ERR_NO_MEMORY;
  }
  // AudioSpecificConfig: object type (5 bits), frequency index (4),
  // channel configuration (4), then the GASpecificConfig's three zero bits.
  const unsigned asc = unsigned(fd->object_type) << 11 | unsigned(fd->sf_index) << 7 |
                       unsigned(fd->channel_config) << 3;
  d->ctx->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!d->ctx->extradata) {
    delete d;
    return MP4AD_ERR_NO_MEMORY;
  }
  d->ctx->extradata[0] = uint8_t(asc >> 8);
  d->ctx->extradata[1] = uint8_t(asc);
  d->ctx->extradata_size = 2;
  d->rate = mp4a_samplFreqIndex[fd->sf_index];
  if (avcodec_open2(d->ctx, codec, nullptr) < 0) {
    delete d;
    return MP4AD_ERR_OBJECT_TYPE;
  }
  *dec = d;
  return MP4AD_OK;
}

int mp4ad_DecTfFrame(mp4ad_Output* out, const uint8_t** data, uint32_t len, mp4ad_FrameData* fd,
                     mp4ad_TfDecoder* dec) {
  if (!out || !data || !*data || !fd || !dec) return MP4AD_ERR_ARGUMENT;
  *out = mp4ad_Output{};
  const uint8_t* at = *data;
  int e = MP4AD_OK;
  if (dec->has_next && at == dec->next_at && len == dec->next_len) {
    // The block decoded ahead by the last call.
    dec->has_next = false;
    e = dec->next_err;
    if (!e) av_frame_move_ref(dec->frame, dec->next);
  } else {
    // Anything decoded ahead belongs to blocks the caller passed over.
    drop_ahead(dec);
    if (len == 0) return MP4AD_ERR_SHORT;
    av_packet_unref(dec->pkt);
    if (av_new_packet(dec->pkt, int(len)) < 0) return MP4AD_ERR_NO_MEMORY;
    std::copy(at, at + len, dec->pkt->data);
    if (avcodec_send_packet(dec->ctx, dec->pkt) < 0 || avcodec_receive_frame(dec->ctx, dec->frame) < 0)
      e = MP4AD_ERR_DECODE;
  }
  if (e) {
    // Where the broken block ends is not known: the rest is passed over.
    *data = at + len;
    out->bits = len * 8;
    return e;
  }
  // The bytes this block took: what its packet held at its start, less what
  // the next block's packet held at that one's start.
  uint32_t took = len;
  dec->leftover = false;
  bool start_afresh = false;
  const int r = avcodec_receive_frame(dec->ctx, dec->next);
  if (r >= 0) {
    const int64_t rest = dec->next->pkt_size;
    if (rest > 0 && rest < int64_t(len)) {
      took = len - uint32_t(rest);
      dec->has_next = true;
      dec->next_err = MP4AD_OK;
      dec->next_at = at + took;
      dec->next_len = uint32_t(rest);
      dec->leftover = true;
    } else {
      // A size that cannot be: what follows is not taken as blocks, and
      // the decoder starts afresh once this block is given out.
      av_frame_unref(dec->next);
      start_afresh = true;
    }
  } else if (r != AVERROR(EAGAIN)) {
    // The next block does not decode (libavcodec dropped the rest of the
    // packet with it): its error waits for the call that asks for it, which
    // is known to start after all of this one's bytes.
    dec->has_next = true;
    dec->next_err = MP4AD_ERR_DECODE;
    dec->next_at = at + len;
    dec->next_len = 0;
  }
  *data = at + took;
  out->bits = took * 8;
  const int given = give_frame(out, fd, dec);
  if (start_afresh) restart(dec);
  return given;
}

int mp4ad_get_layer_numChannels(const mp4ad_FrameData* fd, int* channels, int) {
  if (!fd || !channels) return MP4AD_ERR_ARGUMENT;
  *channels = fd->channels;
  return MP4AD_OK;
}

const char* mp4ad_err_text(int err) {
  switch (err) {
    case MP4AD_OK: return "no error";
    case MP4AD_ERR_SYNC: return "no ADTS sync word";
    case MP4AD_ERR_SHORT: return "data too short";
    case MP4AD_ERR_FRAME_LENGTH: return "ADTS frame length shorter than its header";
    case MP4AD_ERR_RATE_INDEX: return "reserved sampling frequency index";
    case MP4AD_ERR_OBJECT_TYPE: return "audio object type not supported";
    case MP4AD_ERR_CHANNELS: return "channel layout not supported";
    case MP4AD_ERR_NO_MEMORY: return "out of memory";
    case MP4AD_ERR_DECODE: return "raw data block does not decode";
    case MP4AD_ERR_ARGUMENT: return "bad argument";
    case MP4AD_ERR_BLOCKS: return "raw data block position outside its frame";
    default: return "unknown error";
  }
}

void mp4ad_print_err(int err) {
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "AAC decoder: %s (%d)", mp4ad_err_text(err), err);
}

void mp4ad_DecTfFree(mp4ad_TfDecoder* dec) { delete dec; }
void mp4ad_FrameDataFree(mp4ad_FrameData* fd) { delete fd; }

}  // extern "C"

namespace zel {

int aac_kit_give(mp4ad_Output* out, mp4ad_FrameData* fd, mp4ad_TfDecoder* dec, AVFrame* frame) {
  if (!out || !fd || !dec || !frame) return MP4AD_ERR_ARGUMENT;
  *out = mp4ad_Output{};
  av_frame_unref(dec->frame);
  av_frame_move_ref(dec->frame, frame);
  return give_frame(out, fd, dec);
}

}  // namespace zel
