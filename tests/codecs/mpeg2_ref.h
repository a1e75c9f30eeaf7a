// The reference decoder of the MPEG-2 tests and benchmark: libavcodec's
// MPEG-2 decoder, single-threaded, bit-exact, with its simple inverse DCT.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
}

#include <cstdint>
#include <cstring>
#include <vector>

namespace zel::test {

struct RefFrame {
  int w = 0, h = 0, cw = 0, ch = 0;
  int type = 0;  // 1 I, 2 P, 3 B
  std::vector<uint8_t> y, u, v;
};

// Decodes a whole elementary stream; frames in display order.
// simd false: libavcodec's plain C routines (cpuflags 0); keep false: the
// frames are counted, not copied.
inline std::vector<RefFrame> av_decode_mpeg2(const std::vector<uint8_t>& es, bool simd = true, bool keep = true) {
  std::vector<RefFrame> out;
  av_force_cpu_flags(simd ? -1 : 0);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_BITEXACT;
  ctx->idct_algo = FF_IDCT_SIMPLE;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return out;
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* fr = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, fr) == 0) {
      RefFrame f;
      f.w = fr->width;
      f.h = fr->height;
      int sx = 1, sy = 1;
      if (fr->format == AV_PIX_FMT_YUV420P) sx = sy = 2;
      else if (fr->format == AV_PIX_FMT_YUV422P) sx = 2;
      f.cw = (f.w + sx - 1) / sx;
      f.ch = (f.h + sy - 1) / sy;
      f.type = fr->pict_type == AV_PICTURE_TYPE_I ? 1 : fr->pict_type == AV_PICTURE_TYPE_P ? 2 : 3;
      if (!keep) {
        out.push_back(std::move(f));
        continue;
      }
      auto copy = [&](std::vector<uint8_t>& dst, int p, int w, int h) {
        dst.resize(size_t(w) * h);
        for (int r = 0; r < h; r++) std::memcpy(&dst[size_t(r) * w], fr->data[p] + r * fr->linesize[p], size_t(w));
      };
      copy(f.y, 0, f.w, f.h);
      copy(f.u, 1, f.cw, f.ch);
      copy(f.v, 2, f.cw, f.ch);
      out.push_back(std::move(f));
    }
  };
  const uint8_t* p = es.data();
  int left = int(es.size());
  while (left > 0) {
    uint8_t* data = nullptr;
    int size = 0;
    const int used = av_parser_parse2(parser, ctx, &data, &size, p, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    p += used;
    left -= used;
    if (size) {
      pkt->data = data;
      pkt->size = size;
      avcodec_send_packet(ctx, pkt);
      drain();
    }
  }
  uint8_t* data = nullptr;
  int size = 0;
  av_parser_parse2(parser, ctx, &data, &size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (size) {
    pkt->data = data;
    pkt->size = size;
    avcodec_send_packet(ctx, pkt);
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&fr);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  av_force_cpu_flags(-1);
  return out;
}

// Splits an elementary stream into blocks, one per picture: each block
// starts at the first of the headers (sequence, group, picture, extensions,
// user data) before a picture and runs to the next such block.
inline std::vector<std::vector<uint8_t>> split_pictures(const std::vector<uint8_t>& es) {
  std::vector<size_t> starts;
  bool in_headers = false;
  for (size_t i = 0; i + 3 < es.size(); i++) {
    if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
    const uint8_t c = es[i + 3];
    const bool header = c == 0xB3 || c == 0xB8 || c == 0x00 || c == 0xB5 || c == 0xB2;
    if (header && !in_headers) starts.push_back(i);
    in_headers = header;
  }
  std::vector<std::vector<uint8_t>> blocks;
  for (size_t k = 0; k < starts.size(); k++) {
    const size_t a = starts[k], b = k + 1 < starts.size() ? starts[k + 1] : es.size();
    blocks.emplace_back(es.begin() + long(a), es.begin() + long(b));
  }
  return blocks;
}

}  // namespace zel::test
