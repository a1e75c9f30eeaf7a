// The AAC adapter's ADTS framing and kit over arbitrary blocks (see
// block_feed.h). The instance is marked closing so that the pacing does not
// sleep (packets are then not handed over).
#include "block_feed.h"
#include "media/vp_aac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zelfuzz::feed_blocks(VP_TYPE_AAC, &vp_aac_funcs, data, size,
                              {.maxInput = 1u << 17, .flushes = false, .tsStep = 0, .closing = true});
}
