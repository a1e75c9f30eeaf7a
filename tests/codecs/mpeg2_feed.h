// Drives the MPEG-2 decoder without the player: blocks in, frames out.
#pragma once

#include <cstring>
#include <vector>

#include "codecs/mpeg2/mpeg2.h"
#include "mpeg2_ref.h"

namespace zel::test {

// Hands the decoder one block per input call and collects its output as RefFrames, comparable with
// the reference decoder's. run() passes the object itself as opaque, which both callbacks cast
// back, and calls the decoder until next reaches the end of blocks. Nothing rewinds next, so a
// second run() decodes nothing.
struct Mpeg2Feed {
  std::vector<std::vector<uint8_t>> blocks;
  size_t next = 0;
  std::vector<uint8_t> buf;
  std::vector<RefFrame> frames;
  bool keep = true;  // copy the frames out

  static const uint8_t* input(void* o, int* len) {
    auto* f = static_cast<Mpeg2Feed*>(o);
    if (f->next >= f->blocks.size()) {
      *len = 0;
      return nullptr;
    }
    const auto& b = f->blocks[f->next++];
    // Reuses one buffer, so a returned pointer holds only until the next call; the 16 zero bytes
    // at the end are not counted in len.
    f->buf.assign(b.size() + 16, 0);
    if (!b.empty()) std::memcpy(f->buf.data(), b.data(), b.size());
    *len = int(b.size());
    return f->buf.data();
  }
  static void output(void* o, Mpeg2Decoder* d, const mpvd_frame* fr, int type) {
    auto* f = static_cast<Mpeg2Feed*>(o);
    RefFrame r;
    r.type = type;
    r.w = d->horizontal_size;
    r.h = d->vertical_size;
    // Halves round up: 33x17 gives 17x9 chroma for format 1, 17x17 for 2.
    r.cw = d->chroma_format == 3 ? r.w : (r.w + 1) / 2;
    r.ch = d->chroma_format == 1 ? (r.h + 1) / 2 : r.h;
    if (f->keep) {
      auto copy = [&](std::vector<uint8_t>& dst, const uint8_t* src, int stride, int w, int h) {
        dst.resize(size_t(w) * h);
        for (int y = 0; y < h; y++) std::memcpy(&dst[size_t(y) * w], src + size_t(y) * stride, size_t(w));
      };
      // Source rows are coded_width apart; the copy is packed to the display width.
      copy(r.y, fr->y, d->coded_width, r.w, r.h);
      copy(r.u, fr->u, d->chroma_width, r.cw, r.ch);
      copy(r.v, fr->v, d->chroma_width, r.cw, r.ch);
    }
    f->frames.push_back(std::move(r));
  }

  // Decodes every block through decoding runs until the data ends.
  void run() {
    Mpeg2Decoder* d = new Mpeg2Decoder{};
    d->opaque = this;
    d->input = input;
    d->output = output;
    int frames = 0;
    while (next < blocks.size()) mpvd_decode_bitstream(d, &frames);
    mpvd_pool_destroy(d->frame_pool);
    mpvd_pool_destroy(d->copy_pool);
    delete d;
  }
};

}  // namespace zel::test
