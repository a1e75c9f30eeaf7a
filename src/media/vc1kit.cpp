// The VC-1 decoder kit over libavcodec. Each coded unit arrives alone through
// the kit's bit reader; the kit reads the headers it needs itself (profile,
// level, sizes, picture types, frame coding mode), calls the header hooks
// with what it read, and hands the units to libavcodec one picture behind:
// a frame unit is kept until the next frame (or the flush), so that slice
// and field units that follow it go into the same packet. A picture given out
// is left in the workspace as the kit's own decoded picture, which the
// adapter copies into its output picture; field pairs are written field by
// field into the output picture.
#include "media/vc1kit.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "media/vc1d_decoder.h"

// Turns units that arrive one by one into libavcodec packets, and libavcodec's frames back into
// kit pictures. Every decode call works on this shared state through ws->codec: the sequence and
// entry-point calls store escaped headers, the frame call submits the old packet before it starts
// a new one in pending, slice and field calls append to that, and the flush submits the last.
// submit_pending() opens the codec on demand, sends, and lets receive() set ready, which report()
// clears as it hands the picture over. Initialise comes first, then a sequence (and an entry point
// for the advanced profile), or the first submission ends in NotReady.
struct vc1KitCodec {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  // Two frames used in turn. ws->current_frame holds bare pointers into frames[cur], so that frame
  // has to stay referenced until a newer one has replaced it.
  AVFrame* frames[2] = {nullptr, nullptr};
  int cur = 0;
  std::vector<uint8_t> seq;    // simple/main: the sequence-layer data; advanced: the escaped unit
  std::vector<uint8_t> entry;  // advanced: the escaped entry-point unit
  bool entry_inband = false;   // an entry point to put before the next frame
  // Starts true so that the first submission opens the codec; set again when the bytes of the
  // sequence change.
  bool reopen = true;
  std::vector<uint8_t> pending;  // the next packet
  bool has_pending = false;
  bool pending_skip = false;  // a picture the kit skips: gives type 4, no samples
  int pending_type = vc1_PicNone;
  int pending_fcm = 0;
  int pending_field_order = 0;
  int pending_pair_type = 0;
  bool ready = false;  // a picture given out by the last submission, not yet reported
  int ready_type = vc1_PicNone;
  // sequence and entry-point values the header reading needs
  int max_b_frames = 0, rangered = 0, finterp = 0, interlace = 0, tfcntr = 0, pulldown = 0, psf = 0;
  int hrd_buckets = 0;  // leaky buckets of the sequence's HRD parameters (their fullness is in each entry point)

  // The libavcodec free calls accept null pointers, so this also works after a set-up that got
  // only some of its allocations. Freeing the context frees its extradata too.
  ~vc1KitCodec() {
    avcodec_free_context(&ctx);
    av_packet_free(&pkt);
    av_frame_free(&frames[0]);
    av_frame_free(&frames[1]);
  }
};

