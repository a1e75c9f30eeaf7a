// The reference decoder of the JPEG tests and benchmark: libjpeg-turbo's raw
// component output with its accurate integer inverse DCT.
#pragma once

#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zel::test {

// Decodes a JPEG held in memory into one plane per component, each at its own sampling, without
// upsampling or colour conversion. ref_decode first reads the samples and then, if asked, goes
// through the same bytes again for the coefficients that fill dc_only. A fatal library error in
// either pass jumps back into ref_decode, which returns with ok false, so callers check ok before
// using the planes. Planes are padded, so w and h bound the picture while stride steps between
// rows.
struct RefPlane {
  int w = 0, h = 0;  // samples of the component inside the frame
  int stride = 0;
  int bw = 0;  // blocks per row of dc_only
  std::vector<uint8_t> px;
  std::vector<uint8_t> dc_only;  // per block: no AC coefficient
  uint8_t at(int x, int y) const { return px[size_t(y) * stride + x]; }
};

struct RefPicture {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<RefPlane> comp;
};

namespace detail {
struct JErr {
  // This must stay the first member: libjpeg holds a pointer to it, and jerr_exit casts that
  // pointer back to JErr.
  jpeg_error_mgr mgr;
  jmp_buf jb;
};
// libjpeg requires that error_exit never returns, and its default ends the process, hence the
// jump.
inline void jerr_exit(j_common_ptr c) { longjmp(reinterpret_cast<JErr*>(c->err)->jb, 1); }
inline void jerr_quiet(j_common_ptr, int) {}
}  // namespace detail

// Decodes with jpeg_read_raw_data (JDCT_ISLOW); with dc_masks, also reads the
// coefficients to mark the blocks that have no AC coefficient.
inline RefPicture ref_decode(const uint8_t* data, size_t size, bool dc_masks = false) {
  RefPicture out;
  jpeg_decompress_struct cinfo;
  detail::JErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = detail::jerr_exit;
  err.mgr.emit_message = detail::jerr_quiet;
  if (setjmp(err.jb)) {
    jpeg_destroy_decompress(&cinfo);
    // The first pass may already have set ok, so a failure in the coefficient pass has to clear
    // it.
    out.ok = false;
    return out;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  // jpeg_read_header fills in default parameters, so these choices must come after it and before
  // jpeg_start_decompress.
  cinfo.raw_data_out = TRUE;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.out_color_space = cinfo.jpeg_color_space;
  jpeg_start_decompress(&cinfo);
  const int nc = cinfo.num_components;
  const int vmax = cinfo.max_v_samp_factor;
  out.width = int(cinfo.image_width);
  out.height = int(cinfo.image_height);
  out.comp.resize(size_t(nc));
  for (int c = 0; c < nc; c++) {
    jpeg_component_info* ci = &cinfo.comp_info[c];
    RefPlane& p = out.comp[size_t(c)];
    p.w = int(ci->downsampled_width);
    p.h = int(ci->downsampled_height);
    p.stride = int(ci->width_in_blocks + ci->h_samp_factor) * 8;
    p.bw = int(ci->width_in_blocks);
    // Reads deliver whole MCU rows, so the plane needs room below the frame. For 2x2 sampling and
    // 27 lines, luma has 4 block rows and gets (4 + 2) * 8 + 16 = 64 rows, of which two reads
    // cover 32.
    const int rows = int((ci->height_in_blocks + ci->v_samp_factor) * 8) + vmax * 8;
    p.px.assign(size_t(p.stride) * size_t(rows), 0);
  }
  std::vector<std::vector<JSAMPROW>> rowptr(static_cast<size_t>(nc));
  std::vector<JSAMPARRAY> planes(static_cast<size_t>(nc));
  int y = 0;
  while (cinfo.output_scanline < cinfo.output_height) {
    for (int c = 0; c < nc; c++) {
      const int v = cinfo.comp_info[c].v_samp_factor;
      auto& rp = rowptr[size_t(c)];
      rp.resize(size_t(v) * 8);
      RefPlane& p = out.comp[size_t(c)];
      // y counts full-resolution lines and is scaled to the component: at y = 16 with vmax 2, a
      // component with v = 1 continues at row 8.
      for (int r = 0; r < v * 8; r++) rp[size_t(r)] = p.px.data() + size_t(y / vmax * v + r) * size_t(p.stride);
      planes[size_t(c)] = rp.data();
    }
    const JDIMENSION got = jpeg_read_raw_data(&cinfo, planes.data(), JDIMENSION(vmax * 8));
    // Zero lines means no progress, so looping on would never end.
    if (!got) break;
    y += vmax * 8;
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  out.ok = true;

  if (dc_masks) {
    // The coefficients need a fresh decompressor from the start of the data; cinfo.err still
    // points to the same handlers, so errors land at the setjmp above.
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    jvirt_barray_ptr* coefs = jpeg_read_coefficients(&cinfo);
    for (int c = 0; c < nc; c++) {
      jpeg_component_info* ci = &cinfo.comp_info[c];
      RefPlane& p = out.comp[size_t(c)];
      const int bw = int(ci->width_in_blocks), bh = int(ci->height_in_blocks);
      p.dc_only.assign(size_t(bw) * size_t(bh), 0);
      for (int by = 0; by < bh; by++) {
        JBLOCKARRAY row = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), coefs[c],
                                                           JDIMENSION(by), 1, FALSE);
        for (int bx = 0; bx < bw; bx++) {
          bool dc = true;
          // Coefficient 0 is the DC, so the test starts at 1.
          for (int k = 1; k < 64; k++) dc = dc && row[0][bx][k] == 0;
          p.dc_only[size_t(by) * size_t(bw) + size_t(bx)] = dc;
        }
      }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
  }
  return out;
}

}  // namespace zel::test
