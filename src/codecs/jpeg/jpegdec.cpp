// The baseline JPEG decoder: marker parser, tables, frame and scan headers,
// picture layout and the MCU loop.
#include <algorithm>
#include <climits>
#include <cstring>

#include "base/intr.h"
#include "codecs/jpeg/jpeg.h"

namespace {

// Reads of the source never pass its end: a missing byte reads as -1 and
// leaves the position where it is.
struct Src {
  // Every read moves the pos of the JpegSource itself, so a Src built on the same source goes on
  // where other code left it.
  JpegSource* s;
  int u8() { return s->pos < s->size ? s->data[s->pos++] : -1; }
  // Gives 0 to 65535, or -1 with nothing consumed when fewer than two bytes are left. The second
  // test catches a pos beyond size, where the unsigned subtraction wraps to a large number.
  int be16() {
    if (s->size - s->pos < 2 || s->pos > s->size) return -1;
    const int v = s->data[s->pos] << 8 | s->data[s->pos + 1];
    s->pos += 2;
    return v;
  }
  uint32_t left() const { return s->pos < s->size ? s->size - s->pos : 0; }
  // A length that reaches past the data stops at its end, so the next read reports a missing byte.
  void skip(uint32_t n) { s->pos = n < left() ? s->pos + n : s->size; }
};

// T.81 Annex K.3 to K.6: the tables of a picture that defines none.
const uint8_t kDcLumCounts[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
// In each counts array the index is the code length, so entry 0 is unused, and the entries add up
// to the size of the value list: 12 for both DC tables, 162 for both AC tables.
const uint8_t kDcChrCounts[17] = {0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kAcLumCounts[17] = {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
// Each AC value holds a run of zeros in its high four bits and the magnitude's bit count in its
// low four: 0x21 is two zeros, then a 1-bit coefficient.
const uint8_t kAcLumValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t kAcChrCounts[17] = {0, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kAcChrValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Fills only empty slots, so a table read from a DHT segment stays, also across a reset. Slots 2
// and 3 get no default, and jpeg_read_image refuses a scan that selects one while it is empty.
void install_defaults(JpegDecoder* d) {
  if (!d->dc_tab[0]) jpeg_DecoderHuffmanCreateTable(&d->dc_tab[0], kDcLumCounts, kDcValues);
  if (!d->dc_tab[1]) jpeg_DecoderHuffmanCreateTable(&d->dc_tab[1], kDcChrCounts, kDcValues);
  if (!d->ac_tab[0]) jpeg_DecoderHuffmanCreateTable(&d->ac_tab[0], kAcLumCounts, kAcLumValues);
  if (!d->ac_tab[1]) jpeg_DecoderHuffmanCreateTable(&d->ac_tab[1], kAcChrCounts, kAcChrValues);
}

// The flags stay set until jpeg_decode_reset clears them, so one failure stops all later parsing
// and decoding of that picture.
bool failed(const JpegDecoder* d) { return d->flags & (JPEG_UNSUPPORTED | JPEG_ERROR); }
void fail(JpegDecoder* d) { d->flags |= JPEG_ERROR; }

// SOF0: precision, size, components and their sampling factors.
void read_sof(JpegDecoder* d, Src& in) {
  const int lf = in.be16();
  const int p = in.u8();
  const int y = in.be16(), x = in.be16();
  const int nf = in.u8();
  if (lf < 0 || p < 0 || y < 0 || x < 0 || nf < 0) return fail(d);
  d->precision = p;
  d->frame_x = x;
  d->frame_y = y;
  d->nf = nf;
  // The frame fields are stored before this test, so jpeg_decode_depth can still report the
  // precision of a picture that is refused here.
  if (p != 8) {
    d->flags |= JPEG_UNSUPPORTED;
    return;
  }
  // A height of 0 (defined later by a DNL segment) is not supported, and
  // neither are four components (no plane for the fourth).
  if (x == 0 || y == 0 || x > zel::kJpegMaxSide || y > zel::kJpegMaxSide || int64_t(x) * y > zel::kJpegMaxArea ||
      nf < 1 || nf > 3)
    return fail(d);
  d->h_max = d->v_max = 1;
  for (int i = 0; i < nf; i++) {
    const int id = in.u8(), hv = in.u8(), tq = in.u8();
    if (id < 0 || hv < 0 || tq < 0) return fail(d);
    const int h = hv >> 4, v = hv & 15;
    // The limit of 2 is relied on further down: an MCU has at most 2 x 2 blocks of a component,
    // which is what off[4] in the layout and the 16 x 16 scratch area can hold. tq indexes the
    // four entries of qtab.
    if (h < 1 || h > 2 || v < 1 || v > 2 || tq > 3) return fail(d);
    d->comp_id[i] = int16_t(id);
    d->comp_h[i] = uint8_t(h);
    d->comp_v[i] = uint8_t(v);
    d->comp_tq[i] = uint8_t(tq);
    d->h_max = std::max(d->h_max, h);
    d->v_max = std::max(d->v_max, v);
  }
  // The luma plane holds the full-size component; both chroma planes share
  // one geometry.
  if (d->comp_h[0] != d->h_max || d->comp_v[0] != d->v_max) return fail(d);
  if (nf == 3 && (d->comp_h[1] != d->comp_h[2] || d->comp_v[1] != d->comp_v[2])) return fail(d);
  // Set only after every check has passed; a scan header that comes before a good frame header is
  // an error in read_markers.
  d->sof_seen = 1;
}

void read_dht(JpegDecoder* d, Src& in) {
  // The length counts its own two bytes. A missing length gives -1 - 2 = -3 and fails, while a
  // length of 2 defines no table and is accepted.
  int remaining = in.be16() - 2;
  if (remaining < 0) return fail(d);
  while (remaining > 0) {
    const int tcth = in.u8();
    if (tcth < 0) return fail(d);
    const int tc = tcth >> 4, th = tcth & 15;
    if (tc > 1 || th > 3) return fail(d);
    uint8_t counts[17] = {0};
    int sum = 0;
    for (int l = 1; l <= 16; l++) {
      const int c = in.u8();
      if (c < 0) return fail(d);
      counts[l] = uint8_t(c);
      sum += c;
    }
    // Keeps the values inside the local array and leaves room for the closing 0 in the table's 257
    // entries.
    if (sum > 255) return fail(d);
    uint8_t values[256];
    for (int i = 0; i < sum; i++) {
      const int v = in.u8();
      if (v < 0) return fail(d);
      // DC categories above 11 and AC magnitudes above 10 bits do not exist
      // for 8-bit samples.
      if (tc == 0 ? v > 11 : (v & 15) > 10) return fail(d);
      values[i] = uint8_t(v);
    }
    JpegHuffmanTable** slot = tc == 0 ? &d->dc_tab[th] : &d->ac_tab[th];
    JpegHuffmanTable* t = nullptr;
    // The new table is built aside and swapped in only when complete, so a bad definition leaves
    // the slot's earlier table in place.
    if (jpeg_DecoderHuffmanCreateTable(&t, counts, values)) return fail(d);
    jpeg_DecoderHuffmanDeleteTable(*slot);
    *slot = t;
    // 17 is the class and slot byte plus the 16 counts. A table with 12 values takes 29 bytes, so
    // a segment holding just that one has a length field of 31.
    remaining -= 17 + sum;
  }
}

void read_dqt(JpegDecoder* d, Src& in) {
  int remaining = in.be16() - 2;
  if (remaining < 0) return fail(d);
  while (remaining > 0) {
    const int pqtq = in.u8();
    if (pqtq < 0) return fail(d);
    const int pq = pqtq >> 4, tq = pqtq & 15;
    if (pq > 1 || tq > 3) return fail(d);
    for (int i = 0; i < 64; i++) {
      const int v = pq ? in.be16() : in.u8();
      if (v < 0) return fail(d);
      // The segment lists the steps in zigzag order; storing them in natural order lets them line
      // up with the coefficient block.
      d->qtab[tq][jpeg_natural_order_u8[i]] = int16_t(v);
    }
    // One selector byte plus 64 entries of two bytes or one: 129 or 65.
    remaining -= pq ? 129 : 65;
  }
}

// Scan header: Ns components with their table selectors.
bool read_scan_header(JpegDecoder* d, Src& in) {
  // Cleared first so that a refused header leaves no components, which makes jpeg_read_image
  // return without decoding. A missing length is told apart by -1.
  d->ns = 0;
  const int ls = in.be16();
  if (ls < 0) {
    d->ns = -1;
    return false;
  }
  // Four components are the most a scan can have: 6 fixed bytes + 4 * 2 = 14.
  if (ls > 14) return false;
  const int ns = in.u8();
  if (ns < 0 || ns > 4) return false;
  for (int i = 0; i < ns; i++) {
    const int cs = in.u8(), t = in.u8();
    if (cs < 0 || t < 0) return false;
    // Component and table selectors are stored unchecked here; jpeg_read_image matches them with
    // the frame and checks their range before it uses them.
    d->scan_cs[i] = uint8_t(cs);
    d->scan_td[i] = uint8_t(t >> 4);
    d->scan_ta[i] = uint8_t(t & 15);
  }
  in.skip(3);  // Ss, Se, Ah/Al: fixed for the sequential process
  d->ns = ns;
  return ns > 0;
}

// Moves to the next marker and returns its code, or 0xD9 at the data's end.
int next_marker(JpegDecoder* d, Src& in) {
  JpegSource* s = in.s;
  while (s->pos < s->size) {
    // Bytes that belong to no marker are passed over, which also carries the parser across
    // entropy-coded data. In FF 00 FF FF DA the stuffed 00 is below 0x80 and the search goes on,
    // the repeated FF is fill, and 0xDA is returned.
    if (s->data[s->pos++] != 0xFF) continue;
    while (s->pos < s->size && s->data[s->pos] == 0xFF) s->pos++;
    if (s->pos >= s->size) break;
    const int code = s->data[s->pos++];
    if (code >= 0x80) return d->marker = code;
  }
  return d->marker = 0xD9;
}

// 0xC4 defines Huffman tables and has its own reader. 0xC8 and 0xCC are not frame headers either,
// so read_markers skips them by their length.
bool is_sof_unsupported(int code) {
  return (code >= 0xC1 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) || code == 0xF7;
}

// The segments of a picture up to its first scan header. In decode mode the
// scan whose header was read last is decoded first, and the parser then goes
// on to the end of the picture (later scans are skipped by jpeg_read_image).
void read_markers(JpegDecoder* d, bool decode = false) {
  Src in{d->source};
  if (decode) {
    if (failed(d)) return;
    // This moves the source behind the scan's data, and `in` reads from that same source, so the
    // loop below resumes at the marker that follows.
    jpeg_read_image(d);
  }
  for (;;) {
    // The segment readers report only through the flags, so this test at the top of each turn is
    // what ends the loop after one of them fails.
    if (failed(d)) return;
    const int code = next_marker(d, in);
    if (code == 0xD9) {
      if (!decode) fail(d);  // no scan
      return;
    }
    // These markers stand alone with no length field, so reading one would swallow bytes of
    // whatever follows.
    if (code == 0xD8 || (code >= 0xD0 && code <= 0xD7) || code == 0x01) continue;
    if (code == 0xC0) {
      read_sof(d, in);
    } else if (is_sof_unsupported(code)) {
      d->flags |= JPEG_UNSUPPORTED;
    } else if (code == 0xC4) {
      read_dht(d, in);
    } else if (code == 0xDB) {
      read_dqt(d, in);
    } else if (code == 0xDD) {
      in.be16();
      const int ri = in.be16();
      if (ri < 0) return fail(d);
      d->restart_interval = ri;
    } else if (code == 0xDA) {
      if (decode) {
        read_scan_header(d, in);
        // Does nothing once a scan has been decoded, because comps_done is then set. The skipped
        // scan's data is passed over by next_marker.
        jpeg_read_image(d);
        continue;
      }
      // On success the source stands at the first byte of entropy-coded data, where
      // jpeg_read_image starts.
      if (!d->sof_seen || !read_scan_header(d, in)) fail(d);
      return;
    } else {
      const int len = in.be16();
      // Also catches the -1 of a missing length; without the test, len - 2 would turn into a huge
      // unsigned skip.
      if (len < 2) return fail(d);
      in.skip(uint32_t(len - 2));
    }
  }
}

// Without `clear` the contents are undefined, so the caller must be sure that every sample gets
// written.
uint8_t* plane_alloc(size_t n, uint8_t fill, bool clear) {
  auto* p = static_cast<uint8_t*>(kmalloc(n ? n : 1, 0));
  if (p && clear) std::memset(p, fill, n);
  return p;
}

// Makes the planes of a picture the decoder owns: whole MCUs of every
// component. When the scan will not write every sample, the planes start
// black.
bool make_planes(JpegDecoder* d, JpegPicture* pic) {
  // Rounds up to whole MCUs: a width of 100 with h_max 2 gives (100 + 15) / 16 = 7 MCUs and a luma
  // stride of 112.
  const int mcus_x = (d->frame_x + 8 * d->h_max - 1) / (8 * d->h_max);
  const int mcus_y = (d->frame_y + 8 * d->v_max - 1) / (8 * d->v_max);
  // A scan of one component covers only the blocks its own size needs. With 2 x 2 sampling and a
  // width of 100 that is 13 blocks or 104 samples, short of the 112 in a row of the plane.
  const bool partial = d->ns < d->nf || (d->ns == 1 && (d->h_max > 1 || d->v_max > 1));
  pic->luma_stride = mcus_x * d->h_max * 8;
  pic->luma_rows = mcus_y * d->v_max * 8;
  pic->plane_y = plane_alloc(size_t(pic->luma_stride) * pic->luma_rows, 0, partial);
  // Planes made before a failure stay in the picture, and whoever frees the picture frees them
  // too.
  if (!pic->plane_y) return false;
  if (d->nf > 1) {
    // One geometry serves both chroma planes because read_sof has refused frames whose second and
    // third components differ in sampling.
    pic->chroma_stride = mcus_x * d->comp_h[1] * 8;
    pic->chroma_rows = mcus_y * d->comp_v[1] * 8;
    const size_t n = size_t(pic->chroma_stride) * pic->chroma_rows;
    pic->plane_u = plane_alloc(n, 128, partial);
    if (!pic->plane_u) return false;
    if (d->nf > 2) {
      pic->plane_v = plane_alloc(n, 128, partial);
      if (!pic->plane_v) return false;
    }
  }
  return true;
}

// Decodes the blocks of one MCU of scan component j. Edge MCUs of a picture
// the decoder does not own go through a scratch area, and only their part
// inside the frame is copied.
inline void decode_mcu_comp(JpegDecoder* d, const JpegMcuLayout::Comp& c, int j, int mx, int my, bool scratch) {
  // Widened before multiplying, so that the offset is not computed in int.
  uint8_t* at = c.base + std::ptrdiff_t(my) * c.v * 8 * c.stride + std::ptrdiff_t(mx) * c.h * 8;
  const int n = c.h * c.v;
  if (!scratch) {
    for (int b = 0; b < n; b++) jpeg_DecoderHuffmanDrawData(d, at + c.off[b], c.stride, j);
    return;
  }
  alignas(16) uint8_t tmp[16 * 16];
  // Lays the blocks out as they lie in the picture, with a stride of 16: for h = 2, block 3 is in
  // row 1, column 1, at 1 * 8 * 16 + 8 = 136.
  for (int b = 0; b < n; b++) jpeg_DecoderHuffmanDrawData(d, tmp + (b / c.h) * 8 * 16 + (b % c.h) * 8, 16, j);
  // With vis_w 100, h = 2 and mx = 6, 100 - 96 = 4 columns are copied out of 16.
  const int w = std::min(c.h * 8, c.vis_w - mx * c.h * 8);
  const int h = std::min(c.v * 8, c.vis_h - my * c.v * 8);
  for (int r = 0; r < h; r++) std::memcpy(at + std::ptrdiff_t(r) * c.stride, tmp + r * 16, size_t(std::max(w, 0)));
}

void decode_mcus(JpegDecoder* d, const JpegMcuLayout& L) {
  // With no interval the counter starts so high that it cannot reach 0 within the largest frame
  // accepted.
  const int interval = d->restart_interval > 0 ? d->restart_interval : INT_MAX;
  int counter = interval;
  const bool own = d->own_picture;
  for (int my = 0; my < L.mcus_y; my++) {
    const bool edge_row = L.edge_y && my == L.mcus_y - 1;
    for (int mx = 0; mx < L.mcus_x; mx++) {
      // Tested before an MCU rather than after one, so no restart marker is looked for behind the
      // last MCU. With an interval of 4 and 10 MCUs the restarts come before MCUs 4 and 8.
      if (counter == 0) {
        // DC values are coded as differences, and each restart interval begins again from a
        // prediction of 0.
        for (int i = 0; i < 4; i++) d->dc_pred[i] = 0;
        zel::jpeg_huffman_restart(d->huff);
        counter = interval;
      }
      // A picture made by the decoder has room for whole MCUs, so its edge blocks are written
      // straight into the planes.
      const bool scratch = !own && (edge_row || (L.edge_x && mx == L.mcus_x - 1));
      for (int j = 0; j < d->ns; j++) decode_mcu_comp(d, L.comp[j], j, mx, my, scratch);
      counter--;
    }
  }
}

}  // namespace

extern "C" {

// Only peeks: the position does not move. It wants more than 10 bytes left, a start-of-image
// marker and, right behind it, another marker from 0xC0 to 0xFE.
int jpeg_is_start(const JpegSource* s) {
  if (!s || !s->data || s->pos >= s->size || s->size - s->pos <= 10) return 0;
  const uint8_t* p = s->data + s->pos;
  return p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF && p[3] >= 0xC0 && p[3] <= 0xFE;
}

int jpeg_decode_header(JpegDecoder* d) {
  if (!jpeg_is_start(d->source)) {
    fail(d);
  } else {
    read_markers(d);
    // read_sof stores nf before it checks it, so the type is also set for a frame refused for its
    // component count.
    if (d->nf == 1) d->type = 1;
    else if (d->nf == 3) d->type = 2;
    else if (d->nf == 2 || d->nf == 4) d->type = 0;
  }
  // Must follow the parse, since it fills only the slots the picture's own tables left empty. It
  // runs after a failed parse as well.
  install_defaults(d);
  return failed(d) ? 1 : 0;
}

// A return of 0 means only that the decoder exists; whether the header was good is in its flags.
// The source is kept by pointer and must outlive its use by the decoder. The zeroed record
// matters, as null table slots mean empty.
int jpeg_decode_init(JpegDecoder** slot, JpegSource* source) {
  if (!slot || !source || !source->data) return 1;
  auto* d = static_cast<JpegDecoder*>(kzalloc(sizeof(JpegDecoder), 0));
  if (!d) return 1;
  *slot = d;
  d->source = source;
  jpeg_decode_header(d);
  return 0;
}

// Returns 0 in every case, so the caller has to look at the flags. Huffman and quantisation tables
// survive from the picture before; clearing comps_done is what permits another scan to be decoded.
int jpeg_decode_reset(JpegDecoder* d, JpegSource* source) {
  d->comps_done = 0;
  d->source = source;
  // Every picture is read afresh: tables a later picture defines replace the
  // earlier ones, and a restart interval holds only for the picture that
  // defines it.
  d->flags = 0;
  d->restart_interval = 0;
  d->sof_seen = 0;
  d->ns = 0;
  if (!source || !source->data) {
    fail(d);
    return 0;
  }
  jpeg_decode_header(d);
  return 0;
}

void jpeg_read_image(JpegDecoder* d) {
  if (d->ns <= 0 || failed(d)) return;
  // One scan is decoded per picture; comps_done stays set until the next reset.
  if (d->comps_done) return;
  for (int i = 0; i < 4; i++) d->dc_pred[i] = 0;
  if (d->ns > d->nf) return fail(d);

  // Lives on this stack frame. d->layout points to it only while the MCU loop runs and is cleared
  // before the return.
  JpegMcuLayout L{};
  int map[4];
  for (int j = 0; j < d->ns; j++) {
    int k = -1;
    for (int i = 0; i < d->nf; i++)
      if (d->comp_id[i] == d->scan_cs[j]) {
        k = i;
        break;
      }
    if (k < 0 || d->scan_td[j] > 3 || d->scan_ta[j] > 3) return fail(d);
    // Borrowed pointers: read_dht frees a slot's table when it replaces it, so these hold good
    // only until the next DHT segment for that slot.
    d->scan_dc[j] = d->dc_tab[d->scan_td[j]];
    d->scan_ac[j] = d->ac_tab[d->scan_ta[j]];
    d->scan_q[j] = d->qtab[d->comp_tq[k]];
    if (!d->scan_dc[j] || !d->scan_ac[j]) return fail(d);  // no such table
    map[j] = k;
  }
  d->blocks_x = (d->frame_x + 7) / 8;
  d->blocks_y = (d->frame_y + 7) / 8;

  JpegPicture* pic = d->picture;
  d->own_picture = !pic;
  if (!pic) {
    pic = static_cast<JpegPicture*>(kzalloc(sizeof(JpegPicture), 0));
    if (!pic) return fail(d);
    // Stored before the planes are made, so that after a failure the caller can still reach the
    // picture and free it.
    d->picture = pic;
    if (!make_planes(d, pic)) return fail(d);
  }
  pic->width = d->frame_x;
  pic->height = d->frame_y;

  const int X = d->frame_x, Y = d->frame_y;
  // In a scan of one component an MCU is a single block, and the count follows that component's
  // size. For chroma at half width in a frame 100 wide, w = 50, which gives 7 blocks and edge_x =
  // 50 & 7 = 2.
  if (d->ns == 1) {
    const int k = map[0];
    const int w = (X * d->comp_h[k] + d->h_max - 1) / d->h_max, h = (Y * d->comp_v[k] + d->v_max - 1) / d->v_max;
    L.mcus_x = (w + 7) / 8;
    L.mcus_y = (h + 7) / 8;
    L.edge_x = w & 7;
    L.edge_y = h & 7;
  } else {
    L.mcus_x = (X + 8 * d->h_max - 1) / (8 * d->h_max);
    L.mcus_y = (Y + 8 * d->v_max - 1) / (8 * d->v_max);
    // The mask works because the MCU size is 8 or 16. For a width of 100 and h_max 2, 100 & 15 =
    // 4: the last MCU passes the frame's edge.
    L.edge_x = X & (8 * d->h_max - 1);
    L.edge_y = Y & (8 * d->v_max - 1);
  }
  for (int j = 0; j < d->ns; j++) {
    const int k = map[j];
    JpegMcuLayout::Comp& c = L.comp[j];
    c.h = d->ns == 1 ? 1 : d->comp_h[k];
    c.v = d->ns == 1 ? 1 : d->comp_v[k];
    uint8_t* plane = k == 0 ? pic->plane_y : k == 1 ? pic->plane_u : pic->plane_v;
    c.stride = k == 0 ? pic->luma_stride : pic->chroma_stride;
    const int rows = k == 0 ? pic->luma_rows : pic->chroma_rows;
    // The origin is given in luma samples and scaled to this component, rounding down: x = 32
    // becomes 16 in a half-width chroma plane.
    const int64_t x0 = int64_t(pic->x) * d->comp_h[k] / d->h_max, y0 = int64_t(pic->y) * d->comp_v[k] / d->v_max;
    c.vis_w = (X * d->comp_h[k] + d->h_max - 1) / d->h_max;
    c.vis_h = (Y * d->comp_v[k] + d->v_max - 1) / d->v_max;
    // The frame's area of this component must lie inside its plane; a
    // picture the decoder made holds whole MCUs.
    const int64_t need_w = d->own_picture ? int64_t(L.mcus_x) * c.h * 8 : c.vis_w;
    const int64_t need_h = d->own_picture ? int64_t(L.mcus_y) * c.v * 8 : c.vis_h;
    // The bounds are compared in 64 bits, and base is formed only after they hold. A null plane is
    // refused too, such as chroma planes absent from the given picture.
    if (!plane || pic->x < 0 || pic->y < 0 || c.stride <= 0 || rows <= 0 || x0 + need_w > c.stride ||
        y0 + need_h > rows)
      return fail(d);
    c.base = plane + y0 * c.stride + x0;
    // For h = 2 and a stride of 112, block 3 starts at 8 * 112 + 8 = 904 bytes from the MCU's
    // corner.
    for (int b = 0; b < c.h * c.v; b++) c.off[b] = (b / c.h) * 8 * c.stride + (b % c.h) * 8;
  }

  JpegSource* s = d->source;
  if (jpeg_DecoderHuffmanCreate(&d->huff)) return fail(d);
  jpeg_DecoderHuffmanSetBuffer(d->huff, s->data + s->pos, s->size - s->pos);
  d->comps_done += d->ns;
  d->layout = &L;
  decode_mcus(d, L);
  d->layout = nullptr;
  // The bit reader counts from the scan's first byte, so its position is added to the source's
  // own, limited to the bytes that were left.
  s->pos += std::min(d->huff->pos, s->size - s->pos);
  jpeg_DecoderHuffmanDelete(d->huff);
  // Cleared so that jpeg_decode_free does not delete the state again and jpeg_decode_mcus does
  // nothing between scans.
  d->huff = nullptr;
}

// With a null picture the decoder makes one, and on success the caller owns it. After a failure a
// picture made here is freed, while one passed in is left to its owner.
JpegPicture* jpeg_decode_yuv(JpegPicture* picture, JpegDecoder* d) {
  if (!d || failed(d)) return nullptr;
  d->picture = picture;
  jpeg_read_image(d);
  if (failed(d)) {
    if (!picture && d->picture) jpeg_picture_free(d->picture);
    d->picture = nullptr;
    return nullptr;
  }
  return d->picture;
}

void jpeg_picture_free(JpegPicture* p) {
  if (!p) return;
  kfree(p->plane_y);
  kfree(p->plane_u);
  kfree(p->plane_v);
  kfree(p);
}

// Neither the source nor the picture is freed here; both stay with the caller.
void jpeg_decode_free(JpegDecoder* d) {
  if (!d) return;
  for (int i = 0; i < 4; i++) {
    jpeg_DecoderHuffmanDeleteTable(d->dc_tab[i]);
    jpeg_DecoderHuffmanDeleteTable(d->ac_tab[i]);
  }
  jpeg_DecoderHuffmanDelete(d->huff);
  kfree(d);
}

int jpeg_decode_depth(const JpegDecoder* d) { return d->precision; }
int jpeg_decode_type(const JpegDecoder* d) { return d->type; }

// Needs chroma sampled 1 x 1: luma 1 x 1 gives 1 (4:4:4), 2 x 1 gives 2 (4:2:2) and 2 x 2 gives 3
// (4:2:0). Other layouts give 0, even those the decoder accepts, such as luma 1 x 2.
int jpeg_decode_rate(const JpegDecoder* d) {
  if (d->nf != 3 || d->comp_h[1] != 1 || d->comp_v[1] != 1 || d->comp_h[2] != 1 || d->comp_v[2] != 1) return 0;
  if (d->comp_h[0] == 1 && d->comp_v[0] == 1) return 1;
  if (d->comp_h[0] == 2 && d->comp_v[0] == 1) return 2;
  if (d->comp_h[0] == 2 && d->comp_v[0] == 2) return 3;
  return 0;
}

// Any mode other than JPEG_MARKERS_DECODE is treated as header mode.
void jpeg_read_markers(JpegDecoder* d, int mode) {
  if (!d || !d->source) return;
  read_markers(d, mode == JPEG_MARKERS_DECODE);
}

void jpeg_read_dht(JpegSource* source, JpegDecoder* d) {
  if (!source || !d) return;
  Src in{source};
  read_dht(d, in);
}

void jpeg_decode_mcus(JpegDecoder* d) {
  if (!d || !d->layout || !d->huff) return;
  decode_mcus(d, *d->layout);
}

// The result is the position just behind the marker code, and the code itself is left in
// d->marker. When no marker is found, that is 0xD9.
uint32_t jpeg_find_marker(JpegSource* source, JpegDecoder* d) {
  Src in{source};
  next_marker(d, in);
  return source->pos;
}

// The outcome shows in d->ns: above 0 for a usable header, 0 for a refused one, -1 when the length
// is missing.
void jpeg_read_sos(JpegSource* source, JpegDecoder* d) {
  Src in{source};
  read_scan_header(d, in);
}

// Passes over the segment without reading its contents. A length below 2 skips nothing beyond the
// length field and raises no error.
void jpeg_read_app0(JpegSource* source, JpegDecoder*) {
  Src in{source};
  const int len = in.be16();
  if (len >= 2) in.skip(uint32_t(len - 2));
}

}  // extern "C"
