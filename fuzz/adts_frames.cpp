// The AAC adapter's ADTS framing and kit over arbitrary blocks (see
// block_feed.h). The instance is marked closing so that the pacing does not
// sleep (packets are then not handed over).
//
// Until a frame of a run has decoded, every ADTS header the adapter finds
// sets the kit up afresh, and every broken header starts a new run: each is
// a new libavcodec AAC decoder with over half a megabyte of zeroed state.
// Inputs of many sync words that did not decode cost one such set-up per sync
// word (tens of milliseconds each under the sanitizers), so inputs with more
// than kMaxSyncWords sync words (over the pieces joined) are passed over;
// the framing paths are all reached with fewer.
#include "block_feed.h"
#include "media/vp_aac.h"

namespace {

constexpr size_t kMaxInput = 4096;  // also fuzz/adts_frames.max_len
constexpr int kMaxSyncWords = 16;

// Sync words (0xFFF) in the stream the adapter sees: the pieces joined.
int sync_words(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  int n = 0;
  bool after_ff = false;
  for (size_t at = 0; at <= all.size();) {
    size_t end = all.find("BLOCK", at);
    if (end == std::string_view::npos) end = all.size();
    for (size_t i = at; i < end; ++i) {
      const uint8_t b = data[i];
      if (after_ff && (b & 0xF0) == 0xF0) ++n;
      after_ff = b == 0xFF;
    }
    at = end + 5;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput || sync_words(data, size) > kMaxSyncWords) return 0;
  return zelfuzz::feed_blocks(VP_TYPE_AAC, &vp_aac_funcs, data, size,
                              {.maxInput = kMaxInput, .flushes = false, .tsStep = 0, .closing = true});
}
