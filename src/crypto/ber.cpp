#include "crypto/ber.h"

#include <cstring>
#include <vector>

namespace {

constexpr const char* kInsufficient = "Insufficient buffer";
constexpr const char* kTag = "Unexpected data type tag";
constexpr const char* kTagRange = "Value for item tag out of implemented range";
constexpr const char* kSimpleTagRange = "Value for item tag (simple) out of implemented range";
constexpr const char* kLengthRange = "Value for item length out of implemented range";
constexpr const char* kEnd = "Unexpected end of data";
constexpr const char* kType = "Unexpected data type";
constexpr const char* kFormat = "Unexpected data format";
constexpr const char* kSmallTooLong = "asn1: bufGetSmallInteger: integer too long";
constexpr const char* kIndex = "Parameter index out of range";

constexpr int kIntegerTag = 0x02;
constexpr int kWithTag = 0x20;
constexpr int kConstructed = 0x20;
constexpr uint32_t kSequence = 16;
constexpr int kMaxNesting = 64;

bool failed(const AsnBuf* b) { return b->available < 0; }

// Emits one whole item: counted always, written only when it fits.
int emit(AsnBuf* b, const unsigned char* p, size_t n) {
  b->count += int32_t(n);
  if (failed(b)) return -1;
  if (!b->cursor) return 0;
  if (n > size_t(b->available)) {
    setAsnError(b, kInsufficient);
    return -1;
  }
  std::memcpy(b->cursor, p, n);
  b->cursor += n;
  b->available -= int32_t(n);
  return 0;
}

void appendLength(std::vector<unsigned char>& out, int32_t length) {
  if (length == -1) {
    out.push_back(0x80);
  } else if (length < 128) {
    out.push_back(uint8_t(length));
  } else {
    int bytes = length < 0x100 ? 1 : length < 0x10000 ? 2 : length < 0x1000000 ? 3 : 4;
    out.push_back(uint8_t(0x80 | bytes));
    for (int k = bytes - 1; k >= 0; --k) out.push_back(uint8_t(uint32_t(length) >> (8 * k)));
  }
}

// Content bytes of an INTEGER holding a big number: minimal big-endian
// magnitude, a 0x00 in front when the top bit is set, two's complement for
// a negative number.
std::vector<unsigned char> integerContent(const Bignum* n) {
  const int words = zel::big_len(n);
  std::vector<unsigned char> mag(size_t(4 * words) + 1);
  const int len = newRSA_bigToBuf(n, 4 * words, mag.data() + 1);
  size_t first = 1, end = size_t(len) + 1;
  while (end - first > 1 && mag[first] == 0) ++first;
  if (mag[first] >= 0x80) mag[--first] = 0;
  std::vector<unsigned char> out(mag.begin() + long(first), mag.begin() + long(end));
  if (n->sign < 0) {
    unsigned carry = 1;
    for (size_t k = out.size(); k-- > 0;) {
      unsigned v = unsigned(uint8_t(~out[k])) + carry;
      out[k] = uint8_t(v);
      carry = v >> 8;
    }
  }
  zel::secure_clear(mag.data(), mag.size());
  return out;
}

bool tagAllowed(AsnBuf* b, int classBits, uint32_t& number) {
  if ((classBits & 0xC0) == 0) {
    if (number == 48) number = kSequence;
    if (number != kSequence) {
      setAsnError(b, kTag);
      return false;
    }
  }
  return true;
}

// Writes identifier, the content's length (measured on a counting cursor)
// and the content.
template <class Content>
int putTagged(AsnBuf* b, int classBits, uint32_t number, Content content) {
  if (!tagAllowed(b, classBits, number)) return -1;
  if (bufPutTag((classBits & 0xC0) | kConstructed, number, b) < 0) return -1;
  AsnBuf counter{nullptr, 0, 0};
  content(&counter);
  if (failed(&counter)) {
    setAsnError(b, asnErrorText(&counter));
    return -1;
  }
  bufPutLength(counter.count, b);
  content(b);
  return failed(b) ? -1 : 0;
}

// Reading.

bool take(AsnBuf* b, size_t n, const unsigned char** out) {
  if (failed(b)) return false;
  if (n > size_t(b->available)) {
    setAsnError(b, kEnd);
    return false;
  }
  *out = b->cursor;
  b->cursor += n;
  b->available -= int32_t(n);
  b->count += int32_t(n);
  return true;
}

bool getByte(AsnBuf* b, unsigned char* v) {
  const unsigned char* p;
  if (!take(b, 1, &p)) return false;
  *v = *p;
  return true;
}

// Reads a definite length, checked against what remains.
bool definiteLength(AsnBuf* b, int32_t* len) {
  if (bufGetLength(b, len) < 0) return false;
  if (*len < 0) {
    setAsnError(b, kFormat);
    return false;
  }
  if (*len > b->available) {
    setAsnError(b, kEnd);
    return false;
  }
  return true;
}

// Reads a primitive item's identifier, which must be exactly identifier
// (another class: "Unexpected data type tag"; another universal type:
// "Unexpected data type"), and its definite length.
bool primitiveHeader(AsnBuf* b, int identifier, int32_t* len) {
  int cls;
  uint32_t num;
  if (bufGetTag(b, &cls, &num) < 0) return false;
  if (cls != (identifier & 0xE0) || num != uint32_t(identifier & 0x1F)) {
    setAsnError(b, (cls & 0xC0) == (identifier & 0xC0) ? kType : kTag);
    return false;
  }
  return definiteLength(b, len);
}

// Reads an INTEGER's identifier (when asked) and length; the content length
// is checked against what remains, and an empty content is refused.
bool integerHeader(AsnBuf* b, int withTag, int32_t* len) {
  if (!(withTag == kWithTag ? primitiveHeader(b, kIntegerTag, len) : definiteLength(b, len))) return false;
  if (*len == 0) {
    setAsnError(b, kFormat);
    return false;
  }
  return true;
}

// Reads a tagged item's identifier and length. With a definite length the
// end position is returned in *end (bytes consumed when the content ends);
// with the indefinite form *end is -1.
bool taggedHeader(AsnBuf* b, int classBits, uint32_t number, int32_t* end) {
  if (failed(b)) return false;
  if (!tagAllowed(b, classBits, number)) return false;
  int cls;
  uint32_t num;
  if (bufGetTag(b, &cls, &num) < 0) return false;
  if (cls != ((classBits & 0xC0) | kConstructed) || num != number) {
    setAsnError(b, kTag);
    return false;
  }
  int32_t len;
  if (bufGetLength(b, &len) < 0) return false;
  if (len >= 0 && len > b->available) {
    setAsnError(b, kEnd);
    return false;
  }
  *end = len < 0 ? -1 : b->count + len;
  return true;
}

bool taggedTrailer(AsnBuf* b, int32_t end) {
  if (failed(b)) return false;
  if (end < 0) return bufGetEOC(b) == 0;
  if (b->count != end) {
    setAsnError(b, kEnd);
    return false;
  }
  return true;
}

EGPublicKey* newPublicKey() {
  auto* key = static_cast<EGPublicKey*>(clib_malloc(int(sizeof(EGPublicKey))));
  key->p = itobig(0);
  key->q = itobig(0);
  key->g = itobig(0);
  key->y = itobig(0);
  return key;
}

DSASig* newSig() {
  auto* sig = static_cast<DSASig*>(clib_malloc(int(sizeof(DSASig))));
  sig->r = itobig(0);
  sig->s = itobig(0);
  return sig;
}

bool readIndexedKey(AsnBuf* b, AsnParamsLookup lookup, EGPublicKey** out) {
  zel::BigPtr y;
  int32_t index = 0;
  if (bufGetLargeInteger(b, y, kWithTag) < 0 || bufGetSmallInteger(b, &index, kWithTag) < 0) return false;
  EGParams* params = lookup ? lookup(index) : nullptr;
  if (!params) {
    setAsnError(b, kIndex);
    return false;
  }
  auto* key = static_cast<EGPublicKey*>(clib_malloc(int(sizeof(EGPublicKey))));
  key->p = params->p;
  key->q = params->q;
  key->g = params->g;
  key->y = y.release();
  clib_free(params);
  *out = key;
  return true;
}

int eat(AsnBuf* b, int depth) {
  if (depth > kMaxNesting) {
    setAsnError(b, kFormat);
    return -1;
  }
  int cls;
  uint32_t num;
  int32_t len;
  if (bufGetTag(b, &cls, &num) < 0 || bufGetLength(b, &len) < 0) return -1;
  if (len >= 0) {
    const unsigned char* p;
    return take(b, size_t(len), &p) ? 0 : -1;
  }
  if (!(cls & kConstructed)) {
    setAsnError(b, kFormat);
    return -1;
  }
  for (;;) {
    if (b->available >= 2 && b->cursor[0] == 0 && b->cursor[1] == 0) return bufGetEOC(b);
    if (eat(b, depth + 1) < 0) return -1;
  }
}

}  // namespace

