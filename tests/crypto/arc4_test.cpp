// RC4 with the 256-byte drop and keystream seeking, and the session subkeys.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>

#include "crypto/arc4.h"
#include "crypto/models.h"
#include "crypto/oracle.h"

namespace {

using oracle::Bytes;

Bytes rnd(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

Arc4State keyed(const Bytes& key) {
  Arc4State s;
  arc4_prepare_key(key.data(), int(key.size()), &s);
  return s;
}

bool sameState(const Arc4State& a, const Arc4State& b) {
  return a.i == b.i && a.j == b.j && a.position == b.position && std::memcmp(a.S, b.S, 256) == 0;
}

// The keystream after arc4_prepare_key is plain RC4's from offset 256; the
// RFC 6229 key 0x01..0x10 and random keys of the render circuit's 16 bytes.
TEST(Arc4, KeystreamIsRc4FromOffset256) {
  std::mt19937 rng(1);
  std::vector<Bytes> keys = {oracle::unhex("0102030405060708090a0b0c0d0e0f10"), rnd(rng, 16), rnd(rng, 16), rnd(rng, 5),
                             rnd(rng, 256)};
  for (auto& key : keys) {
    Bytes want = oracle::rc4Keystream(key, 256 + 1500);
    want.erase(want.begin(), want.begin() + 256);
    Arc4State s = keyed(key);
    EXPECT_EQ(s.position, 0);
    EXPECT_EQ(s.i, 0u);
    Bytes buf(1500, 0);
    arc4(buf.data(), 700, &s);
    arc4(buf.data() + 700, 800, &s);
    EXPECT_EQ(buf, want) << oracle::hex(key);
    EXPECT_EQ(s.position, 1500);
  }
  EXPECT_EQ(keyed(keys[0]).keyTag, 0x01020304u);
}

// Datagrams enciphered in order (arc4enc returns each one's position) and
// deciphered in a shuffled order, each by seeking forward or backward.
TEST(Arc4, ShuffledDatagramsDecipher) {
  std::mt19937 rng(2);
  Bytes key = rnd(rng, 16);
  Arc4State up = keyed(key), down = keyed(key);
  struct Dgram {
    Bytes plain, wire;
    int32_t pos;
  };
  std::vector<Dgram> sent;
  int32_t expect = 0;
  for (int n = 0; n < 60; ++n) {
    Bytes payload = rnd(rng, 1 + rng() % 1400);
    Bytes wire(8, 0xAB);
    wire.insert(wire.end(), payload.begin(), payload.end());
    int32_t pos = arc4enc(wire.data(), int(payload.size()), &up);
    EXPECT_EQ(pos, expect);
    EXPECT_TRUE(std::all_of(wire.begin(), wire.begin() + 8, [](uint8_t b) { return b == 0xAB; }));
    expect += int32_t(payload.size());
    sent.push_back({payload, wire, pos});
  }
  Bytes stream = oracle::rc4Keystream(key, 256 + size_t(expect));
  for (auto& d : sent)
    for (size_t k = 0; k < d.plain.size(); ++k)
      ASSERT_EQ(d.wire[8 + k], d.plain[k] ^ stream[256 + size_t(d.pos) + k]);

  std::shuffle(sent.begin(), sent.end(), rng);
  for (auto& d : sent) {
    ASSERT_EQ(arc4dec(d.wire.data(), int(d.plain.size()), &down, d.pos), 0);
    EXPECT_TRUE(std::equal(d.plain.begin(), d.plain.end(), d.wire.begin() + 8));
    EXPECT_EQ(down.position, d.pos + int32_t(d.plain.size()));
  }
}

TEST(Arc4, SeekBackAndForthRestoresState) {
  std::mt19937 rng(3);
  Arc4State s = keyed(rnd(rng, 16));
  Bytes none(8);
  arc4dec(none.data(), 0, &s, 5000);
  for (int32_t n : {1, 2, 255, 256, 257, 1000, 4999, 65536}) {
    Arc4State before = s;
    ASSERT_EQ(arc4dec(none.data(), 0, &s, 5000 - n), 0);
    EXPECT_EQ(s.position, 5000 - n);
    ASSERT_EQ(arc4dec(none.data(), 0, &s, 5000), 0);
    EXPECT_TRUE(sameState(before, s)) << n;
  }
}

// Positions are 32-bit and wrap: a seek across the signed boundary moves by
// the short modular distance, and a position farther than ARC4_MAX_SEEK is
// refused with payload and state untouched.
TEST(Arc4, ModularPositionsAndBoundedSeek) {
  std::mt19937 rng(4);
  Bytes key = rnd(rng, 16);
  Arc4State a = keyed(key), b = keyed(key);
  Bytes p1(8 + 40, 0), p2(8 + 40, 0);
  a.position = INT32_MAX - 9;
  b.position = INT32_MAX - 9;
  arc4(p1.data() + 8, 20, &a);  // 20 bytes across the wrap
  EXPECT_EQ(a.position, INT32_MIN + 10);
  arc4(p1.data() + 8 + 20, 20, &a);
  ASSERT_EQ(arc4dec(p2.data() + 20, 20, &b, INT32_MIN + 10), 0);  // forward 20 across the wrap
  ASSERT_EQ(arc4dec(p2.data(), 20, &b, INT32_MAX - 9), 0);         // back across it: bytes 0-19
  EXPECT_EQ(p1, p2);

  Arc4State c = keyed(key);
  Bytes payload = rnd(rng, 8 + 32), copy = payload;
  Arc4State before = c;
  for (int32_t far : {int32_t(ARC4_MAX_SEEK) + 1, -int32_t(ARC4_MAX_SEEK) - 1, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(arc4dec(payload.data(), 32, &c, far), -1) << far;
    EXPECT_EQ(payload, copy);
    EXPECT_TRUE(sameState(before, c));
  }
  EXPECT_EQ(arc4dec(payload.data(), 32, &c, -1000), 0);  // 1000 behind the start is still a short seek
}

// The subkeys are the PRF of the master key over the label masked with the
// key id, behind the key id itself.
TEST(Gensubkey, MatchesModel) {
  std::mt19937 rng(6);
  Bytes master = rnd(rng, 48);
  std::string label = "session keys";
  Bytes previous;
  for (uint32_t id : {0u, 1u, 0x01020304u, 0xFFFFFFFFu}) {
    Bytes out(36 + 1, 0xEE);
    EXPECT_EQ(gensubkey(out.data(), master.data(), 36, label.c_str(), id), 0);
    EXPECT_EQ(out[36], 0xEE);
    out.resize(36);
    EXPECT_EQ(out[0], uint8_t(id >> 24));
    EXPECT_EQ(out[3], uint8_t(id));
    Bytes masked(label.begin(), label.end());
    for (size_t k = 0; k < masked.size(); ++k) masked[k] ^= uint8_t(id >> (24 - 8 * (k % 4)));
    Bytes want = model::prf(master, masked, 32, true);
    EXPECT_EQ(Bytes(out.begin() + 4, out.end()), want) << id;
    EXPECT_NE(out, previous);
    previous = out;
  }
  Bytes out(36);
  EXPECT_EQ(gensubkey(out.data(), master.data(), 3, label.c_str(), 1), -1);
  EXPECT_EQ(gensubkey(out.data(), master.data(), 36, std::string(64, 'x').c_str(), 1), -1);
}

}  // namespace
