// The VC-1 stream reader.
#include "media/vc1_stream.h"

#include <algorithm>
#include <cstring>

#include "media/vc1d_decoder.h"
#include "media/vp_vc1.h"

namespace {

// Every entry point that takes a bit reader finds its stream state here, through the owner
// pointer. A null bits or a null owner both come out as null, so one test in the caller covers
// both.
util_data* reader_of(vc1DEC_Bitstream* bits) { return bits ? static_cast<util_data*>(bits->owner) : nullptr; }

// Null when the reader, its player or the player's decoder is missing; fw_done_data and
// fw_not_finished both test for that.
Vc1Adapter* adapter_of(util_data* u) {
  return u && u->vidplay ? static_cast<Vc1Adapter*>(u->vidplay->decoder) : nullptr;
}

// Relies on cur staying between start and start + size; a cur past the end would wrap the unsigned
// subtraction to a huge count. With no block loaded it gives 0.
uint32_t remaining(const util_data* u) { return u->start ? u->size - uint32_t(u->cur - u->start) : 0; }

// The initial area is part of util_data itself, so it must not reach kfree. Putting the size back
// to VC1_READER_INITIAL also lets DECFILE_AdjustBitstreamBuffering allocate again.
void free_buffer(util_data* u) {
  if (u->buffer && u->buffer != u->initial) kfree(u->buffer);
  u->buffer = u->initial;
  u->buffer_size = VC1_READER_INITIAL;
}

// Offset of the next start code (two or more zeros, then 0x01) at or after
// from, or n when there is none; zeros_at receives where its zeros begin.
uint32_t next_start_code(const uint8_t* p, uint32_t from, uint32_t n, uint32_t* zeros_at) {
  uint32_t zeros = 0;
  for (uint32_t i = from; i < n; ++i) {
    if (p[i] == 0) {
      ++zeros;
    } else {
      // With from = 5 and bytes 00 00 00 01 there, this returns 8 and sets zeros_at to 5. Zeros
      // before from are not counted, and zeros_at keeps its old value when nothing is found.
      if (p[i] == 1 && zeros >= 2) {
        *zeros_at = i - zeros;
        return i;
      }
      zeros = 0;
    }
  }
  return n;
}

}  // namespace