extern "C" {

void setAsnError(AsnBuf* buf, const char* text) {
  if (failed(buf)) return;
  buf->cursor = reinterpret_cast<unsigned char*>(const_cast<char*>(text));
  buf->available = -1;
}

const char* asnErrorText(const AsnBuf* buf) {
  return failed(buf) ? reinterpret_cast<const char*>(buf->cursor) : nullptr;
}

int bufPutTag(int classAndConstructedBits, uint32_t number, AsnBuf* buf) {
  if (number >= 268435456u) {
    setAsnError(buf, kTagRange);
    return -1;
  }
  const unsigned char lead = uint8_t(classAndConstructedBits & 0xE0);
  unsigned char out[5];
  size_t n = 0;
  if (number <= 30) {
    out[n++] = uint8_t(lead | number);
  } else {
    out[n++] = uint8_t(lead | 0x1F);
    int groups = number < 128 ? 1 : number < 16384 ? 2 : number < 2097152 ? 3 : 4;
    for (int g = groups - 1; g >= 0; --g) out[n++] = uint8_t(((number >> (7 * g)) & 0x7F) | (g ? 0x80 : 0));
  }
  return emit(buf, out, n);
}

int bufPutSimpleTag(int identifier, AsnBuf* buf) {
  if ((identifier & 0x1F) == 0x1F) {
    setAsnError(buf, kSimpleTagRange);
    return -1;
  }
  const unsigned char b = uint8_t(identifier);
  return emit(buf, &b, 1);
}

int bufPutLength(int32_t length, AsnBuf* buf) {
  if (length < -1) {
    setAsnError(buf, kLengthRange);
    return -1;
  }
  std::vector<unsigned char> out;
  appendLength(out, length);
  return emit(buf, out.data(), out.size());
}

int bufPutSmallInteger(int32_t value, AsnBuf* buf, int withTag) {
  const int bytes = (value >= -128 && value <= 127)           ? 1
                    : (value >= -32768 && value <= 32767)     ? 2
                    : (value >= -8388608 && value <= 8388607) ? 3
                                                              : 4;
  std::vector<unsigned char> out;
  if (withTag == kWithTag) out.push_back(kIntegerTag);
  out.push_back(uint8_t(bytes));
  for (int k = bytes - 1; k >= 0; --k) out.push_back(uint8_t(uint32_t(value) >> (8 * k)));
  return emit(buf, out.data(), out.size());
}

int bufPutLargeInteger(const Bignum* n, AsnBuf* buf, int withTag) {
  std::vector<unsigned char> content = integerContent(n);
  std::vector<unsigned char> out;
  if (withTag == kWithTag) out.push_back(kIntegerTag);
  appendLength(out, int32_t(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  int r = emit(buf, out.data(), out.size());
  zel::secure_clear(content.data(), content.size());
  zel::secure_clear(out.data(), out.size());
  return r;
}

int bufPutEOC(AsnBuf* buf) {
  const unsigned char eoc[2] = {0, 0};
  return emit(buf, eoc, 2);
}

int bufPutDSAPublicKeyI(const EGPublicKey* key, AsnBuf* buf) {
  bufPutLargeInteger(key->y, buf, kWithTag);
  bufPutLargeInteger(key->p, buf, kWithTag);
  bufPutLargeInteger(key->q, buf, kWithTag);
  bufPutLargeInteger(key->g, buf, kWithTag);
  return failed(buf) ? -1 : 0;
}

int bufPutDSAPublicKeyIndexedI(const EGPublicKey* key, int32_t index, AsnBuf* buf) {
  bufPutLargeInteger(key->y, buf, kWithTag);
  bufPutSmallInteger(index, buf, kWithTag);
  return failed(buf) ? -1 : 0;
}

int bufPutTaggedDSAPublicKey(const EGPublicKey* key, AsnBuf* buf, int classBits, uint32_t number) {
  return putTagged(buf, classBits, number, [key](AsnBuf* b) { bufPutDSAPublicKeyI(key, b); });
}

int bufPutTaggedDSAPublicKeyIndexed(const EGPublicKey* key, int32_t index, AsnBuf* buf, int classBits,
                                    uint32_t number) {
  return putTagged(buf, classBits, number, [key, index](AsnBuf* b) { bufPutDSAPublicKeyIndexedI(key, index, b); });
}

int bufPutDSASignatureI(const DSASig* sig, AsnBuf* buf) {
  bufPutLargeInteger(sig->r, buf, kWithTag);
  bufPutLargeInteger(sig->s, buf, kWithTag);
  return failed(buf) ? -1 : 0;
}

int bufPutTaggedDSASignature(const DSASig* sig, AsnBuf* buf, int classBits, uint32_t number) {
  return putTagged(buf, classBits, number, [sig](AsnBuf* b) { bufPutDSASignatureI(sig, b); });
}

int bufGetSimpleTag(AsnBuf* buf, int* identifier) {
  unsigned char b;
  if (!getByte(buf, &b)) return -1;
  if ((b & 0x1F) == 0x1F) {
    setAsnError(buf, kSimpleTagRange);
    return -1;
  }
  *identifier = b;
  return 0;
}

int bufGetTag(AsnBuf* buf, int* classAndConstructedBits, uint32_t* number) {
  unsigned char b;
  if (!getByte(buf, &b)) return -1;
  uint32_t num = b & 0x1F;
  if (num == 0x1F) {
    num = 0;
    unsigned char g;
    do {
      if (!getByte(buf, &g)) return -1;
      num = (num << 7) | (g & 0x7F);
      if (num > 0xFFFFFF) {
        setAsnError(buf, kTagRange);
        return -1;
      }
    } while (g & 0x80);
  }
  *classAndConstructedBits = b & 0xE0;
  *number = num;
  return 0;
}

int bufGetLength(AsnBuf* buf, int32_t* length) {
  unsigned char b;
  if (!getByte(buf, &b)) return -1;
  if (b < 0x80) {
    *length = b;
    return 0;
  }
  if (b == 0x80) {
    *length = -1;
    return 0;
  }
  int n = b & 0x7F;
  uint32_t v = 0;
  for (int k = 0; k < n; ++k) {
    unsigned char d;
    if (!getByte(buf, &d)) return -1;
    v = (v << 8) | d;
    if (v > 0x7FFFFF) {
      setAsnError(buf, kLengthRange);
      return -1;
    }
  }
  *length = int32_t(v);
  return 0;
}

int bufGetEOC(AsnBuf* buf) {
  const unsigned char* p;
  if (!take(buf, 2, &p)) return -1;
  if (p[0] != 0 || p[1] != 0) {
    setAsnError(buf, kFormat);
    return -1;
  }
  return 0;
}

int bufGetLargeInteger(AsnBuf* buf, Bignum* n, int withTag) {
  int32_t len;
  if (!integerHeader(buf, withTag, &len)) return -1;
  const unsigned char* p = nullptr;
  if (!take(buf, size_t(len), &p)) return -1;
  std::vector<unsigned char> mag(p, p + len);
  const bool negative = mag[0] & 0x80;
  if (negative) {
    unsigned carry = 1;
    for (size_t k = mag.size(); k-- > 0;) {
      unsigned v = unsigned(uint8_t(~mag[k])) + carry;
      mag[k] = uint8_t(v);
      carry = v >> 8;
    }
  }
  newRSA_bufToBig(mag.data(), len, n);
  n->sign = negative ? -1 : 1;
  zel::secure_clear(mag.data(), mag.size());
  return 0;
}

int bufGetSmallInteger(AsnBuf* buf, int32_t* value, int withTag) {
  int32_t len;
  if (!integerHeader(buf, withTag, &len)) return -1;
  if (len > 4) {
    setAsnError(buf, kSmallTooLong);
    return -1;
  }
  const unsigned char* p = nullptr;
  if (!take(buf, size_t(len), &p)) return -1;
  uint32_t v = (p[0] & 0x80) ? 0xFFFFFFFFu : 0;
  for (int k = 0; k < len; ++k) v = (v << 8) | p[k];
  *value = int32_t(v);
  return 0;
}

int bufEatDataUnit(AsnBuf* buf) { return eat(buf, 0); }

EGPublicKey* bufGetDSAPublicKeyI(AsnBuf* buf) {
  EGPublicKey* key = newPublicKey();
  if (bufGetLargeInteger(buf, key->y, kWithTag) < 0 || bufGetLargeInteger(buf, key->p, kWithTag) < 0 ||
      bufGetLargeInteger(buf, key->q, kWithTag) < 0 || bufGetLargeInteger(buf, key->g, kWithTag) < 0) {
    freeEGPublicKey(key);
    return nullptr;
  }
  return key;
}

EGPublicKey* bufGetDSAPublicKeyIndexedI(AsnBuf* buf, AsnParamsLookup lookup) {
  EGPublicKey* key = nullptr;
  return readIndexedKey(buf, lookup, &key) ? key : nullptr;
}

EGPublicKey* bufGetTaggedDSAPublicKey(AsnBuf* buf, int classBits, uint32_t number) {
  int32_t end;
  if (!taggedHeader(buf, classBits, number, &end)) return nullptr;
  EGPublicKey* key = bufGetDSAPublicKeyI(buf);
  if (key && !taggedTrailer(buf, end)) {
    freeEGPublicKey(key);
    key = nullptr;
  }
  return key;
}

EGPublicKey* bufGetTaggedDSAPublicKeyIndexed(AsnBuf* buf, int classBits, uint32_t number, AsnParamsLookup lookup) {
  int32_t end;
  if (!taggedHeader(buf, classBits, number, &end)) return nullptr;
  EGPublicKey* key = bufGetDSAPublicKeyIndexedI(buf, lookup);
  if (key && !taggedTrailer(buf, end)) {
    freeEGPublicKey(key);
    key = nullptr;
  }
  return key;
}

DSASig* bufGetDSASignatureI(AsnBuf* buf) {
  DSASig* sig = newSig();
  if (bufGetLargeInteger(buf, sig->r, kWithTag) < 0 || bufGetLargeInteger(buf, sig->s, kWithTag) < 0) {
    freeDSASig(sig);
    return nullptr;
  }
  return sig;
}

DSASig* bufGetTaggedDSASignature(AsnBuf* buf, int classBits, uint32_t number) {
  int32_t end;
  if (!taggedHeader(buf, classBits, number, &end)) return nullptr;
  DSASig* sig = bufGetDSASignatureI(buf);
  if (sig && !taggedTrailer(buf, end)) {
    freeDSASig(sig);
    sig = nullptr;
  }
  return sig;
}

}  // extern "C"

// Further structures: booleans, bit strings, byte strings, big numbers as
// words, the structures built from them and tables of small numbers.

namespace {

constexpr int kBooleanTag = 0x01;
constexpr int kBitStringTag = 0x03;
constexpr int kOctetStringTag = 0x04;
constexpr int kMaxTable = 16;
// Big numbers of this library never need more words than this (8,192 bits
// and then some); a larger count is refused before anything is allocated.
constexpr int32_t kMaxBigWords = 1024;

// Reads a SEQUENCE around what read() reads; false with the error recorded.
template <class Read>
bool readSequence(AsnBuf* b, Read read) {
  int32_t end;
  if (!taggedHeader(b, 0, kSequence, &end)) return false;
  if (!read()) return false;
  return taggedTrailer(b, end);
}

template <class Content>
int putSequence(AsnBuf* b, Content content) {
  return putTagged(b, 0, kSequence, content);
}

// Reads n numbers in BigInt form into fresh numbers; all or nothing.
bool readBigs(AsnBuf* b, Bignum** out, int n) {
  for (int k = 0; k < n; ++k) out[k] = nullptr;
  for (int k = 0; k < n; ++k) {
    out[k] = itobig(0);
    if (bufGetBigInt(b, out[k]) < 0) {
      for (int j = 0; j <= k; ++j) freeBignum(out[j]);
      return false;
    }
  }
  return true;
}

template <class Record, int N>
Record* readBigRecord(AsnBuf* b, Bignum* Record::*const (&fields)[N]) {
  Bignum* nums[N];
  bool got = false;
  if (!readSequence(b, [&] { return got = readBigs(b, nums, N); })) {
    if (got)
      for (Bignum* n : nums) freeBignum(n);
    return nullptr;
  }
  auto* r = static_cast<Record*>(clib_malloc(int(sizeof(Record))));
  for (int k = 0; k < N; ++k) r->*fields[k] = nums[k];
  return r;
}

template <class Record, int N>
int putBigRecord(AsnBuf* b, const Record* r, Bignum* Record::*const (&fields)[N]) {
  return putSequence(b, [&](AsnBuf* c) {
    for (int k = 0; k < N; ++k) bufPutBigInt(r->*fields[k], c);
  });
}

constexpr Bignum* DSASig::*kSigFields[] = {&DSASig::r, &DSASig::s};
constexpr Bignum* EGSignature::*kEGSigFields[] = {&EGSignature::r, &EGSignature::s};
constexpr Bignum* EGParams::*kParamFields[] = {&EGParams::p, &EGParams::q, &EGParams::g};
constexpr Bignum* EGPublicKey::*kPublicFields[] = {&EGPublicKey::p, &EGPublicKey::q, &EGPublicKey::g,
                                                    &EGPublicKey::y};
constexpr Bignum* EGPrivateKey::*kPrivateFields[] = {&EGPrivateKey::p, &EGPrivateKey::q, &EGPrivateKey::g,
                                                      &EGPrivateKey::y, &EGPrivateKey::x};

}  // namespace

extern "C" {

int bufPutBoolean(int value, AsnBuf* buf) {
  const unsigned char out[3] = {kBooleanTag, 1, uint8_t(value ? 0xFF : 0x00)};
  return emit(buf, out, 3);
}

int bufGetBoolean(AsnBuf* buf, int* value) {
  int32_t len;
  if (!primitiveHeader(buf, kBooleanTag, &len)) return -1;
  if (len != 1) {
    setAsnError(buf, kFormat);
    return -1;
  }
  unsigned char v;
  if (!getByte(buf, &v)) return -1;
  *value = v ? 1 : 0;
  return 0;
}

int bufPutBitString(const unsigned char* bits, int32_t count, AsnBuf* buf) {
  if (count < 0 || count > 0x7FFFF * 8) {
    setAsnError(buf, kLengthRange);
    return -1;
  }
  const int32_t bytes = (count + 7) / 8;
  std::vector<unsigned char> out;
  out.push_back(kBitStringTag);
  appendLength(out, bytes + 1);
  out.push_back(uint8_t((8 - count % 8) % 8));
  const size_t first = out.size();
  out.resize(first + size_t(bytes), 0);
  for (int32_t k = 0; k < count; ++k)
    if (bits[k]) out[first + size_t(k / 8)] |= uint8_t(0x80 >> (k % 8));
  return emit(buf, out.data(), out.size());
}

int bufGetBitString(AsnBuf* buf, unsigned char* bits, int32_t max, int32_t* count) {
  int32_t len;
  if (!primitiveHeader(buf, kBitStringTag, &len)) return -1;
  const unsigned char* p;
  if (len < 1) {
    setAsnError(buf, kFormat);
    return -1;
  }
  if (!take(buf, size_t(len), &p)) return -1;
  const int pad = p[0];
  if (pad > 7 || (len == 1 && pad != 0)) {
    setAsnError(buf, kFormat);
    return -1;
  }
  const int32_t n = (len - 1) * 8 - pad;
  if (n > max) {
    setAsnError(buf, kInsufficient);
    return -1;
  }
  for (int32_t k = 0; k < n; ++k) bits[k] = (p[1 + k / 8] >> (7 - k % 8)) & 1;
  *count = n;
  return 0;
}

int bufPutString(int identifier, const unsigned char* data, int32_t len, AsnBuf* buf) {
  if (len < 0 || len > 0x7FFFFF) {
    setAsnError(buf, kLengthRange);
    return -1;
  }
  if (bufPutSimpleTag(identifier, buf) < 0) return -1;
  std::vector<unsigned char> out;
  appendLength(out, len);
  out.insert(out.end(), data, data + len);
  return emit(buf, out.data(), out.size());
}

int bufGetString(AsnBuf* buf, int identifier, unsigned char** data, int32_t* len) {
  int32_t n;
  if (!primitiveHeader(buf, identifier, &n)) return -1;
  const unsigned char* p;
  if (!take(buf, size_t(n), &p)) return -1;
  auto* copy = static_cast<unsigned char*>(clib_malloc(n + 1));
  if (n) std::memcpy(copy, p, size_t(n));
  copy[n] = 0;
  *data = copy;
  *len = n;
  return 0;
}

int bufPutBigInt(const Bignum* n, AsnBuf* buf) {
  const int words = zel::big_len(n);
  std::vector<unsigned char> le(size_t(4 * words));
  bigToBuf(n, 4 * words, le.data());
  int r = putSequence(buf, [&](AsnBuf* c) {
    bufPutSmallInteger(n->sign < 0 ? -1 : 1, c, kWithTag);
    bufPutSmallInteger(words, c, kWithTag);
    bufPutString(kOctetStringTag, le.data(), int32_t(le.size()), c);
  });
  zel::secure_clear(le.data(), le.size());
  return r;
}

int bufGetBigInt(AsnBuf* buf, Bignum* n) {
  return readSequence(buf, [&] {
           int32_t sign = 0, words = 0, len = 0;
           if (bufGetSmallInteger(buf, &sign, kWithTag) < 0 || bufGetSmallInteger(buf, &words, kWithTag) < 0)
             return false;
           if ((sign != 1 && sign != -1) || words < 1 || words > kMaxBigWords) {
             setAsnError(buf, kFormat);
             return false;
           }
           if (!primitiveHeader(buf, kOctetStringTag, &len)) return false;
           if (len != 4 * words) {
             setAsnError(buf, kFormat);
             return false;
           }
           const unsigned char* p;
           if (!take(buf, size_t(len), &p)) return false;
           bufToBig(p, len, n);
           n->sign = sign;
           return true;
         })
             ? 0
             : -1;
}

int bufPutDSASignatureBI(const DSASig* sig, AsnBuf* buf) { return putBigRecord(buf, sig, kSigFields); }
int bufPutEGSignature(const EGSignature* sig, AsnBuf* buf) { return putBigRecord(buf, sig, kEGSigFields); }
int bufPutEGParams(const EGParams* params, AsnBuf* buf) { return putBigRecord(buf, params, kParamFields); }
int bufPutEGPublicKey(const EGPublicKey* key, AsnBuf* buf) { return putBigRecord(buf, key, kPublicFields); }
int bufPutEGPrivateKey(const EGPrivateKey* key, AsnBuf* buf) { return putBigRecord(buf, key, kPrivateFields); }

DSASig* bufGetDSASignatureBI(AsnBuf* buf) { return readBigRecord<DSASig>(buf, kSigFields); }
EGSignature* bufGetEGSignature(AsnBuf* buf) { return readBigRecord<EGSignature>(buf, kEGSigFields); }
EGParams* bufGetEGParams(AsnBuf* buf) { return readBigRecord<EGParams>(buf, kParamFields); }
EGPublicKey* bufGetEGPublicKey(AsnBuf* buf) { return readBigRecord<EGPublicKey>(buf, kPublicFields); }
EGPrivateKey* bufGetEGPrivateKey(AsnBuf* buf) { return readBigRecord<EGPrivateKey>(buf, kPrivateFields); }

int bufPutTable(const int32_t* values, int32_t count, AsnBuf* buf) {
  if (count < 0 || count > kMaxTable) {
    setAsnError(buf, kLengthRange);
    return -1;
  }
  return putSequence(buf, [&](AsnBuf* c) {
    for (int32_t k = 0; k < count; ++k) bufPutSmallInteger(values[k], c, kWithTag);
  });
}

int bufGetTable(AsnBuf* buf, int32_t* values, int32_t* count) {
  int32_t end;
  if (!taggedHeader(buf, 0, kSequence, &end)) return -1;
  int32_t n = 0;
  for (;;) {
    if (end >= 0 ? buf->count >= end : (buf->available >= 2 && buf->cursor[0] == 0 && buf->cursor[1] == 0)) break;
    if (buf->available <= 0) {
      setAsnError(buf, kEnd);
      return -1;
    }
    if (n == kMaxTable) {
      setAsnError(buf, kFormat);
      return -1;
    }
    if (bufGetSmallInteger(buf, &values[n], kWithTag) < 0) return -1;
    ++n;
  }
  if (!taggedTrailer(buf, end)) return -1;
  *count = n;
  return 0;
}

}  // extern "C"
