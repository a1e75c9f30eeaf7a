// The VC-1 stream reader, kit and run loop over arbitrary blocks (see
// block_feed.h), with a flush before every piece that starts with "FLUSH".
#include "block_feed.h"
#include "media/vp_vc1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zelfuzz::feed_blocks(VP_TYPE_VC1, &vp_vc1_funcs, data, size,
                              {.maxInput = 1u << 18, .flushes = true, .tsStep = 40});
}
