// The WMA decoder kit over libavformat's ASF reader and libavcodec's WMA
// decoders. The ASF reader reads through a custom I/O context whose read
// function asks WMAFileCBGetData for the next bytes by stream offset; the
// stream is read strictly forwards (forward skips are read through), so the
// caller needs to keep only a small window of it. Decoded frames are turned
// into interleaved 16-bit samples the way ffmpeg's converter does it
// (rounded to nearest, clipped).
#include "media/wmakit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "base/log.h"
#include "media/vidplay.h"

struct WmaKit {
  AVFormatContext* fmt = nullptr;
  AVIOContext* io = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  uint64_t pos = 0;  // stream offset of the next byte the reader takes
  // The ASF header and data object heads as they pass, for the data
  // object's end: the reader never asks for a byte past it, so that the
  // last packet does not wait for bytes that never come.
  uint8_t file_head[24] = {};
  uint8_t data_head[24] = {};
  uint64_t header_size = 0;
  uint64_t data_end = 0;  // 0 while unknown
  uint16_t target = 1;
  int stream_index = -1;
  bool header_read = false;
  bool ready = false;
  bool draining = false;  // the end of the data was met; the decoder gives out what it holds
  int bad_in_row = 0;
  uint64_t next_packet = 0;  // where the data packet after the last one read starts (0: none read yet)
  std::vector<int16_t> pcm;  // the last decoded frame, interleaved
  size_t pcm_frames = 0, pcm_taken = 0;
  int channels = 0;
  uint32_t rate = 0;
  int64_t ts_ms = 0;
  std::string text[5];
  std::vector<std::string> ext_names, ext_values;
  std::vector<const char*> ext_name_ptrs, ext_value_ptrs;

  ~WmaKit() {
    avcodec_free_context(&dec);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    if (fmt) avformat_close_input(&fmt);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};

namespace {

// Refused packets in a row after which the stream is given up.
constexpr int kMaxBadInRow = 64;
constexpr int kIoBuffer = 4096;

const uint8_t kHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kDataGuid[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                               0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// The stream whose bytes the kit reads, for its log lines (-1: none).
int stream_of(const WMAFileState* s) {
  return s && s->window.instance ? int(s->window.instance->sid) : -1;
}

std::string error_text(int e) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(e, text, sizeof text);
  return text;
}

// One line for each packet or frame the kit drops; a line more when so many
// come in a row that the stream is given up (then true).
bool dropped(const WMAFileState* s, const char* what, int e) {
  WmaKit* k = s->kit;
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "WMA kit: stream %d: %s dropped near offset %llu: %s (%d)",
         stream_of(s), what, static_cast<unsigned long long>(k->pos), error_text(e).c_str(), e);
  if (++k->bad_in_row <= kMaxBadInRow) return false;
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "WMA kit: stream %d: %d bad packets in a row; the stream is given up",
         stream_of(s), k->bad_in_row);
  return true;
}

// The ASF reader passes over a data packet it cannot parse without a word:
// the packets it gives out then skip one or more packet positions. Each
// one passed over gets its line.
void passed_over(const WMAFileState* s) {
  WmaKit* k = s->kit;
  const uint32_t size = k->fmt->packet_size;
  const int64_t pos = k->pkt->pos;
  if (size == 0 || pos < 0) return;
  if (k->next_packet == 0 && k->header_size) k->next_packet = k->header_size + 50;  // the data object's first packet
  for (uint64_t at = k->next_packet; at && at + size <= uint64_t(pos); at += size)
    kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING,
           "WMA kit: stream %d: the data packet at offset %llu dropped: the ASF reader refused it", stream_of(s),
           static_cast<unsigned long long>(at));
  if (uint64_t(pos) + size > k->next_packet) k->next_packet = uint64_t(pos) + size;
}

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Notes the object heads among bytes read from `pos` on.
void note(WmaKit* k, uint64_t pos, const uint8_t* data, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t off = pos + i;
    if (off < 24) k->file_head[off] = data[i];
    if (k->header_size && off >= k->header_size && off < k->header_size + 24)
      k->data_head[off - k->header_size] = data[i];
  }
  const uint64_t end = pos + n;
  if (!k->header_size && end >= 24 && std::memcmp(k->file_head, kHeaderGuid, 16) == 0) {
    const uint64_t h = le64(k->file_head + 16);
    if (h >= 30 && h < (uint64_t(1) << 32)) k->header_size = h;
    // The bytes of the data object's head already read in this piece.
    if (k->header_size && pos + n > k->header_size) note(k, pos, data, n);
  }
  if (k->header_size && !k->data_end && end >= k->header_size + 24 &&
      std::memcmp(k->data_head, kDataGuid, 16) == 0) {
    const uint64_t d = le64(k->data_head + 16);
    if (d >= 50 && d < (uint64_t(1) << 48)) k->data_end = k->header_size + d;
  }
}

