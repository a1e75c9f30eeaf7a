// Baseline JPEG decode of a 1024x768 and a 1920x1080 4:2:0 picture (made by
// ffmpeg and cjpeg when the program starts) into YUV planes, beside
// libjpeg-turbo's raw-data decode with its accurate integer inverse DCT,
// once with its SIMD routines and once without (JSIMD_FORCENONE=1). Both
// libjpeg-turbo forms live in one process: each is a private copy of the
// library loaded with dlmopen, whose SIMD choice is made at its first use.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <setjmp.h>

#include <string>
#include <vector>

#include "../tests/codecs/media_gen.h"
#include "codecs/idct.h"
#include "codecs/jpeg/jpeg.h"

namespace {

// Makes a w by h test picture in two steps, a noisy PPM from ffmpeg and then a JPEG from cjpeg,
// which runs only if the first step succeeded. File names carry the width alone, so two sizes of
// the same width would overwrite each other. A failure ends the program, since no row can run
// without a picture.
std::vector<uint8_t> make_picture(int w, int h) {
  const std::string dir = zel::test::media_dir();
  const std::string base = dir + "/bench_" + std::to_string(w);
  const bool ok = zel::test::run_cmd("ffmpeg -v error -y -f lavfi -i testsrc2=s=" + std::to_string(w) + "x" +
                                     std::to_string(h) + " -vf noise=alls=12:allf=t -frames:v 1 -f image2 -c:v ppm '" + base + ".ppm'") &&
                  zel::test::run_cmd("cjpeg -quality 85 -sample 2x2 -outfile '" + base + ".jpg' '" + base + ".ppm'");
  if (!ok) {
    std::fprintf(stderr, "ffmpeg and cjpeg are needed (packages ffmpeg, libjpeg-turbo-progs)\n");
    std::exit(1);
  }
  return zel::test::read_file(base + ".jpg");
}

// Both pictures are made on the first call, whichever is asked for, and live until exit, so the
// reference stays valid. Any width but 1024 gets the 1920 one.
const std::vector<uint8_t>& picture(int w) {
  static std::vector<uint8_t> small = make_picture(1024, 768), large = make_picture(1920, 1080);
  return w == 1024 ? small : large;
}

// ------------------------------------------------------------- libjpeg-turbo

struct Turbo {
  // Function pointers, because each loaded copy has its own symbols; decltype ties their
  // signatures to jpeglib.h.
  decltype(&jpeg_std_error) std_error;
  decltype(&jpeg_CreateDecompress) create;
  decltype(&jpeg_mem_src) mem_src;
  decltype(&jpeg_read_header) read_header;
  decltype(&jpeg_start_decompress) start;
  decltype(&jpeg_read_raw_data) read_raw;
  decltype(&jpeg_finish_decompress) finish;
  decltype(&jpeg_destroy_decompress) destroy;
  bool ok = false;
};

// mgr must stay the first member: error_exit casts the library's jpeg_error_mgr pointer back to a
// JErr.
struct JErr {
  jpeg_error_mgr mgr;
  jmp_buf jb;
};

// Decodes into planes of whole MCUs; false on an error.
bool turbo_decode(const Turbo& t, const std::vector<uint8_t>& jpg, std::vector<uint8_t> planes[3]) {
  jpeg_decompress_struct ci;
  JErr err;
  ci.err = t.std_error(&err.mgr);
  // The library's default handler ends the process; this one jumps back to the setjmp below. Only
  // plain structs and arrays live in this frame, so the jump skips no destructor.
  err.mgr.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<JErr*>(c->err)->jb, 1); };
  if (setjmp(err.jb)) {
    t.destroy(&ci);
    return false;
  }
  t.create(&ci, JPEG_LIB_VERSION, sizeof ci);
  t.mem_src(&ci, jpg.data(), jpg.size());
  t.read_header(&ci, TRUE);
  // Raw output hands over the component planes as stored, with no upsampling or colour conversion.
  ci.raw_data_out = TRUE;
  ci.do_fancy_upsampling = FALSE;
  ci.dct_method = JDCT_ISLOW;
  ci.out_color_space = ci.jpeg_color_space;
  t.start(&ci);
  const int vmax = ci.max_v_samp_factor;
  // Sixteen rows hold one MCU row at a vertical sampling factor of 2; a 4:2:0 chroma plane uses 8
  // of them.
  JSAMPROW rows[3][16];
  JSAMPARRAY arr[3];
  size_t stride[3];
  for (int c = 0; c < ci.num_components && c < 3; c++) {
    // Two spare blocks each way leave room for whole MCUs. At 1920x1080, luma is 135 blocks high,
    // so the plane has 137 * 8 = 1096 rows, while 68 MCU rows write 1088.
    stride[c] = size_t(ci.comp_info[c].width_in_blocks + 2) * 8;
    planes[c].resize(stride[c] * (ci.comp_info[c].height_in_blocks + 2) * 8);
    arr[c] = rows[c];
  }
  int mcu_row = 0;
  while (ci.output_scanline < ci.output_height) {
    for (int c = 0; c < ci.num_components && c < 3; c++) {
      const int v = ci.comp_info[c].v_samp_factor;
      // For mcu_row 3, luma (v = 2) gets rows 48 to 63 and 4:2:0 chroma (v = 1) rows 24 to 31.
      for (int r = 0; r < v * 8; r++) rows[c][r] = planes[c].data() + size_t(mcu_row * v * 8 + r) * stride[c];
    }
    // Each call moves output_scanline on by vmax * 8 lines. A return of 0 means no progress, so
    // without the break the loop would not end.
    if (!t.read_raw(&ci, arr, JDIMENSION(vmax * 8))) break;
    mcu_row++;
  }
  t.finish(&ci);
  t.destroy(&ci);
  return true;
}

