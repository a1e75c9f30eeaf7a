// Bounds-checked readers and writers for wire data.
//
// Every byte that comes from outside (a session server, a device peer, a file,
// a helper program) is read through WireReader: each getter checks what
// remains before it reads, and a failed read makes the reader fail for good
// (ok() turns false, every later read fails and yields zeros), so a parser can
// read a whole record and check once at the end. Multi-byte values are
// big-endian, the byte order of every wire format of the system.
//
// WireWriter fills a caller's buffer with the same checks; WireBuilder appends
// to a growing vector. Size arithmetic on outside values goes through
// checked_add/checked_mul, which report overflow instead of wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace zel {

// Plain big-endian loads and stores for positions already known to be in
// bounds (for example inside a header whose length was checked once).
inline uint16_t load_be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t load_be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t load_be64(const uint8_t* p) { return uint64_t(load_be32(p)) << 32 | load_be32(p + 4); }
inline void store_be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void store_be24(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 16); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v); }
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void store_be64(uint8_t* p, uint64_t v) { store_be32(p, uint32_t(v >> 32)); store_be32(p + 4, uint32_t(v)); }

// Overflow-checked size arithmetic: false when the result does not fit.
template <class T> inline bool checked_add(T a, T b, T& out) { return !__builtin_add_overflow(a, b, &out); }
template <class T> inline bool checked_mul(T a, T b, T& out) { return !__builtin_mul_overflow(a, b, &out); }

class WireReader {
 public:
  WireReader() = default;
  WireReader(const void* data, size_t len) : p_(static_cast<const uint8_t*>(data)), n_(data ? len : 0) {}
  explicit WireReader(std::span<const uint8_t> s) : WireReader(s.data(), s.size()) {}

  bool ok() const { return ok_; }
  size_t size() const { return n_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return n_ - pos_; }
  bool empty() const { return pos_ == n_; }
  bool has(size_t k) const { return ok_ && k <= n_ - pos_; }
  const uint8_t* data() const { return p_; }
  // The unread bytes.
  std::span<const uint8_t> rest() const { return {p_ + pos_, n_ - pos_}; }

  // Marks the reader failed (for a parser that finds a bad value).
  void fail() { ok_ = false; }

  uint8_t u8() { uint8_t v = 0; if (take(1)) v = p_[pos_ - 1]; return v; }
  uint16_t be16() { return take(2) ? load_be16(p_ + pos_ - 2) : 0; }
  uint32_t be24() { return take(3) ? load_be24(p_ + pos_ - 3) : 0; }
  uint32_t be32() { return take(4) ? load_be32(p_ + pos_ - 4) : 0; }
  uint64_t be64() { return take(8) ? load_be64(p_ + pos_ - 8) : 0; }
  uint16_t le16() { return take(2) ? uint16_t(p_[pos_ - 2] | p_[pos_ - 1] << 8) : 0; }
  uint32_t le32() {
    if (!take(4)) return 0;
    const uint8_t* q = p_ + pos_ - 4;
    return uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
  }

  // Copies k bytes out; on failure the output is zeroed.
  bool bytes(void* out, size_t k) {
    if (!take(k)) { if (out && k) std::memset(out, 0, k); return false; }
    if (k) std::memcpy(out, p_ + pos_ - k, k);
    return true;
  }
  // A view of the next k bytes (empty on failure).
  std::span<const uint8_t> view(size_t k) {
    if (!take(k)) return {};
    return {p_ + pos_ - k, k};
  }
  std::string_view text(size_t k) {
    auto v = view(k);
    return {reinterpret_cast<const char*>(v.data()), v.size()};
  }
  bool skip(size_t k) { return take(k); }
  // A reader over the next k bytes; this reader moves past them.
  WireReader sub(size_t k) {
    if (!take(k)) { WireReader r; r.ok_ = false; return r; }
    return WireReader(p_ + pos_ - k, k);
  }
  // Peeks without consuming; false when fewer than k+1 bytes remain at offset k.
  bool peek_u8(size_t off, uint8_t& v) const {
    if (!ok_ || off >= n_ - pos_) return false;
    v = p_[pos_ + off];
    return true;
  }
  bool seek(size_t to) {
    if (!ok_ || to > n_) { ok_ = false; return false; }
    pos_ = to;
    return true;
  }

