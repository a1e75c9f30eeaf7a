// Hand-made H.264 units for tests: a bit writer, emulation prevention, and
// parameter sets and one-macroblock slices whose syntax the tests choose.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace h264test {

struct Bits {
  std::vector<uint8_t> bytes;
  int nbits = 0;
  void put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (nbits % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= uint8_t(0x80 >> (nbits % 8));
      ++nbits;
    }
  }
  void u1(int v) { put(uint64_t(v & 1), 1); }
  void ue(uint64_t v) {
    const uint64_t raw = v + 1;
    int len = 0;
    while ((raw >> len) > 1) ++len;
    put(0, len);
    put(raw, len + 1);
  }
  void se(int64_t v) { ue(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
  void trailing() {
    put(1, 1);
    while (nbits % 8) put(0, 1);
  }
};

// A NAL unit: header byte, then the payload with emulation prevention.
inline std::vector<uint8_t> nal(int ref_idc, int type, const Bits& b) {
  std::vector<uint8_t> out{uint8_t(ref_idc << 5 | type)};
  int zeros = 0;
  for (uint8_t c : b.bytes) {
    if (zeros == 2 && c <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

struct SpsOpts {
  int profile = 66, level = 30, id = 0;
  int log2_max_frame_num_minus4 = 0;
  int poc_type = 0, log2_max_poc_lsb_minus4 = 0;
  int num_ref_frames = 3;
  int width_mbs = 1, height_mbs = 1;
  int frame_mbs_only = 1;
  // type 1
  int offset_for_non_ref_pic = 0, offset_t2b = 0;
  std::vector<int> cycle;
  std::function<void(Bits&)> vui;  // written after vui_parameters_present_flag = 1
};

inline std::vector<uint8_t> make_sps(const SpsOpts& o) {
  Bits b;
  b.put(uint64_t(o.profile), 8);
  b.put(0, 4);  // constraint flags
  b.put(0, 4);
  b.put(uint64_t(o.level), 8);
  b.ue(uint64_t(o.id));
  b.ue(uint64_t(o.log2_max_frame_num_minus4));
  b.ue(uint64_t(o.poc_type));
  if (o.poc_type == 0) b.ue(uint64_t(o.log2_max_poc_lsb_minus4));
  if (o.poc_type == 1) {
    b.u1(0);
    b.se(o.offset_for_non_ref_pic);
    b.se(o.offset_t2b);
    b.ue(o.cycle.size());
    for (int c : o.cycle) b.se(c);
  }
  b.ue(uint64_t(o.num_ref_frames));
  b.u1(0);
  b.ue(uint64_t(o.width_mbs - 1));
  b.ue(uint64_t(o.height_mbs - 1));
  b.u1(o.frame_mbs_only);
  if (!o.frame_mbs_only) b.u1(0);
  b.u1(1);  // direct_8x8_inference_flag
  b.u1(0);  // frame_cropping_flag
  b.u1(o.vui ? 1 : 0);
  if (o.vui) o.vui(b);
  b.trailing();
  return nal(3, 7, b);
}

struct PpsOpts {
  int id = 0, sps_id = 0, cabac = 0, slice_groups = 0, num_ref_idx_l0 = 1, num_ref_idx_l1 = 1;
  int redundant_pic_cnt_present = 0;
};

inline std::vector<uint8_t> make_pps(const PpsOpts& o) {
  Bits b;
  b.ue(uint64_t(o.id));
  b.ue(uint64_t(o.sps_id));
  b.u1(o.cabac);
  b.u1(0);  // pic_order_present_flag
  b.ue(uint64_t(o.slice_groups));
  if (o.slice_groups) b.ue(0);  // slice_group_map_type (never reached)
  b.ue(uint64_t(o.num_ref_idx_l0 - 1));
  b.ue(uint64_t(o.num_ref_idx_l1 - 1));
  b.u1(0);
  b.put(0, 2);
  b.se(0);
  b.se(0);
  b.se(0);
  b.u1(1);  // deblocking_filter_control_present_flag
  b.u1(0);
  b.u1(o.redundant_pic_cnt_present);
  b.trailing();
  return nal(3, 8, b);
}

// One slice of a one-macroblock picture. The slice data is a macroblock that
// decodes: P slices one skipped macroblock, I slices an Intra16x16 DC
// macroblock without residual.
struct SliceOpts {
  bool idr = false;
  int ref_idc = 2;
  int slice_type = 5;  // 5 P, 7 I, 6 B, 8 SP, 9 SI
  int frame_num = 0;
  int idr_pic_id = 0;
  int log2_max_frame_num = 4;
  int poc_type = 0, log2_max_poc_lsb = 4;
  int poc_lsb = 0;
  int delta_pic_order_cnt0 = 0;  // type 1
  int num_ref_idx_override = 0;  // 0: none
  int redundant_pic_cnt = -1;    // -1: not present
  // ref_pic_list_reordering of list 0: {idc, value} pairs (idc 3 added)
  std::vector<std::pair<int, int>> reorder;
  bool long_term_reference_flag = false;
  // memory management operations: {op, arg1, arg2}
  std::vector<std::vector<int>> mmco;
  std::function<void(Bits&)> tail;  // replaces the slice data when set
};

inline std::vector<uint8_t> make_slice(const SliceOpts& o) {
  Bits b;
  const int type = o.slice_type % 5;
  b.ue(0);  // first_mb_in_slice
  b.ue(uint64_t(o.slice_type));
  b.ue(0);  // pps id
  b.put(uint64_t(o.frame_num), o.log2_max_frame_num);
  if (o.idr) b.ue(uint64_t(o.idr_pic_id));
  if (o.poc_type == 0) b.put(uint64_t(o.poc_lsb), o.log2_max_poc_lsb);
  if (o.poc_type == 1) b.se(o.delta_pic_order_cnt0);
  if (o.redundant_pic_cnt >= 0) b.ue(uint64_t(o.redundant_pic_cnt));
  if (type == 1) b.u1(1);  // direct_spatial_mv_pred_flag
  if (type == 0 || type == 1 || type == 3) {
    b.u1(o.num_ref_idx_override ? 1 : 0);
    if (o.num_ref_idx_override) {
      b.ue(uint64_t(o.num_ref_idx_override - 1));
      if (type == 1) b.ue(0);
    }
  }
  if (type != 2 && type != 4) {
    b.u1(o.reorder.empty() ? 0 : 1);
    if (!o.reorder.empty()) {
      for (auto [idc, v] : o.reorder) {
        b.ue(uint64_t(idc));
        if (idc != 3) b.ue(uint64_t(v));
      }
      if (o.reorder.back().first != 3) b.ue(3);
    }
    if (type == 1) b.u1(0);
  }
  if (o.ref_idc) {
    if (o.idr) {
      b.u1(0);
      b.u1(o.long_term_reference_flag ? 1 : 0);
    } else {
      b.u1(o.mmco.empty() ? 0 : 1);
      if (!o.mmco.empty()) {
        for (auto& m : o.mmco) {
          b.ue(uint64_t(m[0]));
          if (m[0] == 1 || m[0] == 3) b.ue(uint64_t(m[1]));
          if (m[0] == 2) b.ue(uint64_t(m[1]));
          if (m[0] == 3) b.ue(uint64_t(m[2]));
          if (m[0] == 6 || m[0] == 4) b.ue(uint64_t(m[1]));
        }
        if (o.mmco.back()[0] != 0) b.ue(0);
      }
    }
  }
  b.se(0);  // slice_qp_delta
  b.ue(1);  // disable_deblocking_filter_idc
  if (o.tail) {
    o.tail(b);
  } else if (type == 2) {
    b.ue(3);  // I_16x16_2_0_0 (DC)
    b.ue(0);  // intra_chroma_pred_mode DC
    b.se(0);  // mb_qp_delta
    b.put(1, 1);  // luma DC coeff_token: no coefficients
  } else {
    b.ue(1);  // mb_skip_run
  }
  b.trailing();
  return nal(o.ref_idc, o.idr ? 5 : 1, b);
}

}  // namespace h264test
