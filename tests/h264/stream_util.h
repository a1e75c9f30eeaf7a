// Helpers of the H.264 tests: streams made at test time by the encoders,
// Annex B splitting, a NAL unit source for a decoder context, and ffmpeg's
// header traces and reference-store dumps read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "h264/h264d.h"

namespace h264test {

inline std::string temp_dir() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/zel-h264-XXXXXX";
    const char* d = mkdtemp(tmpl);
    dir = d ? d : "/tmp";
  }
  return dir;
}

inline std::string run_capture(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int st = pclose(f);
  if (status) *status = st;
  return out;
}

inline bool have_tool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Makes a stream with ffmpeg's libx264 from a synthetic source; returns its
// path ("" when the encoder failed).
// Streams are kept in the build tree, keyed by their recipe, so the test
// processes of one run share them (written under a private name, then
// renamed into place).
inline std::string make_stream(const std::string& name, const std::string& size, int frames,
                               const std::string& codec_args) {
  const std::string recipe = "-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " + std::to_string(frames) +
                             " -c:v libx264 " + codec_args;
  const std::string dir = std::string(ZEL_BINARY_DIR) + "/h264-streams";
  std::system(("mkdir -p " + dir).c_str());
  const std::string path =
      dir + "/" + name + "-" + std::to_string(std::hash<std::string>{}(recipe) & 0xFFFFFFFF) + ".264";
  if (std::ifstream(path).good()) return path;
  const std::string tmp = path + ".part" + std::to_string(getpid()) + ".264";
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 " + recipe + " -y " + tmp + " 2>&1";
  int st = 0;
  const std::string out = run_capture(cmd, &st);
  if (st != 0) {
    ADD_FAILURE() << cmd << "\n" << out;
    return "";
  }
  std::rename(tmp.c_str(), path.c_str());
  return path;
}

struct Nal {
  size_t offset;  // of the start code
  std::vector<uint8_t> bytes;
};

inline std::vector<Nal> split_annexb(const std::vector<uint8_t>& s) {
  std::vector<Nal> out;
  size_t i = 0;
  auto start_at = [&](size_t k) { return k + 3 <= s.size() && s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1; };
  while (i < s.size() && !start_at(i)) ++i;
  while (i < s.size()) {
    size_t sc = i;
    if (sc > 0 && s[sc - 1] == 0) --sc;
    size_t b = i + 3;
    size_t e = b;
    while (e < s.size() && !start_at(e)) ++e;
    size_t end = e;
    while (end > b && s[end - 1] == 0) --end;  // trailing_zero_8bits / next zero_byte
    out.push_back({sc, std::vector<uint8_t>(s.begin() + long(b), s.begin() + long(end))});
    i = e;
  }
  return out;
}

// Feeds NAL units to a context one at a time; each unit is copied (the
// decoder converts it in place). `before_next` runs whenever the decoder
// asks for the next unit, with the index of the unit it finished.
struct Feeder {
  std::vector<Nal> nals;
  size_t next = 0;
  std::vector<uint8_t> cur;
  std::function<void(size_t)> before_next;
  std::vector<uint32_t> ts;  // per unit, handed to the decoder as the player does
  H264dContext* ctx = nullptr;

  static uint8_t* source(void* arg, uint32_t* len) {
    auto* f = static_cast<Feeder*>(arg);
    if (f->before_next && f->next > 0) f->before_next(f->next - 1);
    if (f->next >= f->nals.size()) return nullptr;
    if (f->next < f->ts.size()) h264d_set_next_ts(f->ctx, f->ts[f->next], f->next);
    f->cur = f->nals[f->next++].bytes;
    f->cur.resize(f->cur.size() + 1);
    *len = uint32_t(f->cur.size() - 1);
    return f->cur.data();
  }
  void attach(H264dContext* c) {
    ctx = c;
    c->source = source;
    c->source_arg = this;
  }
};

// One traced unit: its title and its fields in order (name, value).
struct TraceUnit {
  std::string title;
  std::vector<std::pair<std::string, long long>> fields;
  std::vector<long long> all(const std::string& name) const {
    std::vector<long long> v;
    for (auto& f : fields)
      if (f.first == name) v.push_back(f.second);
    return v;
  }
  bool has(const std::string& name) const { return !all(name).empty(); }
  long long get(const std::string& name) const {
    auto v = all(name);
    return v.empty() ? -999999 : v[0];
  }
};