 private:
  bool take(size_t k) {
    if (!ok_ || k > n_ - pos_) { ok_ = false; return false; }
    pos_ += k;
    return true;
  }
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
  size_t pos_ = 0;
  bool ok_ = true;
};

class WireWriter {
 public:
  WireWriter(void* data, size_t cap) : p_(static_cast<uint8_t*>(data)), cap_(data ? cap : 0) {}
  explicit WireWriter(std::span<uint8_t> s) : WireWriter(s.data(), s.size()) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return cap_ - pos_; }
  uint8_t* data() const { return p_; }
  void fail() { ok_ = false; }

  bool u8(uint8_t v) { if (!room(1)) return false; p_[pos_++] = v; return true; }
  bool be16(uint16_t v) { if (!room(2)) return false; store_be16(p_ + pos_, v); pos_ += 2; return true; }
  bool be24(uint32_t v) { if (!room(3)) return false; store_be24(p_ + pos_, v); pos_ += 3; return true; }
  bool be32(uint32_t v) { if (!room(4)) return false; store_be32(p_ + pos_, v); pos_ += 4; return true; }
  bool be64(uint64_t v) { if (!room(8)) return false; store_be64(p_ + pos_, v); pos_ += 8; return true; }
  bool bytes(const void* src, size_t k) {
    if (!room(k)) return false;
    if (k) std::memcpy(p_ + pos_, src, k);
    pos_ += k;
    return true;
  }
  bool zeros(size_t k) {
    if (!room(k)) return false;
    if (k) std::memset(p_ + pos_, 0, k);
    pos_ += k;
    return true;
  }
  // Reserves k bytes to fill later (for a length written after the body).
  uint8_t* reserve(size_t k) {
    if (!room(k)) return nullptr;
    uint8_t* at = p_ + pos_;
    pos_ += k;
    return at;
  }

 private:
  bool room(size_t k) {
    if (!ok_ || k > cap_ - pos_) { ok_ = false; return false; }
    return true;
  }
  uint8_t* p_;
  size_t cap_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class WireBuilder {
 public:
  std::vector<uint8_t>& buf() { return b_; }
  const std::vector<uint8_t>& buf() const { return b_; }
  size_t size() const { return b_.size(); }
  const uint8_t* data() const { return b_.data(); }

  WireBuilder& u8(uint8_t v) { b_.push_back(v); return *this; }
  WireBuilder& be16(uint16_t v) { uint8_t t[2]; store_be16(t, v); return bytes(t, 2); }
  WireBuilder& be24(uint32_t v) { uint8_t t[3]; store_be24(t, v); return bytes(t, 3); }
  WireBuilder& be32(uint32_t v) { uint8_t t[4]; store_be32(t, v); return bytes(t, 4); }
  WireBuilder& be64(uint64_t v) { uint8_t t[8]; store_be64(t, v); return bytes(t, 8); }
  WireBuilder& bytes(const void* src, size_t k) {
    auto s = static_cast<const uint8_t*>(src);
    b_.insert(b_.end(), s, s + k);
    return *this;
  }
  WireBuilder& bytes(std::span<const uint8_t> s) { return bytes(s.data(), s.size()); }
  WireBuilder& text(std::string_view s) { return bytes(s.data(), s.size()); }
  WireBuilder& zeros(size_t k) { b_.insert(b_.end(), k, 0); return *this; }
  // Pads with zeros to a multiple of m.
  WireBuilder& align(size_t m) { while (b_.size() % m) b_.push_back(0); return *this; }

 private:
  std::vector<uint8_t> b_;
};

}  // namespace zel