namespace {

std::atomic<int> tables_ready{0};
// One buffer per thread: vc1_kit_last_trace() shows the calling thread's own last message, and the
// next trace on that thread overwrites it. Text beyond 255 characters is cut.
thread_local char last_trace[256];

void trace(const char* fmt, va_list ap) { std::vsnprintf(last_trace, sizeof last_trace, fmt, ap); }

// MSB-first reader over an unescaped unit; -1 once the bits run out.
struct Bits {
  const uint8_t* p;
  uint32_t n, pos = 0;
  Bits(const uint8_t* data, uint32_t nbits) : p(data), n(nbits) {}
  // Reads up to 24 bits. A failed read moves pos to the end, so later reads of one or more bits
  // fail as well; callers can therefore test just the last value of a run. Example: byte 0xC5
  // (1100 0101) gives 3 for get(2), then 0 for get(3), then 5 for get(3).
  int get(int k) {
    if (k < 0 || k > 24 || pos + uint32_t(k) > n) {
      pos = n;
      return -1;
    }
    int v = 0;
    for (int i = 0; i < k; ++i, ++pos) v = (v << 1) | ((p[pos >> 3] >> (7 - (pos & 7))) & 1);
    return v;
  }
  bool ok() const { return pos <= n; }
};

// The reader starts at bit 0 whatever b->position says and never moves it, so one unit can be
// parsed by several calls.
Bits bits_of(const vc1DEC_Bitstream* b) { return Bits(b->data, b->data ? b->bits : 0); }

// Puts a 3 between two zero bytes and a following byte of 0 to 3, so that no start code can appear
// inside the payload: 00 00 01 becomes 00 00 03 01, and four zeros become 00 00 03 00 00. The
// input must be unescaped, since existing escapes would be escaped again.
std::vector<uint8_t> escape(const uint8_t* data, uint32_t len) {
  std::vector<uint8_t> out;
  out.reserve(len + len / 64 + 4);
  int zeros = 0;
  for (uint32_t i = 0; i < len; ++i) {
    if (zeros >= 2 && data[i] <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(data[i]);
    zeros = data[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

// The start code is written outside the escaping, or it would be broken up itself. The payload is
// taken by bytes, not bits, so a trim of the reader does not shorten what libavcodec gets. An
// empty unit adds the four start code bytes alone.
void append_unit(std::vector<uint8_t>& to, uint8_t suffix, const vc1DEC_Bitstream* b) {
  const uint8_t sc[4] = {0, 0, 1, suffix};
  to.insert(to.end(), sc, sc + 4);
  if (b->data && b->bytes) {
    const std::vector<uint8_t> e = escape(b->data, b->bytes);
    to.insert(to.end(), e.begin(), e.end());
  }
}

struct LevelLimit {
  uint16_t buffer;  // VBV buffer, units of 16,384 bits
  uint16_t mbs;     // macroblocks per picture
};
// Indexed directly by level, so the order of the rows matters. The first row stands for 20 x
// 16,384 = 327,680 bits and 99 macroblocks, such as 11 x 9 for 176 x 144.
constexpr LevelLimit kSimple[] = {{20, 99}, {77, 396}};
constexpr LevelLimit kMain[] = {{306, 396}, {611, 1620}, {2442, 8192}};
constexpr LevelLimit kAdvanced[] = {{250, 396}, {1250, 1620}, {2500, 3240}, {5500, 8192}, {16500, 16384}};

// The sign is tested before the cast, because a negative level would turn into a huge index. Level
// 255 lies past the end of each table and gives null.
const LevelLimit* level_limit(int32_t profile, int32_t level) {
  if (level < 0) return nullptr;
  const auto lv = size_t(level);
  switch (profile) {
    case vc1_ProfileSimple: return lv < std::size(kSimple) ? &kSimple[lv] : nullptr;
    case vc1_ProfileMain: return lv < std::size(kMain) ? &kMain[lv] : nullptr;
    case vc1_ProfileAdvanced: return lv < std::size(kAdvanced) ? &kAdvanced[lv] : nullptr;
    default: return nullptr;
  }
}

constexpr uint32_t kMaxSide = 4096;

int to_kit_type(AVPictureType t) {
  switch (t) {
    case AV_PICTURE_TYPE_I: return vc1_PicI;
    case AV_PICTURE_TYPE_B: return vc1_PicB;
    case AV_PICTURE_TYPE_BI: return vc1_PicBI;
    default: return vc1_PicP;
  }
}

// Called from submit_pending() rather than from the header calls, because the advanced profile
// needs both its sequence and its entry point in the extradata. Does nothing while an open context
// still matches the sequence.
int open_codec(vc1DEC_Workspace* ws) {
  vc1KitCodec* c = ws->codec;
  if (c->ctx && !c->reopen) return 0;
  avcodec_free_context(&c->ctx);
  const bool adv = ws->profile == vc1_ProfileAdvanced;
  if (c->seq.empty() || (adv && c->entry.empty())) return vc1_ResultNotReady;
  const AVCodec* codec = avcodec_find_decoder(adv ? AV_CODEC_ID_VC1 : AV_CODEC_ID_WMV3);
  if (!codec) return vc1_ResultUnsupported;
  c->ctx = avcodec_alloc_context3(codec);
  if (!c->ctx) return vc1_ResultNoMemory;
  // Simple and main pass their four sequence bytes; advanced passes both units with start codes.
  // libavcodec wants zeroed padding behind the data and frees the buffer itself, hence av_mallocz.
  std::vector<uint8_t> extra = c->seq;
  if (adv) extra.insert(extra.end(), c->entry.begin(), c->entry.end());
  c->ctx->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!c->ctx->extradata) return vc1_ResultNoMemory;
  std::memcpy(c->ctx->extradata, extra.data(), extra.size());
  c->ctx->extradata_size = int(extra.size());
  // The simple and main sequence data read by this kit carries no picture size, so the decoder has
  // to be told it here.
  c->ctx->coded_width = c->ctx->width = ws->coded_width;
  c->ctx->coded_height = c->ctx->height = ws->coded_height;
  // Frame threading would hold back further pictures and upset the one-picture delay.
  c->ctx->thread_count = 1;
  if (avcodec_open2(c->ctx, codec, nullptr) < 0) {
    avcodec_free_context(&c->ctx);
    return vc1_ResultBadHeader;
  }
  // Pictures come out as they are decoded: the kit itself keeps each frame
  // until the next unit, which is the one picture of delay the player
  // expects (libavcodec's own reordering delay would add a second one).
  c->ctx->has_b_frames = 0;
  c->reopen = false;
  // The newest entry point has just gone in with the extradata, so it need not be repeated before
  // the next frame.
  c->entry_inband = false;
  return 0;
}

// Records pointers and sizes and copies no samples. The pending_* values still describe the packet
// just sent, because DecodeFrame submits before it overwrites them.
void keep_frame(vc1DEC_Workspace* ws, const AVFrame* f) {
  vc1KitCodec* c = ws->codec;
  ws->other_frame = ws->current_frame;
  vc1DEC_DecodedPicture& d = ws->current_frame;
  for (int i = 0; i < 3; ++i) {
    d.planes[i] = f->data[i];
    d.strides[i] = f->linesize[i];
  }
  d.width = uint32_t(f->width);
  d.height = uint32_t(f->height);
  d.fcm = c->pending_fcm;
  d.field_order = c->pending_field_order;
  d.field_pair_type = c->pending_pair_type;
  d.usable[0] = 1;
  d.usable[1] = 0;
  // Points into the workspace itself, so a workspace copied elsewhere would still refer to the old
  // one.
  ws->reference = &ws->other_frame;
}

// Receives one picture if libavcodec has one.
int receive(vc1DEC_Workspace* ws) {
  vc1KitCodec* c = ws->codec;
  // Alternates 0 and 1. The older frame is released for reuse while the one last given out stays
  // intact; cur changes only after a usable picture has arrived, so an error leaves the current
  // picture valid.
  const int next = c->cur ^ 1;
  av_frame_unref(c->frames[next]);
  const int r = avcodec_receive_frame(c->ctx, c->frames[next]);
  // Having no picture yet is not an error: ready stays as it was and report() answers Nothing.
  if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
  if (r < 0) return vc1_ResultBadData;
  const AVFrame* f = c->frames[next];
  // The rest of the kit assumes three 8-bit planes with chroma at half width and half height.
  if (f->format != AV_PIX_FMT_YUV420P || f->width <= 0 || f->height <= 0) {
    av_frame_unref(c->frames[next]);
    return vc1_ResultUnsupported;
  }
  c->cur = next;
  keep_frame(ws, f);
  c->ready = true;
  c->ready_type = to_kit_type(f->pict_type);
  return 0;
}

// Hands the kept units to libavcodec.
int submit_pending(vc1DEC_Workspace* ws) {
  vc1KitCodec* c = ws->codec;
  if (!c->has_pending) return 0;
  // Cleared before anything can fail, so a refused packet is not sent a second time.
  c->has_pending = false;
  // libavcodec never sees a skipped picture. It still counts as given out, so the caller gets one
  // result for it, and current_frame keeps the picture before it.
  if (c->pending_skip) {
    c->pending_skip = false;
    c->ready = true;
    c->ready_type = vc1_PicSkipped;
    return 0;
  }
  if (const int r = open_codec(ws)) return r;
  // Set for each packet, so a change of the workspace flag takes effect at the next submission
  // without reopening the codec.
  c->ctx->skip_loop_filter = ws->skip_loop_filter ? AVDISCARD_ALL : AVDISCARD_DEFAULT;
  av_packet_unref(c->pkt);
  if (av_new_packet(c->pkt, int(c->pending.size())) < 0) return vc1_ResultNoMemory;
  std::memcpy(c->pkt->data, c->pending.data(), c->pending.size());
  c->pending.clear();
  const int r = avcodec_send_packet(c->ctx, c->pkt);
  if (r < 0 && r != AVERROR(EAGAIN)) {
    vc1DEBUG_Warn("Picture refused by the decoder (%d)\n", r);
    return vc1_ResultBadData;
  }
  return receive(ws);
}

// Reports a picture given out into pic: its type, and its samples through
// the picture output hook.
int report(vc1DEC_Workspace* ws, vc1DEC_Picture* pic) {
  vc1KitCodec* c = ws->codec;
  if (!c->ready) return vc1_ResultNothing;
  // Each picture is reported once; a second call without a new submission returns Nothing.
  c->ready = false;
  // Emptied first so that pointers from an earlier picture cannot linger. For a skipped picture
  // the hook is not called and own stays empty.
  ws->own = vc1DEC_OwnPicture{};
  if (pic) pic->type = c->ready_type;
  if (c->ready_type != vc1_PicSkipped) vc1d_decoder_display_picture(ws, &ws->current_frame);
  return vc1_ResultOK;
}

// Frame header: picture type, frame coding mode, field order.
struct FrameHeader {
  int type = vc1_PicNone, fcm = 0, field_order = 0, pair_type = 0;
};

// Parses just far enough for the values in FrameHeader, in one of two layouts chosen by profile.
// It depends on the flags DecodeSequence stored: with a wrong flag, each later field would be read
// from the wrong bit.
bool read_frame_header(vc1DEC_Workspace* ws, const vc1DEC_Bitstream* b, FrameHeader& h) {
  vc1KitCodec* c = ws->codec;
  Bits r = bits_of(b);
  if (ws->profile != vc1_ProfileAdvanced) {
    if (c->finterp) r.get(1);
    r.get(2);  // frame count
    if (c->rangered) r.get(1);
    // One bit tells P from the rest. After it, a second bit exists only if the sequence allows B
    // frames: 1 is P, 01 is I, 00 is B. Without B frames a single 0 is I.
    const int p = r.get(1);
    if (p < 0) return false;
    if (p == 1) {
      h.type = vc1_PicP;
    } else if (c->max_b_frames) {
      const int q = r.get(1);
      if (q < 0) return false;
      h.type = q ? vc1_PicI : vc1_PicB;
    } else {
      h.type = vc1_PicI;
    }
    return true;
  }
  if (c->interlace) {
    const int a = r.get(1);
    // A prefix code: 0 is progressive, 10 frame interlace, 11 a field pair. A failed read passes
    // as a valid mode here, but the picture type read that follows fails too and rejects the
    // header.
    h.fcm = a <= 0 ? 0 : (r.get(1) == 1 ? 2 : 1);
  }
  if (h.fcm == 2) {
    // Three bits code the types of both fields; the table keeps the first field's. Value 2 gives P
    // and also sets pair_type.
    static constexpr int first[8] = {vc1_PicI, vc1_PicI, vc1_PicP, vc1_PicP, vc1_PicB, vc1_PicB, vc1_PicBI, vc1_PicBI};
    const int fp = r.get(3);
    if (fp < 0) return false;
    h.type = first[fp];
    h.pair_type = fp == 2 ? 1 : 0;
  } else {
    int ones = 0;
    // Counts leading ones, at most four: 0 is P, 10 is B, 110 is I, 1110 is BI and 1111 is
    // skipped. The last code has no closing zero, so the loop must not read a fifth bit.
    while (ones < 4) {
      const int bit = r.get(1);
      if (bit < 0) return false;
      if (!bit) break;
      ++ones;
    }
    static constexpr int by_ones[5] = {vc1_PicP, vc1_PicB, vc1_PicI, vc1_PicBI, vc1_PicSkipped};
    h.type = by_ones[ones];
  }
  if (c->tfcntr) r.get(8);
  if (c->pulldown) {
    // Both branches use up two bits. Only for interlaced content that is not psf does the first
    // give the field order: 1 means top field first, stored as 0.
    if (!c->interlace || c->psf) {
      r.get(2);
    } else {
      h.field_order = r.get(1) == 1 ? 0 : 1;
      r.get(1);
    }
  }
  return r.ok();
}

}  // namespace

extern "C" {

uint32_t vc1DEBUG_Zones = 0;

// Only records the text: even Fatal returns to its caller, which has to handle the error itself.
// All the trace calls share one buffer, so the last of them wins.
void vc1DEBUG_Fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  trace(fmt, ap);
  va_end(ap);
}
void vc1DEBUG_Warn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  trace(fmt, ap);
  va_end(ap);
}
void vc1DEBUG_Debug(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  trace(fmt, ap);
  va_end(ap);
}
void vc1DEBUG_Assert(const char* text, int line, const char* file) {
  std::snprintf(last_trace, sizeof last_trace, "Assert %s failed at line %d file %s\n", text, line, file);
}
const char* vc1_kit_last_trace(void) { return last_trace; }

// Only raises a flag. The level tables are compile-time constants and can be read before this call
// or after FreeTables.
void InitTables(void) { tables_ready.store(1); }
void FreeTables(void) { tables_ready.store(0); }
int vc1_kit_tables_ready(void) { return tables_ready.load(); }

uint32_t vc1GENTAB_LevelBuffer(int32_t profile, int32_t level) {
  const LevelLimit* l = level_limit(profile, level);
  return l ? l->buffer : 0;
}
uint32_t vc1GENTAB_LevelMacroblocks(int32_t profile, int32_t level) {
  const LevelLimit* l = level_limit(profile, level);
  return l ? l->mbs : 0;
}

// ----------------------------------------------------------------- bit reader

int vc1DECBIT_InitialiseBitstream(vc1DEC_Bitstream* b, uint8_t* data, uint32_t length, int unescape) {
  if (!b) return 1;
  if (!data) length = 0;
  // Works in place and changes the caller's buffer; o never gets ahead of i, so no unread byte is
  // overwritten. 00 00 03 01 shrinks to 00 00 01, while a 3 at the very end or before a byte above
  // 3 is kept as data.
  if (unescape && length) {
    uint32_t o = 0;
    int zeros = 0;
    for (uint32_t i = 0; i < length; ++i) {
      if (zeros >= 2 && data[i] == 3 && i + 1 < length && data[i + 1] <= 3) {
        zeros = 0;
        continue;
      }
      data[o++] = data[i];
      zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    length = o;
  }
  // The reader borrows the buffer, which has to outlive it. The owner field is left alone.
  b->data = data;
  b->bytes = length;
  b->bits = length * 8;
  b->position = 0;
  return 0;
}

// Drops trailing zero bytes, then the last 1 bit and the zeros under it. For A0 B0 00 the last
// used byte is B0 (1011 0000) with four low zeros, so bits becomes 8 + 7 - 4 = 11. A unit of
// nothing but zeros has no such bit and returns 1. The byte count is not changed.
int vc1DECBIT_TrimBuffer(vc1DEC_Bitstream* b) {
  if (!b) return 1;
  if (!b->bytes) {
    b->bits = 0;
    return 0;
  }
  uint32_t i = b->bytes;
  while (i > 0 && b->data[i - 1] == 0) --i;
  if (i == 0) return 1;
  const uint8_t last = b->data[i - 1];
  b->bits = (i - 1) * 8 + uint32_t(7 - __builtin_ctz(last));
  return 0;
}

uint32_t vc1DECBIT_ByteCountGet(const vc1DEC_Bitstream* b) { return b ? b->bytes : 0; }
uint8_t* vc1DECBIT_BufferGet(const vc1DEC_Bitstream* b) { return b ? b->data : nullptr; }
// Swaps the pointer alone: bytes, bits and position stay, so the new buffer must hold at least as
// much data.
void vc1DECBIT_BufferSet(vc1DEC_Bitstream* b, uint8_t* data) {
  if (b) b->data = data;
}
// Counts the bits left, not the total: with 11 bits and position 4 it returns 7. The comparison
// keeps the subtraction from wrapping when a trim has cut below the position.
uint32_t vc1DECBIT_BitCountGet(const vc1DEC_Bitstream* b) {
  return b && b->data && b->bits > b->position ? b->bits - b->position : 0;
}

// Unlike Bits::get, a read that fails leaves the position where it was, so the caller may try
// again with fewer bits.
int32_t vc1DECBIT_GetBits(vc1DEC_Bitstream* b, int n) {
  if (!b || !b->data || n < 0 || n > 24 || b->position + uint32_t(n) > b->bits) return -1;
  Bits r(b->data, b->bits);
  r.pos = b->position;
  const int v = r.get(n);
  b->position = r.pos;
  return v;
}

// ------------------------------------------------------------------- decoder

int vc1DEC_DecoderRequirements(uint32_t* size, vc1DEC_DecoderSetup* setup, vc1DEC_Bitstream* bits) {
  // setup is both input and output. For simple and main the caller must have filled in the size;
  // for advanced it is taken from the header.
  if (!size || !setup || !bits) return vc1_ResultBadHeader;
  Bits r = bits_of(bits);
  const int profile = r.get(2);
  if (profile < 0) return vc1_ResultBadHeader;
  if (profile == vc1_ProfileAdvanced) {
    const int level = r.get(3);
    // Passes over 11 bits to reach the size fields.
    r.get(2 + 3 + 5 + 1);
    const int mw = r.get(12), mh = r.get(12);
    if (mh < 0) return vc1_ResultBadHeader;
    setup->profile = profile;
    setup->eLevel = level;
    // Sizes are coded as half the side less one: 359 gives 2 x 360 = 720.
    setup->width = uint16_t(2 * (mw + 1));
    setup->height = uint16_t(2 * (mh + 1));
  } else if (profile == vc1_ProfileSimple || profile == vc1_ProfileMain) {
    if (bits->bits < 32) return vc1_ResultBadHeader;
    setup->profile = profile;
  } else {
    return vc1_ResultUnsupported;
  }
  if (setup->width == 0 || setup->height == 0 || setup->width > kMaxSide || setup->height > kMaxSide)
    return vc1_ResultBadHeader;
  // Finds the lowest level whose macroblock limit holds the picture, with sides rounded up to
  // whole blocks. Main at 640 x 480 has 40 x 30 = 1200 blocks, above 396 but within 1620, so level
  // 1. If none fits, the level stays unknown.
  if (setup->eLevel == vc1_LevelUnknown && setup->profile != vc1_ProfileAdvanced) {
    const uint32_t mbs = ((setup->width + 15u) / 16u) * ((setup->height + 15u) / 16u);
    for (int32_t lv = 0; lv < 3; ++lv) {
      const uint32_t limit = vc1GENTAB_LevelMacroblocks(setup->profile, lv);
      if (limit && mbs <= limit) {
        setup->eLevel = lv;
        break;
      }
    }
  }
  *size = uint32_t(sizeof(vc1DEC_Workspace));
  return 0;
}

// The codec pointer is stored last, once every allocation has succeeded. An earlier codec is not
// freed here, so Release must come between two calls. The skip flags and the output picture are
// not touched.
int vc1DEC_DecoderInitialise(vc1DEC_Workspace* ws, const vc1DEC_DecoderSetup* setup) {
  if (!ws || !setup) return vc1_ResultBadHeader;
  ws->profile = setup->profile;
  ws->coded_width = setup->width;
  ws->coded_height = setup->height;
  ws->level = setup->eLevel;
  ws->pic_type = vc1_PicNone;
  auto* c = new (std::nothrow) vc1KitCodec;
  if (!c) return vc1_ResultNoMemory;
  c->pkt = av_packet_alloc();
  c->frames[0] = av_frame_alloc();
  c->frames[1] = av_frame_alloc();
  if (!c->pkt || !c->frames[0] || !c->frames[1]) {
    delete c;
    return vc1_ResultNoMemory;
  }
  ws->codec = c;
  return 0;
}

// May be called twice, as the codec pointer is cleared. The picture records go too, because they
// point into frames that were just freed.
void vc1DEC_DecoderRelease(vc1DEC_Workspace* ws) {
  if (!ws) return;
  delete ws->codec;
  ws->codec = nullptr;
  ws->own = vc1DEC_OwnPicture{};
  ws->current_frame = vc1DEC_DecodedPicture{};
  ws->other_frame = vc1DEC_DecodedPicture{};
  ws->reference = nullptr;
}

int vc1DEC_DecodeSequence(vc1DEC_Workspace* ws, vc1DEC_Bitstream* bits) {
  if (!ws || !ws->codec || !bits) return vc1_ResultBadHeader;
  vc1KitCodec* c = ws->codec;
  Bits r = bits_of(bits);
  vc1d_decoder_sequence_layer_start(ws);
  const int profile = r.get(2);
  // The profile may move between simple and main but not to or from advanced, since header layout
  // and libavcodec decoder were settled by the workspace's profile.
  if (profile < 0 || (profile == vc1_ProfileAdvanced) != (ws->profile == vc1_ProfileAdvanced)) return vc1_ResultBadHeader;
  if (profile == 2) return vc1_ResultUnsupported;
  // Built aside and compared with the stored one at the end, so that a repeated, identical
  // sequence leaves the open decoder and its reference pictures alone.
  std::vector<uint8_t> seq;
  if (profile != vc1_ProfileAdvanced) {
    r.get(2);
    vc1d_decoder_set_frmrtq_postproc(ws, r.get(3));
    vc1d_decoder_set_bitrtq_postproc(ws, r.get(5));
    vc1d_decoder_set_loop_filter(ws, r.get(1));
    r.get(1);
    vc1d_decoder_set_multires(ws, r.get(1));
    vc1d_decoder_set_res_fasttx(ws, r.get(1));
    vc1d_decoder_set_fastuvmc(ws, r.get(1));
    vc1d_decoder_set_extended_mv(ws, r.get(1));
    vc1d_decoder_set_dquant(ws, r.get(2));
    vc1d_decoder_set_vstransform(ws, r.get(1));
    r.get(1);
    vc1d_decoder_set_overlap(ws, r.get(1));
    vc1d_decoder_set_resync_marker(ws, r.get(1));
    c->rangered = r.get(1);
    vc1d_decoder_set_rangered(ws, c->rangered);
    c->max_b_frames = r.get(3);
    vc1d_decoder_set_max_b_frames(ws, c->max_b_frames);
    vc1d_decoder_set_quantizer_mode(ws, r.get(2));
    c->finterp = r.get(1);
    vc1d_decoder_set_finterpflag(ws, c->finterp);
    r.get(1);
    // The fields above add up to exactly 32 bits, the four bytes copied next.
    if (!r.ok() || r.pos > r.n || bits->bits < 32) return vc1_ResultBadHeader;
    seq.assign(bits->data, bits->data + 4);
  } else {
    const int level = r.get(3);
    r.get(2);
    vc1d_decoder_set_frmrtq_postproc(ws, r.get(3));
    vc1d_decoder_set_bitrtq_postproc(ws, r.get(5));
    vc1d_decoder_set_postprocflag(ws, r.get(1));
    const int mw = r.get(12), mh = r.get(12);
    c->pulldown = r.get(1);
    vc1d_decoder_set_broadcast(ws, c->pulldown);
    c->interlace = r.get(1);
    vc1d_decoder_set_interlace(ws, c->interlace);
    c->tfcntr = r.get(1);
    vc1d_decoder_set_tfcntrflag(ws, c->tfcntr);
    c->finterp = r.get(1);
    vc1d_decoder_set_finterpflag(ws, c->finterp);
    r.get(1);
    c->psf = r.get(1);
    vc1d_decoder_set_psf(ws, c->psf);
    const int display_ext = r.get(1);
    if (display_ext < 0 || mh < 0) return vc1_ResultBadHeader;
    vc1d_decoder_set_displayext(ws, display_ext);
    const uint32_t w = 2u * uint32_t(mw + 1), h = 2u * uint32_t(mh + 1);
    if (w > kMaxSide || h > kMaxSide) return vc1_ResultBadHeader;
    // The display extension and the HRD parameters: the entry points carry
    // one fullness byte per leaky bucket before their coded size.
    if (display_ext == 1) {
      r.get(14);  // display width
      r.get(14);  // display height
      // The short circuit matters: the 4-bit code is present only after a 1 flag, and the 16 bits
      // only after code 15.
      if (r.get(1) == 1 && r.get(4) == 15) r.get(16);  // aspect ratio (with its explicit sizes)
      if (r.get(1) == 1) {                             // frame rate
        if (r.get(1) == 0)
          r.get(12);  // numerator and denominator indices
        else
          r.get(16);  // explicit rate
      }
      if (r.get(1) == 1) r.get(24);  // colour primaries, transfer, matrix
    }
    // The number of buckets is enough; the remaining HRD data is not parsed, and libavcodec gets
    // the whole unit anyway.
    const int hrd = r.get(1) == 1 ? r.get(5) : 0;
    c->hrd_buckets = hrd > 0 ? hrd : 0;
    append_unit(seq, 0x0F, bits);
    if (seq != c->seq) {
      // A frame still kept belongs to the old sequence: it is decoded now and
      // given out by the next call.
      if (c->has_pending && submit_pending(ws)) vc1DEBUG_Warn("Last picture of a sequence lost\n");
    }
    ws->coded_width = uint16_t(w);
    ws->coded_height = uint16_t(h);
    ws->level = level;
  }
  if (seq != c->seq) {
    c->seq = std::move(seq);
    c->reopen = true;
  }
  vc1d_decoder_sequence_layer_end(ws);
  return 0;
}

int vc1DEC_DecodeEntryPoint(vc1DEC_Workspace* ws, vc1DEC_Bitstream* bits) {
  if (!ws || !ws->codec || !bits) return vc1_ResultBadHeader;
  if (ws->profile != vc1_ProfileAdvanced) return vc1_ResultBadHeader;
  vc1KitCodec* c = ws->codec;
  Bits r = bits_of(bits);
  r.get(2);  // broken link, closed entry
  vc1d_decoder_set_panscanflag(ws, r.get(1));
  vc1d_decoder_set_refdistflag(ws, r.get(1));
  vc1d_decoder_set_loop_filter(ws, r.get(1));
  vc1d_decoder_set_fastuvmc(ws, r.get(1));
  const int ext_mv = r.get(1);
  vc1d_decoder_set_extended_mv(ws, ext_mv);
  vc1d_decoder_set_dquant(ws, r.get(2));
  vc1d_decoder_set_vstransform(ws, r.get(1));
  vc1d_decoder_set_overlap(ws, r.get(1));
  const int quantizer = r.get(2);
  // Since failed reads persist, this one test covers all the fields before it.
  if (quantizer < 0) return vc1_ResultBadHeader;
  // A coded size above the sequence's largest would have the decoder make
  // pictures of up to 8192 x 8192 samples from a stream announced as small.
  for (int i = 0; i < c->hrd_buckets; ++i) r.get(8);
  if (r.get(1) == 1) {
    const int cw = r.get(12), ch = r.get(12);
    if (ch < 0) return vc1_ResultBadHeader;
    const uint32_t w = 2u * uint32_t(cw + 1), h = 2u * uint32_t(ch + 1);
    if (w > ws->coded_width || h > ws->coded_height) {
      vc1DEBUG_Warn("Entry point refused: coded size %u x %u above the sequence's %u x %u\n", unsigned(w), unsigned(h),
                    unsigned(ws->coded_width), unsigned(ws->coded_height));
      return vc1_ResultBadHeader;
    }
  }
  // Set only after the coded size has been accepted.
  vc1d_decoder_set_quantizer_mode(ws, quantizer);
  std::vector<uint8_t> ep;
  append_unit(ep, 0x0E, bits);
  c->entry = std::move(ep);
  // An open decoder gets the new entry point in front of the next frame; otherwise open_codec()
  // will put it in the extradata. A second entry point before that frame replaces the first.
  if (c->ctx && !c->reopen) c->entry_inband = true;
  return 0;
}

int vc1DEC_DecodeFrame(vc1DEC_Workspace* ws, vc1DEC_Bitstream* bits, vc1DEC_Picture* pic) {
  if (!ws || !ws->codec || !bits) return vc1_ResultBadHeader;
  vc1KitCodec* c = ws->codec;
  vc1d_decoder_set_pic(ws, pic);
  FrameHeader h;
  if (!read_frame_header(ws, bits, h)) return vc1_ResultBadHeader;
  vc1d_decoder_set_fcm(&ws->picture_params, h.fcm);
  vc1d_decoder_set_pict_type(&ws->picture_params, h.type);
  vc1d_decoder_set_pic_efrm_trans_type(&ws->picture_params, 0);
  ws->picture_params.fcm = h.fcm;
  ws->picture_params.ptype = h.type;
  ws->pic_type = h.type;
  ws->frame_counter++;
  // The old packet must go out before the pending fields are overwritten below; the result
  // reported by this call is therefore the previous picture.
  if (const int r = submit_pending(ws)) return r;
  bool keep = true;
  if (ws->wait_for_i) {
    if (h.type == vc1_PicI) ws->wait_for_i = 0;
    else keep = false;
  }
  if (keep) {
    c->has_pending = true;
    // With skip_b set, B and BI pictures are treated like coded skips: no packet is built, and
    // their slices and fields are accepted but thrown away.
    c->pending_skip = h.type == vc1_PicSkipped || (ws->skip_b && (h.type == vc1_PicB || h.type == vc1_PicBI));
    c->pending_type = h.type;
    c->pending_fcm = h.fcm;
    c->pending_field_order = h.field_order;
    c->pending_pair_type = h.pair_type;
    c->pending.clear();
    if (!c->pending_skip) {
      if (ws->profile == vc1_ProfileAdvanced) {
        if (c->entry_inband) {
          // A copy, not a move: c->entry is needed again if the codec has to be reopened.
          c->pending = c->entry;
          c->entry_inband = false;
        }
        append_unit(c->pending, 0x0D, bits);
      } else {
        // Simple and main frames go in raw, without start code or escaping.
        c->pending.assign(bits->data, bits->data + bits->bytes);
      }
    }
  }
  // The previous picture, if any, remains ready and is handed over by the following field or slice
  // call.
  if (h.fcm == 2 && keep) return vc1_ResultField;
  return report(ws, pic);
}

// Only extends the pending packet; decoding waits for the next submission.
int vc1DECSLICE_DecodeSlice(vc1DEC_Workspace* ws, vc1DEC_Bitstream* bits) {
  if (!ws || !ws->codec || !bits) return vc1_ResultBadHeader;
  vc1KitCodec* c = ws->codec;
  if (!c->has_pending) return vc1_ResultBadData;
  if (!c->pending_skip) append_unit(c->pending, 0x0B, bits);
  return 0;
}

int vc1DEC_DecodeSlice(vc1DEC_Workspace* ws, vc1DEC_Bitstream* bits, vc1DEC_Picture* pic) {
  if (!ws || !ws->codec) return vc1_ResultBadHeader;
  vc1d_decoder_set_pic(ws, pic);
  if (const int r = vc1d_decoder_decode_slice(ws, bits)) return r;
  return report(ws, pic);
}

// Adds the second field to the packet its frame unit began, so libavcodec gets both together, then
// reports the picture DecodeFrame held back.
int vc1DEC_DecodeField(vc1DEC_Workspace* ws, vc1DEC_Bitstream* bits, vc1DEC_Picture* pic) {
  if (!ws || !ws->codec || !bits) return vc1_ResultBadHeader;
  vc1KitCodec* c = ws->codec;
  vc1d_decoder_set_pic(ws, pic);
  if (!c->has_pending) return vc1_ResultBadData;
  if (!c->pending_skip) append_unit(c->pending, 0x0C, bits);
  return report(ws, pic);
}

int vc1DEC_DecodeFlush(vc1DEC_Workspace* ws, vc1DEC_Picture* pic) {
  if (!ws || !ws->codec) return vc1_ResultBadHeader;
  vc1KitCodec* c = ws->codec;
  vc1d_decoder_set_pic(ws, pic);
  if (const int r = submit_pending(ws)) return r;
  // Only if the last packet gave nothing is the decoder drained, with a null packet. A drained
  // decoder refuses input until its buffers are flushed, so that call is needed before decoding
  // can go on.
  if (!c->ready && c->ctx) {
    if (avcodec_send_packet(c->ctx, nullptr) >= 0) {
      if (const int r = receive(ws)) return r;
    }
    avcodec_flush_buffers(c->ctx);
  }
  // The result is ignored, so a flush with no picture left still returns 0; pic->type is then
  // unchanged.
  report(ws, pic);
  return 0;
}

void vc1DEC_UpdateBuffers(vc1DEC_Workspace* ws, uint32_t bits) {
  if (ws) ws->hrd_bits = bits;
}

void vc1DECPIC_DisplayField(vc1DEC_Workspace* ws, vc1DEC_DecodedPicture* src, int out_field, int src_field) {
  if (!ws || !src || !src->planes[0]) return;
  // Anything but a field pair is passed on by pointer, whole and without a copy, and the two field
  // arguments are not used. The pointers last only as long as the decoder frame behind them.
  if (src->fcm != 2) {
    ws->own = vc1DEC_OwnPicture{src->planes[0], src->strides[0], src->planes[1], src->strides[1],
                                src->planes[2], src->strides[2], src->width, src->height};
    return;
  }
  // A field: its rows go into the output picture's rows of the given parity.
  vc1DEC_Picture* out = ws->output;
  if (!out || !out->buffer) return;
  // An empty own tells the adapter that the samples are in the output picture.
  ws->own = vc1DEC_OwnPicture{};
  // Clipped to the smaller picture, so neither buffer is overrun when sizes differ.
  const uint32_t w = std::min(out->width, src->width), h = std::min(out->height, src->height);
  uint8_t* planes[3] = {out->buffer, out->u, out->v};
  const uint32_t widths[3] = {out->width, out->width / 2, out->width / 2};
  for (int p = 0; p < 3; ++p) {
    const uint32_t pw = p ? w / 2 : w, ph = p ? h / 2 : h;
    // Copies every second row: with out_field 1 and src_field 0, source rows 0, 2, 4 land in
    // output rows 1, 3, 5. The other rows are left as they are, so a full picture takes one call
    // per field. Output rows are packed at the picture's width, source rows at libavcodec's
    // stride.
    for (uint32_t y = uint32_t(out_field & 1), sy = uint32_t(src_field & 1); y < ph && sy < ph; y += 2, sy += 2)
      std::memcpy(planes[p] + size_t(y) * widths[p], src->planes[p] + size_t(sy) * size_t(src->strides[p]), pw);
  }
}

}  // extern "C"
