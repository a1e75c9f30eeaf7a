// Smart-card bus requests: the first block's parser and the place of an
// APDU must stay inside the payload whatever the text, the NULs and rfu say.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rdd/rdd_sc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  rdd_pkt* p = rdd_pkt_new();
  p->hdr = static_cast<kw_cmd*>(std::calloc(1, sizeof(kw_cmd)));
  p->hdr->cmd = 0x8200;
  p->hdr->rfu = uint16_t(data[0] << 8 | data[1]);
  const size_t n = size - 2;
  // Exactly the payload's bytes: anything read past them is a fault.
  p->payload = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (n) std::memcpy(p->payload, data + 2, n);
  p->payload_len = int32_t(n);
  p->hdr->val = uint16_t(n);
  zel::ScRequest r{};
  if (sc_v2_get_generic_kvps(p, &r) == 0) {
    if (r.kind < 0 || r.kind > 2 || r.cmd < 0 || r.cmd > 5 || r.sub < 0 || r.sub > 5) std::abort();
    const void* nul = n ? std::memchr(p->payload, 0, n) : nullptr;
    if (!nul) std::abort();
    const int b1 = int(static_cast<const uint8_t*>(nul) - p->payload);
    int off = 0, len = 0;
    if (zel::sc_v2_apdu_location(p, b1, &off, &len) == 0 && len > 0) {
      const long end = long(p->hdr->rfu) + off + len;
      if (off < 0 || end > long(n)) std::abort();
    }
  }
  rdd_pkt_free(p);
  return 0;
}