// A private copy of libjpeg-turbo whose SIMD routines are on or off.
const Turbo& turbo(bool simd) {
  static Turbo copies[2];
  static bool loaded[2];
  Turbo& t = copies[simd];
  if (loaded[simd]) return t;
  // Set before the attempt, so a failed load is remembered through ok and not tried again.
  loaded[simd] = true;
  if (!simd) setenv("JSIMD_FORCENONE", "1", 1);
  // A new namespace forces a separate copy; a plain dlopen would return the one already loaded,
  // with its SIMD choice made. The handle stays open because the pointers are used until exit.
  void* h = dlmopen(LM_ID_NEWLM, "libjpeg.so.62", RTLD_NOW | RTLD_LOCAL);
  if (h) {
    t.std_error = reinterpret_cast<decltype(t.std_error)>(dlsym(h, "jpeg_std_error"));
    t.create = reinterpret_cast<decltype(t.create)>(dlsym(h, "jpeg_CreateDecompress"));
    t.mem_src = reinterpret_cast<decltype(t.mem_src)>(dlsym(h, "jpeg_mem_src"));
    t.read_header = reinterpret_cast<decltype(t.read_header)>(dlsym(h, "jpeg_read_header"));
    t.start = reinterpret_cast<decltype(t.start)>(dlsym(h, "jpeg_start_decompress"));
    t.read_raw = reinterpret_cast<decltype(t.read_raw)>(dlsym(h, "jpeg_read_raw_data"));
    t.finish = reinterpret_cast<decltype(t.finish)>(dlsym(h, "jpeg_finish_decompress"));
    t.destroy = reinterpret_cast<decltype(t.destroy)>(dlsym(h, "jpeg_destroy_decompress"));
    t.ok = t.std_error && t.create && t.mem_src && t.read_header && t.start && t.read_raw && t.finish && t.destroy;
    // The first decode makes the copy choose its routines under this
    // environment.
    std::vector<uint8_t> planes[3];
    if (t.ok) t.ok = turbo_decode(t, picture(1024), planes);
  }
  // Otherwise a SIMD copy loaded later would see the variable too.
  if (!simd) unsetenv("JSIMD_FORCENONE");
  return t;
}

// ---------------------------------------------------------------- benchmarks

void BM_JpegDecode(benchmark::State& st) {
  const std::vector<uint8_t>& jpg = picture(int(st.range(0)));
  JpegSource src{jpg.data(), uint32_t(jpg.size()), 0};
  JpegDecoder* dec = nullptr;
  jpeg_decode_init(&dec, &src);
  bool first = true;
  for (auto _ : st) {
    // The decoder is created once, outside the timing; each later pass rewinds the source and
    // resets the decoder.
    if (!first) {
      src.pos = 0;
      jpeg_decode_reset(dec, &src);
    }
    first = false;
    JpegPicture* pic = jpeg_decode_yuv(nullptr, dec);
    if (!pic) {
      st.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(pic->plane_y[0]);
    jpeg_picture_free(pic);
  }
  jpeg_decode_free(dec);
  st.SetLabel(std::string("ours, inverse DCT ") + zel::idct_table().name);
  st.SetItemsProcessed(st.iterations());
}

void BM_TurboDecode(benchmark::State& st) {
  const std::vector<uint8_t>& jpg = picture(int(st.range(0)));
  const bool simd = st.range(1) != 0;
  // Fetched before the loop, so loading and the trial decode are not timed.
  const Turbo& t = turbo(simd);
  if (!t.ok) {
    st.SkipWithError("libjpeg.so.62 could not be loaded privately");
    return;
  }
  // Kept across iterations, so only the first decode has to grow the planes.
  std::vector<uint8_t> planes[3];
  for (auto _ : st) {
    if (!turbo_decode(t, jpg, planes)) {
      st.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(planes[0][0]);
  }
  st.SetLabel(simd ? "libjpeg-turbo SIMD" : "libjpeg-turbo scalar (JSIMD_FORCENONE=1)");
  st.SetItemsProcessed(st.iterations());
}

BENCHMARK(BM_JpegDecode)->Arg(1024)->Arg(1920)->Unit(benchmark::kMillisecond);
// The second argument is the SIMD switch: 0 for the scalar copy, 1 for the SIMD one.
BENCHMARK(BM_TurboDecode)->Args({1024, 0})->Args({1024, 1})->Args({1920, 0})->Args({1920, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
