// H.264 Baseline decode speed: our decoder beside libavcodec (single thread,
// SIMD off and on) and libopenh264, on 720p and 1080p x264 streams made when
// the benchmark starts, NAL units split beforehand, on one pinned core.
// Reports frames per second (items per second).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
}
#include <wels/codec_api.h>

#include "h264/h264d.h"
#include "h264/stages.h"

namespace {

// Holds one test stream in the two shapes the decoders take. The stream function below fills it
// once for each size, and the timed functions then only read it. The libavcodec run parses annexb
// into access units, the libopenh264 run puts start codes back in front of each entry of nals, and
// our decoder pulls the bare entries one by one through Source. All three count the pictures that
// come out, so their items per second compare directly.
struct Stream {
  std::vector<uint8_t> annexb;
  std::vector<std::vector<uint8_t>> nals;  // without start codes
  int frames = 0;
};

std::vector<std::vector<uint8_t>> split(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> out;
  size_t i = 0, start = 0;
  bool open = false;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (open) {
        // The zero bytes before a start code are not part of the unit, and a NAL unit never ends
        // in a zero byte, so trimming loses nothing. For 00 00 00 01 67 42 00 00 00 01 68 the
        // second match is at index 7, e drops to 6, and the units are 67 42 and 68.
        size_t e = i;
        while (e > start && s[e - 1] == 0) e--;
        out.emplace_back(s.begin() + long(start), s.begin() + long(e));
      }
      i += 3;
      start = i;
      open = true;
    } else {
      i++;
    }
  }
  if (open) out.emplace_back(s.begin() + long(start), s.end());
  return out;
}

// The library may call a benchmark function several times while it settles the iteration count, so
// the stream is kept after the first call. The key is the width alone, so each width must go with
// one height. References into a std::map survive later insertions, so callers may hold the result.
const Stream& stream(int w, int h) {
  static std::map<int, Stream> cache;
  auto it = cache.find(w);
  if (it != cache.end()) return it->second;
  Stream& s = cache[w];
  s.frames = 60;
  char path[256], cmd[1024];
  std::snprintf(path, sizeof path, "/tmp/zel-bench-h264-%dx%d.264", w, h);
  // A file left by an earlier run is reused as it is, so a change to the command below takes
  // effect only once that file is deleted. The encoder writes to a .part name that is renamed on
  // success.
  if (!std::ifstream(path).good()) {
    std::snprintf(cmd, sizeof cmd,
                  "ffmpeg -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=30 -vf noise=alls=6:allf=t -frames:v %d "
                  "-pix_fmt yuv420p -f yuv4mpegpipe - | x264 --quiet --profile baseline --preset medium --bitrate %d "
                  "--keyint 60 --demuxer y4m -o %s.part - 2>/dev/null && mv %s.part %s",
                  w, h, s.frames, w >= 1920 ? 8000 : 4000, path, path, path);
    if (std::system(cmd) != 0) std::fprintf(stderr, "stream generation failed (needs ffmpeg and x264)\n");
  }
  std::ifstream f(path, std::ios::binary);
  s.annexb.assign(std::istreambuf_iterator<char>(f), {});
  s.nals = split(s.annexb);
  return s;
}

struct Source {
  const std::vector<std::vector<uint8_t>>* nals = nullptr;
  size_t next = 0;
  std::vector<uint8_t> cur;
  // Hands the decoder one unit per call, and null once the list is used up. The bytes are a copy
  // in cur, valid until the next call, so the shared stream is never written through the returned
  // pointer.
  static uint8_t* get(void* arg, uint32_t* len) {
    auto* s = static_cast<Source*>(arg);
    if (s->next >= s->nals->size()) return nullptr;
    s->cur = (*s->nals)[s->next++];
    // One zero byte follows the unit in the buffer but is left out of the reported length.
    s->cur.push_back(0);
    *len = uint32_t(s->cur.size() - 1);
    return s->cur.data();
  }
};

void BM_Ours(benchmark::State& st, int w, int h) {
  const Stream& s = stream(w, h);
  int64_t frames = 0;
  for (auto _ : st) {
    // Each iteration decodes the whole stream with a new decoder, so set-up and release are timed
    // here as in the other two.
    H264dContext* ctx = nullptr;
    if (h264d_init_decoder(nullptr, &ctx, 0, nullptr)) {
      st.SkipWithError("init");
      return;
    }
    Source src;
    src.nals = &s.nals;
    ctx->source = Source::get;
    ctx->source_arg = &src;
    for (;;) {
      H264dOutput out{};
      const int r = h264d_decoder_decode_picture_in_display_order(ctx, nullptr, &out);
      if (r != 2) break;
      frames++;
      benchmark::DoNotOptimize(out.y);
    }
    h264d_free_decoder(ctx);
  }
  st.SetItemsProcessed(frames);
}