extern "C" {

// 1 MiB plus 128 bytes (1048704): the cap on the bitstream buffer, and its size when the level
// gives none.
uint32_t get_max_nal(void) { return 0x100080; }

int DECOPTS_UpdateOptions(void) { return 0; }

// Starts a new block, dropping whatever was unread in the last one. A null block leaves start
// null, which callers test; a block with a length of zero or less keeps its pointer but counts as
// empty.
void fw_fetch_data(util_data* u) {
  int len = 0;
  const uint8_t* p = kiv_vc1d_get_data(&len, u->vidplay);
  u->start = p;
  u->cur = p;
  u->size = p && len > 0 ? uint32_t(len) : 0;
}

// Ends the use of the block from fw_fetch_data. The held block is freed only if it is the one
// being read, and the pointers are cleared because they may now point into freed memory. Anything
// needed later must have been copied out before this call.
void fw_done_data(util_data* u) {
  Vc1Adapter* a = adapter_of(u);
  if (a && a->held_block && u->start == a->held_block->payload) {
    kfree(a->held_block);
    a->held_block = nullptr;
  }
  u->start = u->cur = nullptr;
  u->size = 0;
}

// Returns the adapter's input_ended flag as it stands, or 1 when there is no adapter. The lock
// covers only the copy of the flag.
int fw_not_finished(util_data* u) {
  Vc1Adapter* a = adapter_of(u);
  if (!a) return 1;
  mutex_enter(&u->vidplay->lock);
  const int ended = a->input_ended;
  mutex_exit(&u->vidplay->lock);
  return ended;
}

// Moves within the current block, with whence 0, 1 and 2 counting from start, cursor and end as in
// fseek. Landing exactly on the end is allowed; any refusal returns -1 and leaves cur alone. In a
// block of 100 bytes, whence 2 with offset -4 lands on 96.
int decfile_seek(util_data* u, int32_t offset, int whence) {
  if (!u || !u->start) return -1;
  int64_t pos;
  switch (whence) {
    case 0: pos = offset; break;
    case 1: pos = int64_t(u->cur - u->start) + offset; break;
    case 2:
      if (offset > 0) return -1;
      pos = int64_t(u->size) + offset;
      break;
    default: return -1;
  }
  if (pos < 0 || pos > int64_t(u->size)) return -1;
  u->cur = u->start + pos;
  return 0;
}

// Reads one little-endian integer whatever the host's byte order, and returns 1, or 0 with cur
// unmoved if the size is unsupported or the block is too short. The bytes 10 02 00 00 read as
// 0x210.
int decfile_read_item(util_data* u, void* out, int n) {
  if (n != 1 && n != 2 && n != 4 && n != 8) {
    vc1DEBUG_Warn("Unknown size (%d) item read requested", n);
    return 0;
  }
  if (!u || !u->start || remaining(u) < uint32_t(n)) return 0;
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | u->cur[i];
  u->cur += n;
  switch (n) {
    case 1: *static_cast<uint8_t*>(out) = uint8_t(v); break;
    case 2: *static_cast<uint16_t*>(out) = uint16_t(v); break;
    case 4: *static_cast<uint32_t*>(out) = uint32_t(v); break;
    default: *static_cast<uint64_t*>(out) = v; break;
  }
  return 1;
}

// Loads one start-code unit into the bit reader and returns the bytes it took, leading zeros and
// start code included, or -1. For 00 00 01 0F AA 00 00 01 0E BB the kind is 0x0F, the payload is
// AA alone, and 5 is returned with cur on the next unit's zeros. Once bytes have been copied, a
// failure leaves cur past them.
int32_t decfile_read_idu(vc1DEC_Bitstream* bits, int* unit_kind) {
  util_data* u = reader_of(bits);
  if (!u) return -1;
  const uint8_t* entry = u->cur;
  const uint32_t n = std::min(u->buffer_size, remaining(u));
  if (n == 0) return -1;
  std::memcpy(u->buffer, u->cur, n);
  u->cur += n;
  const uint8_t* b = u->buffer;
  uint32_t i = 0;
  while (i < n && b[i] == 0) ++i;
  // Needs at least two zeros, then 01, then a kind byte inside the copied range.
  if (i < 2 || i + 1 >= n || b[i] != 1) {
    // When every byte is zero, i equals n, so the index is held to the last byte.
    vc1DEBUG_Debug("At %08x, no start code, byte = %02x\n", unsigned(entry - u->start), unsigned(b[std::min(i, n - 1)]));
    return -1;
  }
  if (unit_kind) *unit_kind = b[i + 1];
  const uint32_t data = i + 2;
  uint32_t zeros_at = n;
  uint32_t end;
  if (next_start_code(b, data, n, &zeros_at) < n) {
    end = zeros_at;
    while (end > data && b[end - 1] == 0) --end;
    // the next unit begins where its zero bytes begin
    u->cur = entry + zeros_at;
  } else {
    vc1DEBUG_Debug("At %08x, end of buffer\n", unsigned(entry - u->start));
    end = n;
    while (end > data && b[end - 1] == 0) --end;
  }
  // The last argument is 1 for units led by start codes and 0 for RCV data.
  vc1DECBIT_InitialiseBitstream(bits, u->buffer + data, end - data, 1);
  if (vc1DECBIT_TrimBuffer(bits)) return -1;
  return int32_t(u->cur - entry);
}

// Reads the first block, decides the form of the stream from it and loads the sequence-layer data.
// The buffer is pointed at the initial area without freeing, so a buffer enlarged earlier must
// first go through DECFILE_FinaliseBitstreamFileReader.
int DECFILE_InitialiseBitstreamFileReader(vc1DEC_Bitstream* bits) {
  util_data* u = reader_of(bits);
  if (!u) return 9;
  u->buffer = u->initial;
  u->buffer_size = VC1_READER_INITIAL;
  u->hrd_bytes = 0;
  u->rcv_ext = 0;
  fw_fetch_data(u);
  if (!u->start) return 9;
  int result = 0;
  static const uint8_t seq_code[4] = {0, 0, 1, 0x0F};
  // 0x0F is VC-1's sequence header code. Only a block that opens with exactly these four bytes
  // counts as elementary; all others are tried as RCV.
  if (u->size >= 4 && std::memcmp(u->start, seq_code, 4) == 0) {
    u->elementary = 1;
    vc1DEBUG_Debug("File is an Elementary format file\n");
    u->cur = u->start;
    int kind = 0;
    const int32_t r = decfile_read_idu(bits, &kind);
    if (r < 0) {
      u->hrd_bytes = uint32_t(-1);
      free_buffer(u);
      result = 21;
    } else {
      u->hrd_bytes = uint32_t(r);
    }
  } else {
    u->elementary = 0;
    u->cur = u->start;
    uint8_t count[3];
    uint8_t type = 0;
    uint32_t len = 0;
    if (remaining(u) < 3) {
      vc1DEBUG_Fatal("Failed to read RCV number of frames\n");
      // The three count bytes are stepped over and their value is not used.
      result = 9;
    } else if ((std::memcpy(count, u->cur, 3), u->cur += 3, !decfile_read_item(u, &type, 1))) {
      vc1DEBUG_Fatal("Failed to read RCV type\n");
      // Bit 0x40 is masked out of the test, so 0x85 and 0xC5 both pass; 0xC5 then sets rcv_ext.
      result = 9;
    } else if ((type & 0xBF) != 0x85) {
      vc1DEBUG_Fatal("Not an RCV file containing VC1 data, or no sequence layer present\n");
      result = 9;
    } else if (!decfile_read_item(u, &len, 4)) {
      vc1DEBUG_Fatal("Failed to read RCV frame size\n");
      result = 9;
    } else {
      u->rcv_ext = (type & 0x40) ? 1 : 0;
      // The sequence-layer data: at most what the block holds and what the
      // initial area takes; a longer length skips the rest.
      const uint32_t take = std::min({len, remaining(u), uint32_t(VC1_READER_INITIAL)});
      // Copied out of the block because the bit reader still needs these bytes after fw_done_data
      // releases it.
      std::memcpy(u->initial, u->cur, take);
      u->cur += take;
      if (len > take && decfile_seek(u, int32_t(std::min<uint32_t>(len - take, 0x7FFFFFFF)), 1) != 0)
        u->cur = u->start + u->size;
      vc1DECBIT_InitialiseBitstream(bits, u->initial, take, 0);
      uint32_t height = 0, width = 0, ext_len = 0;
      // Height comes before width. With rcv_ext set, a length word and that many bytes follow and
      // are skipped. A plain header with 4 bytes of sequence data therefore needs 20 bytes in all.
      if (!decfile_read_item(u, &height, 4) || !decfile_read_item(u, &width, 4) ||
          (u->rcv_ext && (!decfile_read_item(u, &ext_len, 4) || ext_len > 0x7FFFFFFF ||
                          decfile_seek(u, int32_t(ext_len), 1) != 0))) {
        vc1DEBUG_Fatal("Failed to read RCV picture size\n");
        result = 9;
      } else if (width > 0xFFFF || height > 0xFFFF) {
        vc1DEBUG_Fatal("Failed to read RCV picture size\n");
        result = 9;
      } else {
        u->sDecoderSetup.width = uint16_t(width);
        u->sDecoderSetup.height = uint16_t(height);
      }
    }
  }
  fw_done_data(u);
  return result;
}

// Swaps the initial area for a buffer sized by the stream's level, so profile and level must be
// set in sDecoderSetup first. Once enlarged, further calls change nothing and return 0; if the
// allocation fails, the initial area stays in use.
int DECFILE_AdjustBitstreamBuffering(vc1DEC_Bitstream* bits) {
  util_data* u = reader_of(bits);
  if (!u) return 8;
  if (u->buffer_size == VC1_READER_INITIAL) {
    const vc1DEC_DecoderSetup& s = u->sDecoderSetup;
    if (s.eLevel == vc1_LevelUnknown)
      vc1DEBUG_Assert("util_data->sDecoderSetup.eLevel != vc1_LevelUnknown", 918, "test_vc1d_util");
    // A level the table does not know (255 or a reserved one) takes the cap.
    const uint32_t units = vc1GENTAB_LevelBuffer(s.profile, s.eLevel);
    // Computed in 64 bits and then capped: 512 units give 1048576 bytes, while 513 would give
    // 1050624 and are cut to 1048704.
    const uint64_t want = units ? uint64_t(units) * 2048u : uint64_t(get_max_nal());
    const uint32_t size = uint32_t(std::min<uint64_t>(want, get_max_nal()));
    auto* nb = static_cast<uint8_t*>(kmalloc(size, 0));
    if (!nb) {
      vc1DEBUG_Warn("Failed to allocate bitstream buffer of %d bytes", int(size));
      return 8;
    }
    // The bytes already loaded move along, so parsing can go on from the new buffer.
    const uint32_t have = std::min(vc1DECBIT_ByteCountGet(bits), size);
    if (have && vc1DECBIT_BufferGet(bits)) std::memmove(nb, vc1DECBIT_BufferGet(bits), have);
    const uint32_t keep_bits = bits->bits;
    vc1DECBIT_BufferSet(bits, nb);
    bits->bytes = have;
    bits->bits = std::min(keep_bits, have * 8);
    u->buffer = nb;
    u->buffer_size = size;
  }
  return 0;
}

// Clears the bit reader too, since its data may point into the buffer just freed.
void DECFILE_FinaliseBitstreamFileReader(vc1DEC_Bitstream* bits) {
  util_data* u = reader_of(bits);
  if (!u) return;
  free_buffer(u);
  if (bits) bits->data = nullptr, bits->bytes = bits->bits = bits->position = 0;
}

// Running byte total of the elementary units read. RCV frames add nothing, and a failed first unit
// leaves 0xFFFFFFFF.
uint32_t DECFILE_GetHRDBytesRead(vc1DEC_Bitstream* bits) {
  util_data* u = reader_of(bits);
  return u ? u->hrd_bytes : 0;
}

void DECFILE_SetHRDBytesRead(vc1DEC_Bitstream* bits, uint32_t value) {
  if (util_data* u = reader_of(bits)) u->hrd_bytes = value;
}

// Loads the next unit or frame, one per block; what is left of the block is dropped with it. The
// bit reader is emptied first, so an early return leaves no stale data in it.
int DECFILE_ReadBitstreamFile(vc1DEC_Bitstream* bits, int, uint32_t, int* unit_kind) {
  util_data* u = reader_of(bits);
  if (!u) return 9;
  vc1DECBIT_InitialiseBitstream(bits, u->buffer, 0, 0);
  fw_fetch_data(u);
  if (!u->start) {
    fw_done_data(u);
    return 9;
  }
  int result = 0;
  if (u->elementary) {
    if (remaining(u) > 0 || fw_not_finished(u)) {
      const int32_t r = decfile_read_idu(bits, unit_kind);
      if (r < 0) {
        vc1DECBIT_InitialiseBitstream(bits, u->buffer, 0, 0);
        result = 21;
      } else {
        u->hrd_bytes += uint32_t(r);
      }
    } else {
      vc1DEBUG_Debug("End of file\n");
    }
  } else if (remaining(u) < 4) {
    if (fw_not_finished(u)) {
      vc1DEBUG_Fatal("Failed to read RCV frame size\n");
      result = 9;
    }
  } else {
    uint32_t s = 0;
    decfile_read_item(u, &s, 4);
    if (u->rcv_ext) {
      // The size is in the low 28 bits, so 0x80001000 means 4096 bytes; the extended form has four
      // more bytes before the frame data.
      s &= 0x0FFFFFFF;
      if (decfile_seek(u, 4, 1) != 0) u->cur = u->start + u->size;
    }
    // A frame longer than the block or the buffer is cut to what fits.
    const uint32_t n = std::min({s, remaining(u), u->buffer_size});
    if (n) {
      std::memcpy(u->buffer, u->cur, n);
      u->cur += n;
    }
    vc1DECBIT_InitialiseBitstream(bits, u->buffer, n, 0);
  }
  fw_done_data(u);
  return result;
}

// Overwrites pic without freeing, so an old buffer must go through UTIL_FreePicture first. One
// allocation holds all three planes: at 320x240, U starts at 76800 and V at 96000. With
// external_decode set no buffer is made and the plane pointers stay null, yet the call succeeds.
int UTIL_InitPicture(vc1DEC_Workspace* ws, vc1DEC_Picture* pic) {
  if (!ws || !pic) return 1;
  const uint32_t w = ws->coded_width, h = ws->coded_height;
  *pic = vc1DEC_Picture{};
  pic->width = w;
  pic->height = h;
  if (!ws->decoder_state || !ws->decoder_state->external_decode) {
    pic->buffer = static_cast<uint8_t*>(kzalloc(size_t(w) * h * 3 / 2 + 16, 0));
    if (!pic->buffer) return 1;
  }
  pic->y_width = w;
  pic->u_width = pic->v_width = w / 2;
  if (pic->buffer) {
    pic->u = pic->buffer + size_t(w) * h;
    pic->v = pic->buffer + size_t(w) * h + size_t(w) * h / 4;
  }
  return 0;
}

// U and V point into the same allocation as Y, so a single kfree releases all three.
void UTIL_FreePicture(vc1DEC_Picture* pic) {
  if (!pic) return;
  kfree(pic->buffer);
  pic->buffer = pic->u = pic->v = nullptr;
}

}  // extern "C"
