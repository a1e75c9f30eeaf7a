// The decoder's pixel routine table (deblocking edges, inverse transform):
// filled when a decoder is made with the fastest routines the machine runs;
// the portable routines are the reference every other one matches.
#pragma once

#include "h264/h264d.h"

namespace zel::h264 {

enum DspLevel {
  kDspPortable = 0,
  kDspSse2 = 1,
  kDspAvx2 = 2,  // SSE2 routines where there is no AVX2 one
};

// The highest level this machine runs.
int dsp_machine_level();
// Fills the table with the routines of `level` (lowered to what the machine
// runs); kDspPortable gives the reference routines.
void fill_dsp(H264dDsp* d, int level);
// Gives a decoder the motion-compensation and pixel routines of `level`
// (lowered to what the machine runs); a decoder is made with the highest.
void use_routines(H264dContext* ctx, int level);

}  // namespace zel::h264