// libavcodec with whole access units as packets (split by its parser outside
// the timing).
void BM_Libavcodec(benchmark::State& st, int w, int h, bool simd) {
  const Stream& s = stream(w, h);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  std::vector<std::vector<uint8_t>> packets;
  {
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* pc = avcodec_alloc_context3(codec);
    const uint8_t* data = s.annexb.data();
    int left = int(s.annexb.size());
    // data never becomes null, so the loop ends only at the break: once the input is used up, null
    // input makes the parser give out the access unit it still holds, until nothing more comes.
    while (left > 0 || data) {
      uint8_t* out = nullptr;
      int outlen = 0;
      const int used = av_parser_parse2(parser, pc, &out, &outlen, left > 0 ? data : nullptr, left, AV_NOPTS_VALUE,
                                        AV_NOPTS_VALUE, 0);
      if (outlen) packets.emplace_back(out, out + outlen);
      if (left <= 0) {
        if (!outlen) break;
        continue;
      }
      data += used;
      left -= used;
    }
    av_parser_close(parser);
    avcodec_free_context(&pc);
  }
  // The flags apply to the whole process and are read when a codec opens, so they are set before
  // avcodec_open2 and put back to detection (-1) after the loop.
  av_force_cpu_flags(simd ? -1 : 0);
  int64_t frames = 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (auto _ : st) {
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    avcodec_open2(c, codec, nullptr);
    // The extra round at i == packets.size() sends a null packet, which starts draining and brings
    // out delayed frames.
    for (size_t i = 0; i <= packets.size(); i++) {
      if (i < packets.size()) {
        av_new_packet(pkt, int(packets[i].size()));
        std::memcpy(pkt->data, packets[i].data(), packets[i].size());
        avcodec_send_packet(c, pkt);
        av_packet_unref(pkt);
      } else {
        avcodec_send_packet(c, nullptr);
      }
      // Taking every ready frame after each packet leaves the decoder able to accept the next one.
      while (avcodec_receive_frame(c, frame) == 0) {
        frames++;
        av_frame_unref(frame);
      }
    }
    avcodec_free_context(&c);
  }
  av_force_cpu_flags(-1);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  st.SetItemsProcessed(frames);
}

void BM_Openh264(benchmark::State& st, int w, int h) {
  const Stream& s = stream(w, h);
  std::vector<std::vector<uint8_t>> units;
  for (const auto& n : s.nals) {
    // This decoder expects Annex B input, so the start codes that split removed are added again,
    // outside the timing.
    std::vector<uint8_t> u = {0, 0, 0, 1};
    u.insert(u.end(), n.begin(), n.end());
    units.push_back(std::move(u));
  }
  int64_t frames = 0;
  for (auto _ : st) {
    ISVCDecoder* dec = nullptr;
    WelsCreateDecoder(&dec);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    dec->Initialize(&param);
    for (const auto& u : units) {
      uint8_t* planes[3] = {};
      SBufferInfo info{};
      dec->DecodeFrameNoDelay(u.data(), int(u.size()), planes, &info);
      if (info.iBufferStatus == 1) frames++;
    }
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
  }
  st.SetItemsProcessed(frames);
}

void pin_to_one_core() {
  // A negative result means the core is unknown, and core 0 is taken.
  const int cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu < 0 ? 0 : cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

// One iteration is a whole stream: if 60 frames take 120 ms, the row shows 500 items per second.
BENCHMARK_CAPTURE(BM_Ours, 720p, 1280, 720)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libavcodec, 720p_c, 1280, 720, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libavcodec, 720p_simd, 1280, 720, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Openh264, 720p, 1280, 720)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, 1080p, 1920, 1080)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libavcodec, 1080p_c, 1920, 1080, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libavcodec, 1080p_simd, 1920, 1080, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Openh264, 1080p, 1920, 1080)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Child processes inherit the mask, so ffmpeg and x264 also run on this core, but before the
  // timed loops begin.
  pin_to_one_core();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