int read_bytes(void* opaque, uint8_t* buf, int size) {
  auto* s = static_cast<WMAFileState*>(opaque);
  WmaKit* k = s->kit;
  uint32_t want = std::min<uint32_t>(uint32_t(std::max(size, 0)), WMA_MAX_REQUEST);
  if (k->data_end) {
    if (k->pos >= k->data_end) return AVERROR_EOF;
    want = uint32_t(std::min<uint64_t>(want, k->data_end - k->pos));
  }
  if (want == 0) return 0;
  uint8_t* data = nullptr;
  uint32_t n = WMAFileCBGetData(s, k->pos, want, &data);
  if (n == 0 || !data) return AVERROR_EOF;
  n = std::min(n, want);
  std::memcpy(buf, data, n);
  note(k, k->pos, data, n);
  k->pos += n;
  return int(n);
}

int read_header(WMAFileState* s) {
  WmaKit* k = s->kit;
  if (k->header_read) return k->fmt ? WMA_OK : WMA_BAD_HEADER;
  k->header_read = true;
  auto* buf = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  if (!buf) return WMA_NO_MEMORY;
  k->io = avio_alloc_context(buf, kIoBuffer, 0, s, read_bytes, nullptr, nullptr);
  if (!k->io) {
    av_free(buf);
    return WMA_NO_MEMORY;
  }
  k->io->seekable = 0;
  k->fmt = avformat_alloc_context();
  if (!k->fmt) return WMA_NO_MEMORY;
  k->fmt->pb = k->io;
  k->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  const AVInputFormat* asf = av_find_input_format("asf");
  if (!asf || avformat_open_input(&k->fmt, nullptr, asf, nullptr) < 0) {
    // avformat_open_input frees the context on failure.
    k->fmt = nullptr;
    return WMA_BAD_HEADER;
  }
  return WMA_OK;
}

bool is_wma(const AVCodecParameters* p) {
  return p->codec_type == AVMEDIA_TYPE_AUDIO && (p->codec_id == AV_CODEC_ID_WMAV1 || p->codec_id == AV_CODEC_ID_WMAV2);
}

int16_t to_s16(float x) {
  // Limited before the conversion: out of range (or not a number),
  // lrintf's result depends on the width of long.
  const float s = x * 32768.0f;
  if (!(s > -32768.0f)) return -32768;
  if (s >= 32767.0f) return 32767;
  return int16_t(lrintf(s));
}

// Takes the frame libavcodec gave out as interleaved 16-bit samples.
bool take_frame(WmaKit* k) {
  AVFrame* f = k->frame;
  const int ch = k->channels;
  const size_t n = size_t(std::max(f->nb_samples, 0));
  k->pcm.resize(n * size_t(ch));
  const auto fmt = AVSampleFormat(f->format);
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < ch; ++c) {
      int16_t v = 0;
      switch (fmt) {
        case AV_SAMPLE_FMT_FLTP: v = to_s16(reinterpret_cast<const float*>(f->extended_data[c])[i]); break;
        case AV_SAMPLE_FMT_FLT: v = to_s16(reinterpret_cast<const float*>(f->data[0])[i * ch + c]); break;
        case AV_SAMPLE_FMT_S16P: v = reinterpret_cast<const int16_t*>(f->extended_data[c])[i]; break;
        case AV_SAMPLE_FMT_S16: v = reinterpret_cast<const int16_t*>(f->data[0])[i * ch + c]; break;
        default: return false;
      }
      k->pcm[i * size_t(ch) + size_t(c)] = v;
    }
  }
  k->pcm_frames = n;
  k->pcm_taken = 0;
  if (f->pts != AV_NOPTS_VALUE && k->stream_index >= 0) {
    const AVRational tb = k->fmt->streams[k->stream_index]->time_base;
    k->ts_ms = av_rescale_q(f->pts, tb, AVRational{1, 1000});
  }
  return true;
}

// One decoded frame if libavcodec has one ready: 1 got, 0 none, <0 error.
int receive(WmaKit* k) {
  const int r = avcodec_receive_frame(k->dec, k->frame);
  if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
  if (r < 0) return r;
  const bool ok = take_frame(k);
  av_frame_unref(k->frame);
  return ok ? 1 : AVERROR(EINVAL);
}

}  // namespace