// The units of `ffmpeg -bsf:v trace_headers`, in stream order (the
// extradata copy at the start left out).
inline std::vector<TraceUnit> trace_headers(const std::string& path) {
  const std::string out = run_capture("ffmpeg -nostdin -nostats -hide_banner -i " + path +
                                      " -c copy -bsf:v trace_headers -f null - 2>&1");
  std::vector<TraceUnit> units;
  std::istringstream in(out);
  std::string line;
  bool started = false;
  static const std::regex field(R"(^\[trace_headers @ [^\]]*\] \d+\s+(\S+)\s+[01]+ = (-?\d+)\s*$)");
  static const std::regex title(R"(^\[trace_headers @ [^\]]*\] ([A-Za-z][A-Za-z ]+[a-z])\s*$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.find("Packet:") != std::string::npos) started = true;
    if (!started) continue;
    if (std::regex_match(line, m, field)) {
      if (!units.empty()) units.back().fields.emplace_back(m[1], std::stoll(m[2]));
    } else if (std::regex_match(line, m, title)) {
      units.push_back({m[1], {}});
    }
  }
  return units;
}

// Reference store after each reference picture, as ffmpeg's decoder reports
// it: (frame_num, poc) of the short-term list, newest first, and the
// long-term list.
struct StoreState {
  std::vector<std::pair<int, int>> shorts, longs;
};

inline std::vector<StoreState> ffmpeg_store_states(const std::string& path) {
  const std::string out =
      run_capture("ffmpeg -nostdin -nostats -hide_banner -threads 1 -debug mmco -i " + path + " -f null - 2>&1");
  std::vector<StoreState> states;
  std::istringstream in(out);
  std::string line;
  static const std::regex entry(R"(\] (\d+) fn:(-?\d+) poc:(-?\d+) )");
  std::smatch m;
  int mode = 0;  // 1 after a marking, 2 in its short list, 3 in its long list
  bool decoding = false;  // the probing decode before "Stream mapping:" is left out
  while (std::getline(in, line)) {
    if (line.find("Stream mapping:") != std::string::npos) decoding = true;
    if (!decoding) continue;
    if (line.find("no mmco here") != std::string::npos || line.find("mmco:") != std::string::npos) {
      if (mode == 0) mode = 1;
      continue;
    }
    if (line.find("short term list:") != std::string::npos) {
      if (mode == 1) {
        states.push_back({});
        mode = 2;
      } else {
        mode = 0;
      }
      continue;
    }
    if (mode >= 2 && line.find("long term list:") != std::string::npos) {
      mode = 3;
      continue;
    }
    if (mode >= 2 && std::regex_search(line, m, entry)) {
      auto e = std::make_pair(std::stoi(m[2]), std::stoi(m[3]));
      (mode == 2 ? states.back().shorts : states.back().longs).push_back(e);
      continue;
    }
    if (mode == 3) mode = 0;
  }
  return states;
}

// Per slice, as ffmpeg's decoder reports it (-debug pict): slice type letter,
// frame_num, top and bottom order counts, active reference counts.
struct SliceInfo {
  char type;
  int frame_num, top, bottom, ref0, ref1;
};

inline std::vector<SliceInfo> ffmpeg_slice_infos(const std::string& path) {
  const std::string out =
      run_capture("ffmpeg -nostdin -nostats -hide_banner -threads 1 -debug pict -i " + path + " -f null - 2>&1");
  std::vector<SliceInfo> v;
  std::istringstream in(out);
  std::string line;
  bool decoding = false;
  static const std::regex re(R"(slice:\d+ F mb:\d+ ([IPB]) .*frame:(\d+) poc:(-?\d+)/(-?\d+) ref:(\d+)/(\d+))");
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.find("Stream mapping:") != std::string::npos) decoding = true;
    if (decoding && std::regex_search(line, m, re))
      v.push_back({std::string(m[1])[0], std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]),
                   std::stoi(m[6])});
  }
  return v;
}

// Decode order numbers of the pictures in ffmpeg's output order.
inline std::vector<int> ffmpeg_output_order(const std::string& path) {
  const std::string out =
      run_capture("ffprobe -v error -threads 1 -show_entries frame=coded_picture_number -of csv=p=0 " + path);
  std::vector<int> order;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    order.push_back(std::atoi(line.c_str()));
  }
  return order;
}

}  // namespace h264test
