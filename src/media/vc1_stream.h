// The VC-1 stream reader: turns the data blocks of a VC-1 stream instance
// into coded units, one block per unit, and loads each into the kit's bit
// reader. Two forms, told apart by the first block: RCV (a header with the
// sequence-layer data and the picture size, then frames each led by a size
// word) and the elementary form (units led by start codes 00 00 01 xx, with
// emulation prevention).
#pragma once

#include <cstdint>

#include "media/vc1kit.h"
#include "media/vidplay.h"

extern "C" {

#define VC1_READER_INITIAL 256

struct util_data {
  uint8_t* buffer;
  uint32_t buffer_size;
  uint8_t initial[VC1_READER_INITIAL];
  uint8_t rcv_ext;
  uint32_t hrd_bytes;
  const uint8_t* start;
  const uint8_t* cur;
  uint32_t size;
  int32_t elementary;
  vc1DEC_DecoderSetup sDecoderSetup;
  VidPlay* vidplay;
};

// Results: 0, 8 (no buffer), 9 (no block, or a missing or wrong RCV field),
// 21 (an elementary block without a start code).
int DECFILE_InitialiseBitstreamFileReader(vc1DEC_Bitstream* bits);
int DECFILE_ReadBitstreamFile(vc1DEC_Bitstream* bits, int unused1, uint32_t unused2, int* unit_kind);
int DECFILE_AdjustBitstreamBuffering(vc1DEC_Bitstream* bits);
void DECFILE_FinaliseBitstreamFileReader(vc1DEC_Bitstream* bits);
uint32_t DECFILE_GetHRDBytesRead(vc1DEC_Bitstream* bits);
void DECFILE_SetHRDBytesRead(vc1DEC_Bitstream* bits, uint32_t value);
int DECOPTS_UpdateOptions(void);
int UTIL_InitPicture(vc1DEC_Workspace* ws, vc1DEC_Picture* pic);
void UTIL_FreePicture(vc1DEC_Picture* pic);

void fw_fetch_data(util_data* u);
void fw_done_data(util_data* u);
int fw_not_finished(util_data* u);
uint32_t get_max_nal(void);

int decfile_seek(util_data* u, int32_t offset, int whence);
int decfile_read_item(util_data* u, void* out, int n);
int32_t decfile_read_idu(vc1DEC_Bitstream* bits, int* unit_kind);

}  // extern "C"