extern "C" {

int WMAFileDecodeCreate(WMAFileState** state) {
  if (!state) return WMA_BAD_ARGUMENT;
  *state = nullptr;
  auto* s = new (std::nothrow) WMAFileState{};
  if (!s) return WMA_NO_MEMORY;
  s->kit = new (std::nothrow) WmaKit;
  if (!s->kit) {
    delete s;
    return WMA_NO_MEMORY;
  }
  *state = s;
  return WMA_OK;
}

int WMAFileSetTargetMBRAudioStream(WMAFileState* state, uint16_t stream) {
  if (!state || stream == 0) return WMA_BAD_ARGUMENT;
  state->kit->target = stream;
  return WMA_OK;
}

int WMAFileMBRAudioStreams(WMAFileState* state, uint16_t* count) {
  if (!state || !count) return WMA_BAD_ARGUMENT;
  *count = 0;
  if (const int r = read_header(state); r != WMA_OK) return r;
  for (unsigned i = 0; i < state->kit->fmt->nb_streams; ++i)
    if (state->kit->fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++*count;
  return WMA_OK;
}

int WMAFileDecodeInitEx(WMAFileState* state, int, int, int, int, int, WMAOutputFormat* out, int) {
  if (!state) return WMA_BAD_ARGUMENT;
  if (const int r = read_header(state); r != WMA_OK) return r;
  WmaKit* k = state->kit;
  if (k->ready) return WMA_OK;
  int index = -1;
  for (unsigned i = 0; i < k->fmt->nb_streams; ++i) {
    const AVStream* st = k->fmt->streams[i];
    if (!is_wma(st->codecpar)) continue;
    if (st->id == k->target) {
      index = int(i);
      break;
    }
    if (index < 0) index = int(i);
  }
  if (index < 0) return WMA_BAD_FORMAT;
  const AVCodecParameters* par = k->fmt->streams[index]->codecpar;
  if (par->ch_layout.nb_channels < 1 || par->ch_layout.nb_channels > 8 || par->sample_rate < 1) return WMA_BAD_FORMAT;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return WMA_BAD_FORMAT;
  k->dec = avcodec_alloc_context3(codec);
  k->pkt = av_packet_alloc();
  k->frame = av_frame_alloc();
  if (!k->dec || !k->pkt || !k->frame) return WMA_NO_MEMORY;
  if (avcodec_parameters_to_context(k->dec, par) < 0) return WMA_NO_MEMORY;
  k->dec->pkt_timebase = k->fmt->streams[index]->time_base;
  if (avcodec_open2(k->dec, codec, nullptr) < 0) return WMA_BAD_FORMAT;
  k->stream_index = index;
  k->channels = k->dec->ch_layout.nb_channels;
  k->rate = uint32_t(k->dec->sample_rate);
  if (k->channels < 1 || k->channels > 8) return WMA_BAD_FORMAT;
  k->ready = true;
  if (out) *out = WMAOutputFormat{k->rate, uint32_t(k->channels), 16};
  return WMA_OK;
}

int WMAFileDecodeInfo(WMAFileState* state, WMAFormat* format) {
  if (!state || !format || !state->kit->ready) return WMA_BAD_ARGUMENT;
  const WmaKit* k = state->kit;
  const AVStream* st = k->fmt->streams[k->stream_index];
  *format = WMAFormat{};
  format->version = st->codecpar->codec_id == AV_CODEC_ID_WMAV1 ? 1 : 2;
  format->num_channels = uint16_t(k->channels);
  format->sample_rate = k->rate;
  format->bitrate = uint32_t(std::max<int64_t>(0, st->codecpar->bit_rate));
  format->block_align = uint32_t(std::max(0, st->codecpar->block_align));
  format->packet_size = k->fmt->packet_size;
  if (k->fmt->duration > 0) format->duration_ms = uint32_t(k->fmt->duration / 1000);
  return WMA_OK;
}

int WMAFileContentDesc(WMAFileState* state, WMAContentDesc* desc) {
  if (!state || !desc || !state->kit->fmt) return WMA_BAD_ARGUMENT;
  WmaKit* k = state->kit;
  static const char* const keys[5] = {"title", "author", "copyright", "comment", "rating"};
  for (int i = 0; i < 5; ++i) {
    const AVDictionaryEntry* e = av_dict_get(k->fmt->metadata, keys[i], nullptr, 0);
    k->text[i] = e ? e->value : "";
  }
  *desc = WMAContentDesc{k->text[0].c_str(), k->text[1].c_str(), k->text[2].c_str(), k->text[3].c_str(),
                         k->text[4].c_str()};
  return WMA_OK;
}

int WMAFileExtendedContentDesc(WMAFileState* state, WMAExtendedContentDesc* desc) {
  if (!state || !desc || !state->kit->fmt) return WMA_BAD_ARGUMENT;
  WmaKit* k = state->kit;
  k->ext_names.clear();
  k->ext_values.clear();
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(k->fmt->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
    const std::string key = e->key;
    if (key == "title" || key == "author" || key == "copyright" || key == "comment" || key == "rating") continue;
    k->ext_names.push_back(key);
    k->ext_values.push_back(e->value);
  }
  k->ext_name_ptrs.clear();
  k->ext_value_ptrs.clear();
  for (size_t i = 0; i < k->ext_names.size(); ++i) {
    k->ext_name_ptrs.push_back(k->ext_names[i].c_str());
    k->ext_value_ptrs.push_back(k->ext_values[i].c_str());
  }
  *desc = WMAExtendedContentDesc{uint32_t(k->ext_names.size()), k->ext_name_ptrs.data(), k->ext_value_ptrs.data()};
  return WMA_OK;
}

int WMAFileDecodeData(WMAFileState* state, uint32_t* samples) {
  if (!state || !samples) return WMA_BAD_ARGUMENT;
  *samples = 0;
  WmaKit* k = state->kit;
  if (!k->ready) return WMA_BAD_ARGUMENT;
  for (;;) {
    const int got = receive(k);
    if (got > 0) {
      k->bad_in_row = 0;
      *samples = uint32_t(k->pcm_frames);
      return WMA_OK;
    }
    if (got < 0) {
      if (dropped(state, "a decoded frame", got)) return WMA_BAD_PACKET;
      continue;
    }
    if (k->draining) return WMA_END_OF_STREAM;
    const int r = av_read_frame(k->fmt, k->pkt);
    if (r == AVERROR_EOF || (r < 0 && avio_feof(k->io))) {
      k->draining = true;
      avcodec_send_packet(k->dec, nullptr);
      continue;
    }
    if (r < 0) {
      // A data packet the ASF reader refuses; it resynchronises on the next
      // one by itself.
      if (dropped(state, "a data packet the reader refused", r)) return WMA_BAD_PACKET;
      continue;
    }
    passed_over(state);
    if (k->pkt->stream_index != k->stream_index) {
      av_packet_unref(k->pkt);
      continue;
    }
    const int s = avcodec_send_packet(k->dec, k->pkt);
    av_packet_unref(k->pkt);
    if (s < 0 && s != AVERROR(EAGAIN)) {
      // One bad packet is dropped; the decoder goes on with the next.
      if (dropped(state, "a data packet the decoder refused", s)) return WMA_BAD_PACKET;
    }
  }
}

uint32_t WMAFileGetPCM(WMAFileState* state, uint8_t* pcm, uint8_t*, uint32_t max_bytes, uint32_t wanted,
                       int64_t* ts) {
  if (!state || !pcm || !state->kit->ready) return 0;
  WmaKit* k = state->kit;
  const size_t frame_bytes = size_t(k->channels) * 2;
  const size_t left = k->pcm_frames - k->pcm_taken;
  const size_t n = std::min({left, size_t(wanted), size_t(max_bytes) / frame_bytes});
  if (n == 0) return 0;
  std::memcpy(pcm, k->pcm.data() + k->pcm_taken * size_t(k->channels), n * frame_bytes);
  if (ts) *ts = k->ts_ms + int64_t(k->pcm_taken) * 1000 / std::max<uint32_t>(k->rate, 1);
  k->pcm_taken += n;
  return uint32_t(n);
}

int WMAFileDecodeClose(WMAFileState* state) {
  if (!state) return WMA_BAD_ARGUMENT;
  delete state->kit;
  delete state;
  return WMA_OK;
}

void ws2s(char* text, uint32_t bytes) {
  if (!text) return;
  uint32_t n = 0;
  while (2 * n + 1 < bytes && (text[2 * n] || text[2 * n + 1])) {
    text[n] = text[2 * n];  // the low byte of a little-endian character
    ++n;
  }
  std::memset(text + n, 0, bytes - n);
}

void dump_memory(const uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; i < count; i += 16) {
    std::printf("%08x:", unsigned(reinterpret_cast<uintptr_t>(data + i)));
    for (uint32_t j = i; j < std::min(count, i + 16); ++j) std::printf(" %02x", data[j]);
    std::printf("\n");
  }
}

}  // extern "C"
