// The server's stream is taken whole on an enciphered circuit: across a
// renewal of the master key whatever key id the server goes on with, after
// losses however far others walked the keystream, with the longest command
// at the smallest datagrams, with a sender's first datagrams in any order,
// and a datagram that waits for the rest of its batch is drawn or its
// numbers are reported lost. Against the running render threads over
// loopback.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "display/commands.h"
#include "render_fixture.h"
#include "session/loss.h"
#include "session/packet.h"
#include "session/trust.h"
#include "session/upkeys.h"

namespace {

using namespace zeltest;
using namespace std::chrono_literals;

constexpr uint16_t kEnciphered = 0x0950;
constexpr int kMtuPayload = 500 - KIV_NET_HEADER_SIZE - KIV_NET_EXTENSION_SIZE;

// The server's stream: datagram and command numbering, and its cipher.
struct Stream {
  explicit Stream(uint32_t keyId) : cipher(keyId) {}
  Encipherer cipher;
  uint16_t seq = 0;
  uint32_t cmd = 0;
  // A datagram of commands (clear), enciphered at the stream's position.
  Bytes next(const Bytes& clear, uint16_t cont = 0) { return datagram(++seq, cipher.payload(clear), kEnciphered, cont); }
  // One drawing closed by N_FLUSH, as a server sends a batch.
  Bytes draw(int x, int y, uint32_t colour) {
    const uint32_t n = ++cmd;
    return next(cat({fill(n, x, y, colour), flush(n)}));
  }
  // Datagrams, commands and keystream that never arrive.
  void lose(int datagrams, int commands, uint32_t bytes) {
    seq = uint16_t(seq + datagrams);
    cmd += uint32_t(commands);
    zel::arc4_forward(&cipher.down, bytes);
  }
  // The same numbering and sequence, a key of another id (under the master
  // key as it stands), from its start.
  void rekey(uint32_t keyId) { cipher = Encipherer(keyId); }
};

// An upstream datagram's payload in clear, read as the server reads it:
// the up key of the extension's key id under master, at its position.
Bytes upstream_payload(const Bytes& d, const uint8_t master[48]) {
  if (d.size() < size_t(KIV_NET_HEADER_SIZE)) return {};
  const uint16_t flags = zel::load_be16(&d[14]);
  if (!(flags & 0x0010)) return Bytes(d.begin() + KIV_NET_HEADER_SIZE, d.end());
  if (d.size() < size_t(KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE)) return {};
  const uint32_t position = zel::load_be32(&d[16]), keyId = zel::load_be32(&d[20]);
  Bytes p(d.begin() + KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE, d.end());
  if (flags & 0x0040) {
    unsigned char sub[36];
    gensubkey(sub, master, 36, "session keys", keyId);
    Arc4State up;
    arc4_prepare_key(sub + 4, 16, &up);
    zel::arc4_forward(&up, position);
    arc4(p.data(), int(p.size()), &up);
  }
  return p;
}

// The command ranges reported lost in N_LOSS payloads among ds.
std::set<std::pair<uint32_t, uint32_t>> lost_ranges(const std::vector<Bytes>& ds, const uint8_t master[48]) {
  std::set<std::pair<uint32_t, uint32_t>> out;
  for (const Bytes& d : ds) {
    const Bytes p = upstream_payload(d, master);
    for (size_t k = 0; k + 16 <= p.size() && p[k] == KIV_OP_N_LOSS; k += 16)
      out.insert({zel::load_be32(&p[k + 8]), zel::load_be32(&p[k + 12])});
  }
  return out;
}

class RenderWhole : public NetThreads {
 protected:
  void SetUp() override {
    NetThreads::SetUp();
    for (int i = 0; i < 48; ++i) master[i] = uint8_t(i * 11 + 3);
    zel::session_set_master_key(master);
    cryptEnable = 3;
  }
  // A renewal of the master key while the circuit runs, as the session
  // thread's keyInf makes it.
  void renew(uint8_t salt) {
    for (int i = 0; i < 48; ++i) master[i] = uint8_t(i * 29 + salt);
    zel::session_set_master_key(master);
  }
  KivNetConn* record_of(const sockaddr_storage& a) {
    zel::KivLock lock(net->listLock);
    for (KivNetConn* c = net->conns; c; c = c->next)
      if (port_of(c->peer) == port_of(a)) return c;
    return nullptr;
  }
  // The pixel's colour, whatever its alpha (drawings of lines and pixel
  // data are opaque).
  bool wait_rgb(int x, int y, uint32_t colour, int ms = 2000) {
    for (int waited = 0; waited < ms; waited += 5) {
      if ((pixel(x, y) & 0x00FFFFFFu) == colour) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return (pixel(x, y) & 0x00FFFFFFu) == colour;
  }
  // Keystream steps the circuit has walked.
  uint64_t steps() { return __atomic_load_n(&net->seekSteps, __ATOMIC_ACQUIRE); }
  // Until `walk` steps more than `from` were walked, however slowly the
  // machine walks them (20 s at most).
  void wait_walked(uint64_t from, uint64_t walk) {
    for (int waited = 0; waited < 20000 && steps() - from < walk; waited += 10) std::this_thread::sleep_for(10ms);
  }
  uint8_t master[48];
};

// ---- Renewals of the master key

struct Renewal {
  const char* name;
  // The key id the server goes on with after the renewal, given the one in
  // use (two ids were proven before it: in use - 1 and in use).
  uint32_t (*next)(uint32_t inUse);
  bool namedByAForger;  // a forger sent datagrams under that id before
};

class RenderRenewal : public RenderWhole, public ::testing::WithParamInterface<Renewal> {};

// After each of two renewals in a row the server's drawings show under the
// key id it takes, and the record sends under that key of the new master
// key.
TEST_P(RenderRenewal, TheKeyIdTheServerTakesIsProvenAndDrawn) {
  start();
  Stream server(0x31);
  send(server.draw(0, 0, kRed));
  ASSERT_TRUE(wait_pixel(0, 0, kRed));
  server.rekey(0x32);
  send(server.draw(1, 0, kGreen));
  ASSERT_TRUE(wait_pixel(1, 0, kGreen));
  uint32_t inUse = 0x32;
  int x = 2;
  for (int renewal = 0; renewal < 2; ++renewal) {
    SCOPED_TRACE("renewal " + std::to_string(renewal + 1));
    const uint32_t id = GetParam().next(inUse);
    if (GetParam().namedByAForger) {
      // Another port of the server's host names the id first: its
      // datagrams are refused, and whatever they left is the old key's.
      sockaddr_storage otherAddr{};
      const int other = bound_socket(&otherAddr);
      ASSERT_GE(other, 0);
      std::mt19937 rng(renewal);
      const int drops0 = drops();
      for (int i = 0; i < 8; ++i) {
        Bytes body(24 + i * 4);
        for (auto& b : body) b = uint8_t(rng());
        Bytes p(8);
        zel::store_be32(p.data(), uint32_t(i) * 16);
        zel::store_be32(p.data() + 4, id);
        p.insert(p.end(), body.begin(), body.end());
        send(datagram(uint16_t(1 + i), p, kEnciphered), other);
      }
      ASSERT_TRUE(wait_drops(drops0 + 8));
      close(other);
    }
    renew(uint8_t(0x41 + renewal));
    server.rekey(id);
    for (int k = 0; k < 3; ++k, ++x) {
      const uint32_t colour = 0x00102030u + uint32_t(x);
      send(server.draw(x, 1, colour));
      ASSERT_TRUE(wait_pixel(x, 1, colour)) << "drawing " << k << " under key id " << id << " after the renewal";
    }
    KivNetConn* c = record_of(srvAddr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->keyId, id);
    EXPECT_EQ(c->upMaster, zel::session_master_tag()) << "the record sends under the old master key's key";
    inUse = id;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ids, RenderRenewal,
    ::testing::Values(Renewal{"Next", [](uint32_t id) { return id + 1; }, false},
                      Renewal{"Same", [](uint32_t id) { return id; }, false},
                      Renewal{"Earlier", [](uint32_t id) { return id - 1; }, false},
                      Renewal{"Fresh", [](uint32_t id) { return id + 0x100; }, false},
                      Renewal{"NamedByAForger", [](uint32_t id) { return id + 0x200; }, true}),
    [](const ::testing::TestParamInfo<Renewal>& info) { return std::string(info.param.name); });

// Behind a lost datagram the server's next ones are held for reordering;
// then it falls silent (as while its keys are renewed). They are drawn
// without waiting for a datagram that may never come under the key they
// were sent under, including the first datagrams of a new key id, and the
// stream goes on after the renewal.
TEST_F(RenderWhole, HeldDatagramsAreDrawnWhenTheServerFallsSilentBeforeARenewal) {
  start();
  Stream server(0x51);
  send(server.draw(0, 13, kRed));
  ASSERT_TRUE(wait_pixel(0, 13, kRed));
  server.lose(1, 1, 40);
  send(server.draw(1, 13, kGreen));
  server.rekey(0x52);
  send(server.draw(2, 13, kGreen));
  send(server.draw(3, 13, kGreen));
  for (int x = 1; x <= 3; ++x) EXPECT_TRUE(wait_rgb(x, 13, kGreen)) << x;
  renew(0x61);
  server.rekey(0x53);
  send(server.draw(4, 13, kBlue));
  EXPECT_TRUE(wait_rgb(4, 13, kBlue));
}

// A sender that sent before a renewal but was not proven by then (its
// first datagram waits for the rest of its batch) goes on under the new
// master key with its numbering far past where a new sender's begins: it
// is proven all the same.
TEST_F(RenderWhole, ASenderNotProvenBeforeARenewalIsProvenAfterItWhereverItsNumberingStands) {
  start();
  Stream server(0x55);
  const uint32_t n = ++server.cmd;
  send(server.next(fill(n, 0, 14, kRed)));
  std::this_thread::sleep_for(50ms);
  renew(0x71);
  server.rekey(0x56);
  server.lose(7000, 100000, 0);
  bool shown = false;
  for (int x = 1; x <= 6 && !shown; ++x) {
    send(server.draw(x, 14, kGreen));
    shown = wait_rgb(x, 14, kGreen, 300);
  }
  EXPECT_TRUE(shown) << "the sender was never proven";
}

// Before a renewal, datagrams from the server's address began runs under
// the master key as it stood (nothing proved them); after it, the server's
// first datagram under the new key is a lone command that proves nothing
// alone: it finds room for its run, and is drawn once its batch ends.
TEST_F(RenderWhole, RunsBegunBeforeARenewalLeaveRoomForTheServersAfterIt) {
  start();
  for (uint32_t id : {0x5Au, 0x5Bu}) {
    Stream other(id);
    other.cmd = 1;
    send(other.next(cat({fill(1, 0, 13, kRed), fill(2, 1, 13, kRed)})));
  }
  std::this_thread::sleep_for(50ms);
  renew(0x33);
  Stream server(0x5C);
  const uint32_t n = ++server.cmd;
  send(server.next(fill(n, 2, 13, kGreen)));
  std::this_thread::sleep_for(20ms);
  send(server.next(flush(n)));
  EXPECT_TRUE(wait_rgb(2, 13, kGreen)) << "the server's first datagram after the renewal was dropped";
  EXPECT_NE(pixel(0, 13) & 0x00FFFFFFu, kRed);
}

// The server's first datagram arrives after its second (more than a second
// after), which began another key and proved the sender alone: it is late,
// not the server starting over, so the key the server goes on with stays
// its newest and a loss of megabytes on it later is still caught up.
TEST_F(RenderWhole, ALateFirstDatagramIsNotTakenAsTheServerStartingOver) {
  start();
  Stream server(0x57);
  const Bytes first = server.draw(0, 15, kRed);
  server.rekey(0x58);
  send(server.draw(1, 15, kGreen));
  ASSERT_TRUE(wait_rgb(1, 15, kGreen));
  std::this_thread::sleep_for(1200ms);  // however late
  send(first);
  send(server.draw(2, 15, kGreen));
  ASSERT_TRUE(wait_rgb(2, 15, kGreen));
  constexpr uint32_t kLost = (4u << 20) + 200000;
  server.lose(3000, 3000, kLost);
  const uint64_t steps0 = steps();
  send(server.draw(3, 15, kBlue));
  wait_walked(steps0, kLost);
  send(server.draw(4, 15, kBlue));
  EXPECT_TRUE(wait_rgb(4, 15, kBlue)) << "the server's key was refused as too far ahead after the loss";
}

// Every payload enciphered upstream, by key (id and the key's first bytes).
std::mutex g_upMutex;
std::map<std::pair<uint32_t, uint32_t>, std::map<uint32_t, uint32_t>> g_upRanges;  // start -> end
bool g_upReused = false;
void watch_up(uint32_t keyId, uint32_t keyTag, uint32_t position, int length) {
  std::lock_guard<std::mutex> lock(g_upMutex);
  auto& ranges = g_upRanges[{keyId, keyTag}];
  const uint32_t end = position + uint32_t(length);
  auto it = ranges.upper_bound(position);
  if (it != ranges.end() && it->first < end) g_upReused = true;
  if (it != ranges.begin() && std::prev(it)->second > position) g_upReused = true;
  ranges[position] = end;
}

// Two records send under one key id; after a renewal the one whose up
// state lagged sends again, still under the key of the old master key it
// proved: it goes on where that key's one up keystream stands, never over
// what the other record enciphered.
TEST_F(RenderWhole, AnUpKeystreamNeverGoesBackAcrossARenewal) {
  zel::up_streams_reset_for_tests();
  {
    std::lock_guard<std::mutex> lock(g_upMutex);
    g_upRanges.clear();
    g_upReused = false;
  }
  zel::up_set_observer(watch_up);
  start();
  Stream a(0x51);
  send(a.draw(0, 2, kRed));
  ASSERT_TRUE(wait_pixel(0, 2, kRed));
  sockaddr_storage secondAddr{};
  const int second = bound_socket(&secondAddr);
  ASSERT_GE(second, 0);
  Stream b(0x51);
  b.cmd = 100;
  send(b.draw(1, 2, kGreen), second);
  ASSERT_TRUE(wait_pixel(1, 2, kGreen));
  KivNetConn* ra = record_of(srvAddr);
  KivNetConn* rb = record_of(secondAddr);
  ASSERT_NE(ra, nullptr);
  ASSERT_NE(rb, nullptr);
  // The server's record sends a good deal; the second record's state lags.
  const Bytes status = {0xCB, 0, 0, 0, 0, 8, 0, 0};
  for (int i = 0; i < 20; ++i) ASSERT_EQ(kivNetWrite(net, ra, status.data(), int(status.size())), 8);
  renew(0x61);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(kivNetWrite(net, rb, status.data(), int(status.size())), 8);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(kivNetWrite(net, ra, status.data(), int(status.size())), 8);
  stop();
  zel::up_set_observer(nullptr);
  std::lock_guard<std::mutex> lock(g_upMutex);
  EXPECT_FALSE(g_upReused) << "an up keystream position was enciphered twice";
  close(second);
}

// ---- Catching up after a loss

// The server goes on to its next key id and the first 100 KiB of that key's
// stream are lost: the key is proven from where its stream is taken up, and
// the display goes on.
TEST_F(RenderWhole, ANewKeyIsProvenAfterItsFirstDatagramsWereLost) {
  start();
  Stream server(0x61);
  send(server.draw(0, 9, kRed));
  ASSERT_TRUE(wait_pixel(0, 9, kRed));
  server.rekey(0x62);
  server.lose(70, 70, 100 << 10);
  int x = 1;
  bool shown = false;
  for (; x < 8 && !shown; ++x) {
    const uint32_t colour = 0x00203040u + uint32_t(x);
    send(server.draw(x, 9, colour));
    // A datagram after a gap in the sequence is held until the next comes.
    shown = wait_pixel(x, 9, colour, 150) || (x > 1 && pixel(x - 1, 9) == 0x00203040u + uint32_t(x - 1));
  }
  EXPECT_TRUE(shown) << "the key was never proven";
  EXPECT_LE(x, 4);
}

// A renewal, then the server goes on under whatever key id it takes and
// the network loses the new key's first datagrams (a burst on a wireless
// link: a few, some 100 KB of keystream, 400 KB, megabytes): the key is
// proven from where its stream is taken up, within the datagrams a walk of
// that length needs (a walk goes at most 1 Mi steps a datagram), and the
// display goes on.
struct KeyStartLoss {
  const char* name;
  uint32_t (*next)(uint32_t inUse);
  int datagrams;   // lost at the new key's start
  uint32_t bytes;  // their payloads: the keystream lost
};

void PrintTo(const KeyStartLoss& p, std::ostream* os) { *os << p.name; }

class RenderKeyStartLoss : public RenderWhole, public ::testing::WithParamInterface<KeyStartLoss> {};

TEST_P(RenderKeyStartLoss, TheNewKeyIsProvenWhereverItsStreamIsTakenUp) {
  const KeyStartLoss& p = GetParam();
  start();
  Stream server(0x61);
  send(server.draw(0, 9, kRed));
  ASSERT_TRUE(wait_pixel(0, 9, kRed));
  server.rekey(0x62);
  send(server.draw(1, 9, kGreen));
  ASSERT_TRUE(wait_pixel(1, 9, kGreen));
  renew(0x5A);
  server.rekey(p.next(0x62));
  server.lose(p.datagrams, p.datagrams, p.bytes);
  // The datagrams the walk needs, one held until the next comes, and one
  // more for the run that proves the key.
  const int needed = 3 + int(p.bytes >> 20);
  int x = 2;
  bool shown = false;
  for (; x < 2 + needed + 4 && !shown; ++x) {
    const uint32_t colour = 0x00203040u + uint32_t(x);
    send(server.draw(x, 9, colour));
    shown = wait_pixel(x, 9, colour, 300) || (x > 2 && pixel(x - 1, 9) == 0x00203040u + uint32_t(x - 1));
  }
  ASSERT_TRUE(shown) << "the key was never proven";
  EXPECT_LE(x - 2, needed + 1) << "drawn only after " << x - 2 << " datagrams";
  // And the stream goes on under it, in order.
  for (int k = 0; k < 3; ++k, ++x) {
    const uint32_t colour = 0x00405060u + uint32_t(x);
    send(server.draw(x, 9, colour));
    EXPECT_TRUE(wait_pixel(x, 9, colour)) << "drawing " << k << " after the proof";
  }
  KivNetConn* c = record_of(srvAddr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->keyId, p.next(0x62));
}

// The same at the session's start: the server's first datagrams are lost,
// and it is proven as a new sender from where its stream is taken up.
class RenderFirstKeyLoss : public RenderWhole, public ::testing::WithParamInterface<KeyStartLoss> {};

TEST_P(RenderFirstKeyLoss, TheSenderIsProvenWhereverItsStreamIsTakenUp) {
  const KeyStartLoss& p = GetParam();
  start();
  Stream server(0x63);
  server.lose(p.datagrams, p.datagrams, p.bytes);
  const int needed = 3 + int(p.bytes >> 20);
  int x = 0;
  bool shown = false;
  for (; x < needed + 4 && !shown; ++x) {
    const uint32_t colour = 0x00203040u + uint32_t(x);
    send(server.draw(x, 10, colour));
    shown = wait_pixel(x, 10, colour, 300) || (x > 0 && pixel(x - 1, 10) == 0x00203040u + uint32_t(x - 1));
  }
  ASSERT_TRUE(shown) << "the sender was never proven";
  EXPECT_LE(x, needed + 1) << "drawn only after " << x << " datagrams";
  for (int k = 0; k < 3; ++k, ++x) {
    const uint32_t colour = 0x00405060u + uint32_t(x);
    send(server.draw(x, 10, colour));
    EXPECT_TRUE(wait_pixel(x, 10, colour)) << "drawing " << k << " after the proof";
  }
}

INSTANTIATE_TEST_SUITE_P(Losses, RenderFirstKeyLoss,
                         ::testing::Values(KeyStartLoss{"Few", nullptr, 3, 1800},
                                           KeyStartLoss{"About100KB", nullptr, 150, 100000},
                                           KeyStartLoss{"About400KB", nullptr, 600, 400000},
                                           KeyStartLoss{"About4MB", nullptr, 6000, 4000000}),
                         [](const ::testing::TestParamInfo<KeyStartLoss>& info) { return std::string(info.param.name); });

uint32_t next_id(uint32_t id) { return id + 1; }
uint32_t same_id(uint32_t id) { return id; }
uint32_t earlier_id(uint32_t id) { return id - 1; }
uint32_t fresh_id(uint32_t id) { return id + 0x100; }

INSTANTIATE_TEST_SUITE_P(
    Ids, RenderKeyStartLoss,
    ::testing::Values(KeyStartLoss{"NextFew", next_id, 3, 1800}, KeyStartLoss{"Next100KB", next_id, 150, 100000},
                      KeyStartLoss{"Next400KB", next_id, 600, 400000},
                      KeyStartLoss{"Next4MB", next_id, 6000, 4000000}, KeyStartLoss{"SameFew", same_id, 3, 1800},
                      KeyStartLoss{"Same100KB", same_id, 150, 100000}, KeyStartLoss{"Same400KB", same_id, 600, 400000},
                      KeyStartLoss{"EarlierFew", earlier_id, 3, 1800},
                      KeyStartLoss{"Earlier100KB", earlier_id, 150, 100000},
                      KeyStartLoss{"Earlier400KB", earlier_id, 600, 400000},
                      KeyStartLoss{"FreshFew", fresh_id, 3, 1800}, KeyStartLoss{"Fresh100KB", fresh_id, 150, 100000},
                      KeyStartLoss{"Fresh400KB", fresh_id, 600, 400000},
                      KeyStartLoss{"Fresh4MB", fresh_id, 6000, 4000000}),
    [](const ::testing::TestParamInfo<KeyStartLoss>& info) { return std::string(info.param.name); });

struct Walk {
  const char* name;
  // Where others walked the server's key ahead of its frontier (as far as
  // the circuit seeks), before the server's loss or after it.
  bool afterTheLoss;
};

class RenderCatchUp : public RenderWhole, public ::testing::WithParamInterface<Walk> {};

// Datagrams from the server's own address and port name its key id at
// positions up to the largest seek ahead and are refused; whatever they
// walked is kept, so after the server loses a stretch of keystream its
// next datagrams draw at once, also where the loss ends beyond what
// checkpoints near the frontier used to reach.
TEST_P(RenderCatchUp, WorkWalkedAheadIsKeptForTheServersNextDatagrams) {
  start();
  Stream server(0x71);
  send(server.draw(0, 3, kRed));
  ASSERT_TRUE(wait_pixel(0, 3, kRed));
  std::mt19937 rng(7);
  // Refused datagrams in the server's next place (its next sequence number
  // as the client counts, the key's frontier on), as far as the circuit
  // seeks.
  auto ladder = [&](uint16_t seq, uint32_t front) {
    const int drops0 = drops();
    constexpr int kRungs = 28;
    for (int i = 1; i <= kRungs; ++i) {
      Bytes body(32);
      for (auto& b : body) b = uint8_t(rng());
      Bytes p(8);
      zel::store_be32(p.data(), front + uint32_t((uint64_t(ARC4_MAX_SEEK) - 4096) * uint64_t(i) / kRungs));
      zel::store_be32(p.data() + 4, 0x71);
      p.insert(p.end(), body.begin(), body.end());
      send(datagram(seq, p, kEnciphered));
    }
    ASSERT_TRUE(wait_drops(drops0 + kRungs));
  };
  // The server's drawings after a loss, 120 ms apart (a datagram after a
  // gap in the sequence is held for reordering until the next one arrives
  // and it is older than 90 ms): the number of them sent until one shows.
  int x = 1;
  auto drawings_until_shown = [&] {
    for (int sent = 1; sent <= 8; ++sent, ++x) {
      const uint32_t colour = 0x00405060u + uint32_t(x);
      send(server.draw(x, 3, colour));
      if (wait_pixel(x, 3, colour, 120)) return sent;
      for (int earlier = 1; earlier < sent; ++earlier)
        if (pixel(x - earlier, 3) == 0x00405060u + uint32_t(x - earlier)) return sent;
    }
    return 1000;
  };
  if (!GetParam().afterTheLoss) {
    ladder(uint16_t(server.seq + 1), uint32_t(server.cipher.down.position));
    // The stream goes on past the checkpoints near where the walk began.
    server.lose(2000, 2000, 3u << 20);
    ASSERT_LE(drawings_until_shown(), 3);
    ++x;
    server.lose(800, 800, 1100000);
  } else {
    const uint16_t seq = uint16_t(server.seq + 1);
    const uint32_t front = uint32_t(server.cipher.down.position);
    server.lose(3000, 3000, (4u << 20) + 100000);
    ladder(seq, front);
  }
  // The first drawing after the loss shows within a few of the server's
  // datagrams.
  EXPECT_LE(drawings_until_shown(), 3) << "the display stays frozen after the loss";
}

INSTANTIATE_TEST_SUITE_P(Walks, RenderCatchUp,
                         ::testing::Values(Walk{"BeforeTheLoss", false}, Walk{"AfterTheLoss", true}),
                         [](const ::testing::TestParamInfo<Walk>& info) { return std::string(info.param.name); });

// After a loss of megabytes the server's first datagram cannot be checked at
// once (a walk pays at most so much a datagram): it is held, and the walk
// toward it goes on while the circuit is quiet, so when the server's next
// datagram comes long after, the first one is drawn rather than dropped for
// a walk not yet paid.
TEST_F(RenderWhole, TheWalkAfterALossOfMegabytesGoesOnBetweenTheServersDatagrams) {
  start();
  Stream server(0x72);
  send(server.draw(0, 4, kRed));
  ASSERT_TRUE(wait_pixel(0, 4, kRed));
  constexpr uint32_t kLost = (4u << 20) + 200000;
  server.lose(3000, 3000, kLost);
  const uint64_t steps0 = steps();
  send(server.draw(1, 4, kGreen));
  // The whole stretch walked, however slowly the machine walks it (the
  // drawing after it is not sent before).
  wait_walked(steps0, kLost);
  EXPECT_GE(steps() - steps0, uint64_t(kLost))
      << "the walk stopped with the datagram that asked for it";
  send(server.draw(2, 4, kBlue));
  EXPECT_TRUE(wait_pixel(2, 4, kBlue));
  EXPECT_TRUE(wait_pixel(1, 4, kGreen)) << "the first datagram after the loss was dropped";
}

// After a loss of megabytes the server's datagrams come faster than the
// walk toward them is paid (each pays for a part of it): the first, held
// longer than reordering waits, is not taken out of turn before the walk
// reaches it (it would be dropped unchecked); it waits, and every drawing
// shows.
TEST_F(RenderWhole, ADatagramBehindALossOfMegabytesWaitsForTheWalk) {
  start();
  Stream server(0x73);
  send(server.draw(0, 5, kRed));
  ASSERT_TRUE(wait_pixel(0, 5, kRed));
  server.lose(3000, 3000, (4u << 20) + 200000);
  constexpr int kDrawings = 8;
  for (int x = 1; x <= kDrawings; ++x) {
    send(server.draw(x, 5, kGreen));
    std::this_thread::sleep_for(60ms);
  }
  for (int x = 1; x <= kDrawings; ++x) EXPECT_TRUE(wait_pixel(x, 5, kGreen)) << x;
}

// The largest loss a seek reaches (31 MiB, some 7,900 full datagrams)
// under the key in use, then the server's drawings at an idle server's
// pace (50 ms apart, sixteen of them): the walk toward where the stream is
// taken up goes on with every pass, not only 1 Mi steps with each
// datagram, so it gets there while the server is still sending, and the
// last drawings show. At a new key's start after a renewal and at the
// session's start, the walk toward a key or a sender not yet proven is
// paid from a smaller budget (4 Mi at once, then 1 Mi a second): a loss of
// 7 MiB there is caught up in some 3 seconds while the server goes on
// drawing.
struct LargestLoss {
  const char* name;
  int before;  // 0: the session's start; 1: the key in use; 2: after a renewal, a fresh id
  int datagrams;
  uint32_t bytes;
  int drawings;  // sent 50 ms apart, at x 0 to 15 in turn
};

class RenderLargestLoss : public RenderWhole, public ::testing::WithParamInterface<LargestLoss> {};

TEST_P(RenderLargestLoss, TheServersNextDrawingsShow) {
  const LargestLoss& p = GetParam();
  start();
  Stream server(0x66);
  if (p.before > 0) {
    send(server.draw(0, 15, kRed));
    ASSERT_TRUE(wait_pixel(0, 15, kRed));
  }
  if (p.before == 2) {
    renew(0x3C);
    server.rekey(0x166);
  }
  server.lose(p.datagrams, p.datagrams, p.bytes);
  for (int x = 1; x <= p.drawings; ++x) {
    send(server.draw(x % 16, 15, 0x00304050u + uint32_t(x)));
    std::this_thread::sleep_for(50ms);
  }
  for (int x = p.drawings - 3; x <= p.drawings; ++x)
    EXPECT_TRUE(wait_pixel(x % 16, 15, 0x00304050u + uint32_t(x))) << "drawing " << x << " of " << p.drawings;
}

INSTANTIATE_TEST_SUITE_P(Where, RenderLargestLoss,
                         ::testing::Values(LargestLoss{"SessionStart", 0, 1900, 7u << 20, 120},
                                           LargestLoss{"KeyInUse", 1, 7900, 31u << 20, 16},
                                           LargestLoss{"FreshIdAfterARenewal", 2, 1900, 7u << 20, 120}),
                         [](const ::testing::TestParamInfo<LargestLoss>& info) { return std::string(info.param.name); });

// ---- The longest command at the smallest datagrams

// An N_LINESEGS of 7,620 bytes (950 segments, each the one pixel at (x, y):
// a segment leaves out its end point).
Bytes long_linesegs(uint32_t n, int x, int y, uint32_t colour) {
  std::vector<zel::test::Seg> segs(950, zel::test::Seg{x, y, x + 1, y});
  return zel::test::linesegs(n, 0, 0, colour, segs);
}

// Two losses of 17 MiB with nothing taken between them (what comes between
// is a piece of a long command whose start was lost): the server's stream
// goes on beyond the reach of a seek from the last datagram taken. Its
// datagrams there are proven afresh, from where the walk ahead got, and the
// server's drawings at an idle server's pace show.
TEST_F(RenderWhole, TwoLossesWithNothingTakenBetweenThemAreCaughtUp) {
  start();
  Stream server(0x67);
  send(server.draw(0, 11, kRed));
  ASSERT_TRUE(wait_pixel(0, 11, kRed));
  server.lose(4400, 4400, 17u << 20);
  const Bytes whole = long_linesegs(++server.cmd, 0, 11, kWhite);
  send(server.next(Bytes(whole.begin() + 400, whole.begin() + 800), 0xFFFF));
  server.lose(4400, 4400, 17u << 20);
  constexpr int kDrawings = 16;
  for (int x = 1; x <= kDrawings; ++x) {
    send(server.draw(x, 11, 0x00304050u + uint32_t(x)));
    std::this_thread::sleep_for(50ms);
  }
  for (int x = kDrawings - 3; x <= kDrawings; ++x)
    EXPECT_TRUE(wait_pixel(x, 11, 0x00304050u + uint32_t(x))) << "drawing " << x << " of " << kDrawings;
}

// Commands cut into payloads of kMtuPayload bytes, as a server fills its
// datagrams: each datagram's continuation length is what ends the command
// begun before it, or 0xFFFF when all of it continues that command. In
// clear, with each payload's continuation length; pieces() enciphers them
// in the stream's order.
std::vector<std::pair<Bytes, uint16_t>> clear_pieces(const std::vector<Bytes>& commands) {
  Bytes payload;
  std::vector<size_t> ends;  // where each command ends
  for (const Bytes& c : commands) {
    payload.insert(payload.end(), c.begin(), c.end());
    ends.push_back(payload.size());
  }
  std::vector<std::pair<Bytes, uint16_t>> out;
  for (size_t at = 0; at < payload.size();) {
    const size_t n = std::min(size_t(kMtuPayload), payload.size() - at);
    size_t start = 0, end = 0;  // the command at `at`
    for (size_t e : ends) {
      if (e > at) {
        end = e;
        break;
      }
      start = e;
    }
    uint16_t cont = 0;
    if (start < at) cont = end > at + n ? 0xFFFF : uint16_t(end - at);
    out.emplace_back(Bytes(payload.begin() + long(at), payload.begin() + long(at + n)), cont);
    at += n;
  }
  return out;
}

std::vector<Bytes> pieces(Stream& s, const std::vector<Bytes>& commands) {
  std::vector<Bytes> out;
  for (const auto& [clear, cont] : clear_pieces(commands)) out.push_back(s.next(clear, cont));
  return out;
}

struct LongCommand {
  const char* name;
  bool proven;       // the server proved itself before
  int leadingFills;  // drawings before the command in its first datagram
};

class RenderLongCommand : public RenderWhole, public ::testing::WithParamInterface<LongCommand> {};

// A 7,620-byte command in 476-byte payloads (the smallest MTU the client
// accepts) is drawn, and so is what follows it: on a proven record, with the
// command starting at the end of a datagram so that its pieces and the
// drawing after it span 18 datagrams, and as a new sender's first
// datagrams, whose first piece alone proves nothing.
TEST_P(RenderLongCommand, IsDrawnInPiecesOfTheSmallestDatagrams) {
  start();
  Stream server(0x81);
  if (GetParam().proven) {
    send(server.draw(0, 4, kRed));
    ASSERT_TRUE(wait_pixel(0, 4, kRed));
  }
  std::vector<Bytes> commands;
  for (int k = 0; k < GetParam().leadingFills; ++k) commands.push_back(fill(++server.cmd, 1, 4, kGreen));
  const uint32_t l = ++server.cmd, b = ++server.cmd;
  commands.push_back(long_linesegs(l, 2, 4, kBlue));
  ASSERT_EQ(commands.back().size(), 7620u);
  commands.push_back(fill(b, 3, 4, kWhite));
  commands.push_back(flush(b));
  const std::vector<Bytes> ds = pieces(server, commands);
  ASSERT_GE(ds.size(), GetParam().proven ? 18u : 17u);
  for (const Bytes& d : ds) {
    ASSERT_LE(d.size(), 500u);
    send(d);
  }
  EXPECT_TRUE(wait_pixel(1, 4, kGreen));
  EXPECT_TRUE(wait_rgb(2, 4, kBlue)) << "the long command was lost";
  EXPECT_TRUE(wait_pixel(3, 4, kWhite)) << "the drawing after it was lost";
  send(server.draw(4, 4, kRed));
  EXPECT_TRUE(wait_pixel(4, 4, kRed));
  KivNetConn* c = record_of(srvAddr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->loss.count, 0) << "commands were counted lost";
}

INSTANTIATE_TEST_SUITE_P(Senders, RenderLongCommand,
                         ::testing::Values(LongCommand{"ProvenRecord", true, 29}, LongCommand{"NewSender", false, 1}),
                         [](const ::testing::TestParamInfo<LongCommand>& info) { return std::string(info.param.name); });

// A new sender's first batch of two such commands, sent slowly enough that
// it takes longer than a run waits: the evidence the second command brings
// keeps the run alive, and the whole batch is drawn.
TEST_F(RenderWhole, ANewSendersSlowBatchOfLongCommandsIsDrawn) {
  start();
  Stream server(0x82);
  const uint32_t a = ++server.cmd, b = ++server.cmd, c = ++server.cmd;
  const std::vector<Bytes> ds =
      pieces(server, {long_linesegs(a, 0, 8, kBlue), long_linesegs(b, 1, 8, kGreen), fill(c, 2, 8, kWhite), flush(c)});
  ASSERT_GE(ds.size(), 32u);
  for (const Bytes& d : ds) {
    send(d);
    std::this_thread::sleep_for(120ms);
  }
  EXPECT_TRUE(wait_rgb(0, 8, kBlue)) << "the batch was lost";
  EXPECT_TRUE(wait_rgb(1, 8, kGreen));
  EXPECT_TRUE(wait_pixel(2, 8, kWhite));
}

// ---- A flood at the server's own port while it proves itself

struct ProofFlood {
  const char* name;
  bool successive;  // the forged datagrams claim successive numbers (else all the server's next)
  bool pieces;      // and say they continue a command (they cannot be checked alone)
  uint32_t nextId;  // the key id the server takes after the renewal
};

void PrintTo(const ProofFlood& p, std::ostream* os) { *os << p.name; }

class RenderProofFlood : public RenderWhole, public ::testing::WithParamInterface<ProofFlood> {};

// The server has sent the head of a long command (too little to prove it)
// when 29 datagrams of its own address and port, claiming its next
// numbers under random key ids near their keys' starts, come; then the
// session renews the master key and the server goes on under a new key
// id: its batch after the flood proves it and is drawn.
TEST_P(RenderProofFlood, TheServersBatchAfterTheFloodProvesIt) {
  const ProofFlood& p = GetParam();
  start();
  Stream server(0x21);
  const uint32_t a = ++server.cmd, l = ++server.cmd, b = ++server.cmd;
  const std::vector<Bytes> head =
      pieces(server, {fill(a, 0, 6, kGreen), long_linesegs(l, 1, 6, kBlue), fill(b, 2, 6, kWhite), flush(b)});
  ASSERT_GE(head.size(), 6u);
  send(head[0]);
  send(head[1]);
  std::mt19937 rng(uint32_t(p.successive) * 2 + uint32_t(p.pieces));
  const int drops0 = drops();
  for (int i = 0; i < 29; ++i) {
    Bytes body(200 + rng() % 276);
    for (auto& x : body) x = uint8_t(rng());
    Bytes q(8);
    zel::store_be32(q.data(), rng() % 60000);
    zel::store_be32(q.data() + 4, rng() | 1);
    q.insert(q.end(), body.begin(), body.end());
    send(datagram(uint16_t(server.seq + 1 + (p.successive ? i : 0)), q, kEnciphered, p.pieces ? 0xFFFF : 0));
  }
  ASSERT_TRUE(wait_drops(drops0 + 1));
  renew(0x3C);
  // The rest of the head never comes; the server goes on under the new key.
  server.lose(int(head.size()) - 2, 0, 0);
  server.rekey(p.nextId);
  const uint32_t c = ++server.cmd, m = ++server.cmd, e = ++server.cmd;
  for (const Bytes& d :
       pieces(server, {fill(c, 3, 6, kRed), long_linesegs(m, 4, 6, kBlue), fill(e, 5, 6, kWhite), flush(e)}))
    send(d);
  EXPECT_TRUE(wait_pixel(3, 6, kRed, 5000)) << "the server was not proven after the flood";
  EXPECT_TRUE(wait_rgb(4, 6, kBlue));
  EXPECT_TRUE(wait_pixel(5, 6, kWhite));
}

INSTANTIATE_TEST_SUITE_P(Floods, RenderProofFlood,
                         ::testing::Values(ProofFlood{"NextNumber", false, false, 0x22},
                                           ProofFlood{"NextNumberPieces", false, true, 0x22},
                                           ProofFlood{"SuccessiveNumbers", true, false, 0x22},
                                           ProofFlood{"SuccessivePieces", true, true, 0x22},
                                           ProofFlood{"NextNumberFreshId", false, false, 0x1234},
                                           ProofFlood{"SuccessivePiecesFreshId", true, true, 0x1234}),
                         [](const ::testing::TestParamInfo<ProofFlood>& info) { return std::string(info.param.name); });

// Seeded random floods of the server's own address and port around a
// renewal, while the server is not yet proven: whatever numbers, key ids,
// positions and continuation lengths the forged datagrams claim, and
// whether they come before or after the renewal, the server's batch after
// the flood proves it.
class RenderRandomProofFlood : public RenderWhole, public ::testing::WithParamInterface<int> {};

TEST_P(RenderRandomProofFlood, TheServersBatchAfterTheFloodProvesIt) {
  if (const char* log = getenv("ZEL_TEST_LOG")) {
    kivLoggingInit(0xFF, log);
    kivLoggingSetDomains(KIV_LOG_ALL);
  }
  std::mt19937 rng(uint32_t(GetParam()) * 7919u + 1);
  start();
  Stream server(0x21 + uint32_t(GetParam()) * 4);
  const int y = 12;
  const uint32_t a = ++server.cmd, l = ++server.cmd, b = ++server.cmd;
  const std::vector<Bytes> head =
      pieces(server, {fill(a, 0, y, kGreen), long_linesegs(l, 1, y, kBlue), fill(b, 2, y, kWhite), flush(b)});
  const int sent = int(rng() % 4);
  for (int k = 0; k < sent; ++k) send(head[size_t(k)]);
  const uint32_t nextId = rng() % 2 ? server.cipher.keyId + 1 : 0x4000 + rng() % 1000;
  const bool after = rng() % 2;
  if (after) renew(uint8_t(0x10 + GetParam()));
  const int forgedCount = 10 + int(rng() % 30);
  for (int i = 0; i < forgedCount; ++i) {
    Bytes body(16 + rng() % 460);
    for (auto& x : body) x = uint8_t(rng());
    Bytes q(8);
    zel::store_be32(q.data(), rng() % 3 == 0 ? 0 : rng() % 65536);
    const uint32_t pick = rng() % 4;
    zel::store_be32(q.data() + 4, pick == 0 ? nextId : pick == 1 ? server.cipher.keyId : (rng() | 1));
    q.insert(q.end(), body.begin(), body.end());
    const uint32_t mode = rng() % 3;
    const uint16_t seq = uint16_t(server.seq + 1 + (mode == 0 ? 0 : mode == 1 ? uint32_t(i) : rng() % 20));
    const uint16_t cont = rng() % 2 ? 0 : rng() % 2 ? 0xFFFF : uint16_t(rng() % 400);
    send(datagram(seq, q, kEnciphered, cont));
  }
  if (!after) renew(uint8_t(0x10 + GetParam()));
  // The flood stops; what it spent of the budgets refills within a second.
  std::this_thread::sleep_for(1100ms);
  server.lose(int(head.size()) - sent, 0, 0);
  server.rekey(nextId);
  // A first batch of which the network loses the first datagrams, then
  // drawings.
  const uint32_t c = ++server.cmd, m = ++server.cmd, e = ++server.cmd;
  const std::vector<Bytes> batch =
      pieces(server, {fill(c, 3, y, kRed), long_linesegs(m, 4, y, kBlue), fill(e, 5, y, kWhite), flush(e)});
  const size_t lost = rng() % 3;
  for (size_t k = lost; k < batch.size(); ++k) send(batch[k]);
  for (int k = 0; k < 4; ++k) send(server.draw(6 + k, y, kGreen));
  EXPECT_TRUE(wait_pixel(9, y, kGreen, 5000)) << "the server was not proven after the flood";
  if (lost == 0) {
    EXPECT_TRUE(wait_pixel(5, y, kWhite));
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RenderRandomProofFlood, ::testing::Range(0, 8));

// The server, proven, has sent the head of a long command when datagrams
// of its own address and port claim its next number under random key ids,
// each saying it continues that command (the rest of a command carries no
// evidence of its own); then the session renews the master key and the
// server sends the rest of the command under the key id it takes. A second
// after the flood, that rest and the batch's close prove the new key.
struct SplitFlood {
  const char* name;
  int forged;
  uint32_t nextId;
};

void PrintTo(const SplitFlood& p, std::ostream* os) { *os << p.name; }

class RenderSplitFlood : public RenderWhole, public ::testing::WithParamInterface<SplitFlood> {};

TEST_P(RenderSplitFlood, TheRestOfTheCommandProvesTheNewKeyAfterTheFlood) {
  const SplitFlood& p = GetParam();
  if (const char* log = getenv("ZEL_TEST_LOG")) {
    kivLoggingInit(0xFF, log);
    kivLoggingSetDomains(KIV_LOG_ALL);
  }
  start();
  Stream server(0x31);
  send(server.draw(0, 15, kRed));
  ASSERT_TRUE(wait_pixel(0, 15, kRed));
  const uint32_t a = ++server.cmd, a2 = ++server.cmd, l = ++server.cmd, b = ++server.cmd;
  // The first datagram carries two drawings and the command's head: taken
  // alone, the head held for the rest.
  const std::vector<std::pair<Bytes, uint16_t>> cut = clear_pieces(
      {fill(a, 1, 15, kGreen), fill(a2, 2, 15, kGreen), long_linesegs(l, 3, 15, kBlue), fill(b, 4, 15, kWhite),
       flush(b)});
  ASSERT_GE(cut.size(), 6u);
  send(server.next(cut[0].first, cut[0].second));
  ASSERT_TRUE(wait_pixel(2, 15, kGreen));
  std::mt19937 rng(7);
  const uint32_t bytes0 = __atomic_load_n(&net->byteCount, __ATOMIC_ACQUIRE);
  uint32_t flood = 0;
  for (int i = 0; i < p.forged; ++i) {
    Bytes body(200 + rng() % 276);
    for (auto& x : body) x = uint8_t(rng());
    Bytes q(8);
    zel::store_be32(q.data(), rng() % 60000);
    zel::store_be32(q.data() + 4, rng() | 1);
    q.insert(q.end(), body.begin(), body.end());
    const Bytes d = datagram(uint16_t(server.seq + 1), q, kEnciphered, 0xFFFF);
    flood += uint32_t(d.size()) + 42u;
    send(d);
  }
  // Until the render thread has taken in the whole flood, however slowly.
  for (int waited = 0; waited < 20000 && __atomic_load_n(&net->byteCount, __ATOMIC_ACQUIRE) - bytes0 < flood;
       waited += 5)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(__atomic_load_n(&net->byteCount, __ATOMIC_ACQUIRE) - bytes0, flood);
  renew(0x3D);
  // The flood stops; a second later the server goes on under the key id it
  // takes after the renewal, from that key's start.
  std::this_thread::sleep_for(1100ms);
  server.rekey(p.nextId);
  for (size_t k = 1; k < cut.size(); ++k) send(server.next(cut[k].first, cut[k].second));
  EXPECT_TRUE(wait_rgb(3, 15, kBlue, 5000)) << "the new key was not proven after the flood";
  EXPECT_TRUE(wait_pixel(4, 15, kWhite));
  send(server.draw(5, 15, kRed));
  EXPECT_TRUE(wait_pixel(5, 15, kRed));
  KivNetConn* c = record_of(srvAddr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->keyId, p.nextId);
}

INSTANTIATE_TEST_SUITE_P(Floods, RenderSplitFlood,
                         ::testing::Values(SplitFlood{"NoFloodNextId", 0, 0x32}, SplitFlood{"NextId", 29, 0x32},
                                           SplitFlood{"NoFloodFreshId", 0, 0x1234},
                                           SplitFlood{"FreshId", 29, 0x1234}, SplitFlood{"SameId", 29, 0x31}),
                         [](const ::testing::TestParamInfo<SplitFlood>& info) { return std::string(info.param.name); });

// ---- A sender's first datagrams in any order

struct Order {
  const char* name;
  std::vector<int> arrival;  // the datagrams 1-5 in the order they arrive
};

class RenderFirstDatagrams : public RenderWhole, public ::testing::WithParamInterface<Order> {};

// The server's first five datagrams: a drawing and the head of an N_SET32
// (too little evidence to prove the sender alone), the command's middle,
// its end with a drawing and N_FLUSH, then two drawings. In whatever order
// they arrive within the reorder window, all of them are drawn and nothing
// is reported lost.
TEST_P(RenderFirstDatagrams, ArriveInAnyOrderAndNothingIsLost) {
  start();
  Stream server(0x91);
  const Bytes set32 = zel::test::set32(2, 0, 6, 4, 1, {kBlue, kBlue, kBlue, kBlue});
  const Bytes head(set32.begin(), set32.begin() + 16), middle(set32.begin() + 16, set32.begin() + 24),
      end(set32.begin() + 24, set32.end());
  server.cmd = 4;
  std::vector<Bytes> ds;
  ds.push_back(server.next(cat({fill(1, 0, 5, kRed), head})));
  ds.push_back(server.next(middle, 0xFFFF));
  ds.push_back(server.next(cat({end, fill(3, 1, 5, kGreen), flush(3)}), uint16_t(end.size())));
  ds.push_back(server.next(cat({fill(4, 2, 5, kWhite), flush(4)})));
  ds.push_back(server.draw(3, 5, kGreen));
  for (int k : GetParam().arrival) {
    send(ds[size_t(k - 1)]);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(wait_pixel(0, 5, kRed));
  EXPECT_TRUE(wait_pixel(3, 6, 0xFF000000u | kBlue)) << "the command in pieces was lost";
  EXPECT_TRUE(wait_pixel(1, 5, kGreen));
  EXPECT_TRUE(wait_pixel(2, 5, kWhite));
  EXPECT_TRUE(wait_pixel(3, 5, kGreen));
  const std::set<std::pair<uint32_t, uint32_t>> lost = lost_ranges(received(srv, 300), master);
  EXPECT_TRUE(lost.empty()) << "commands that arrived were reported lost";
  KivNetConn* c = record_of(srvAddr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->loss.count, 0);
  EXPECT_EQ(c->lostCount, 0) << "datagrams that arrived counted lost";
}

INSTANTIATE_TEST_SUITE_P(Orders, RenderFirstDatagrams,
                         ::testing::Values(Order{"FirstHeldBackOnePlace", {2, 1, 3, 4, 5}},
                                           Order{"SecondHeldBackTwoPlaces", {1, 3, 4, 2, 5}},
                                           Order{"SecondHeldBackThreePlaces", {1, 3, 4, 5, 2}},
                                           Order{"Reversed", {5, 4, 3, 2, 1}},
                                           Order{"WithCopies", {1, 1, 3, 2, 3, 5, 4, 2}}),
                         [](const ::testing::TestParamInfo<Order>& info) { return std::string(info.param.name); });

// ---- A datagram that waits for the rest of its batch

// A lone command without N_FLUSH cannot prove itself: it waits, and when
// the rest of its batch does not come its number is reported lost, as a
// lost datagram's would be, so that the server repairs it; should the rest
// come after all, the command is drawn.
TEST_F(RenderWhole, AWaitingDatagramIsReportedLostThenDrawnWhenItsBatchEnds) {
  start();
  Stream server(0xA1);
  send(server.draw(0, 7, kRed));
  send(server.draw(2, 7, kRed));
  ASSERT_TRUE(wait_pixel(2, 7, kRed));
  received(srv, 100);  // what the first datagrams brought (status, shares)
  const uint32_t n = ++server.cmd;
  send(server.next(fill(n, 1, 7, kGreen)));
  std::set<std::pair<uint32_t, uint32_t>> lost;
  for (int waited = 0; waited < 3000 && !lost.count({n, n}); waited += 100) {
    const std::set<std::pair<uint32_t, uint32_t>> got = lost_ranges(received(srv, 100), master);
    lost.insert(got.begin(), got.end());
  }
  EXPECT_TRUE(lost.count({n, n})) << "the waiting command's number was never reported lost";
  EXPECT_NE(pixel(1, 7), kGreen) << "a lone command ran before anything proved it";
  send(server.next(flush(n)));
  EXPECT_TRUE(wait_pixel(1, 7, kGreen));
}

struct Places {
  const char* name;
  // One of the server's datagrams held in the places is a lone command too
  // short to be checked on its own (its N_FLUSH in the next): it follows one
  // held before it, whose numbering it carries on, and so checks.
  bool shortAmongThem;
};

class RenderFullPlaces : public RenderWhole, public ::testing::WithParamInterface<Places> {};

// A datagram the server did not send: d, its bytes changed.
Bytes twin(Bytes d) {
  for (size_t i = KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE; i < d.size(); ++i) d[i] ^= 0x5A;
  return d;
}

// Behind a lost datagram, the reorder places fill with the server's next
// datagrams; then comes one too short to be checked alone, while datagrams
// that do not decipher also come from the server's address and port. It is
// the server's: it goes on as it would in the stream alone (the nearest
// held datagram is taken out of turn to make room), and is drawn when its
// batch ends, not dropped for a place nearer its turn.
TEST_P(RenderFullPlaces, AShortDatagramIsKeptWhileForgeriesCome) {
  start();
  Stream server(GetParam().shortAmongThem ? 0xC2 : 0xC1);
  send(server.draw(0, 10, kRed));
  send(server.draw(1, 10, kRed));
  ASSERT_TRUE(wait_pixel(1, 10, kRed));
  (void)server.draw(0, 11, kBlue);  // lost
  std::vector<Bytes> ahead;
  for (int x = 1; int(ahead.size()) < KIV_NET_REORDER_SLOTS; ++x) {
    if (GetParam().shortAmongThem && x == 5) {
      const uint32_t n = ++server.cmd;
      ahead.push_back(server.next(fill(n, x, 11, kGreen)));
      ahead.push_back(server.next(flush(n)));
    } else {
      ahead.push_back(server.draw(x, 11, kGreen));
    }
  }
  const int drawn = GetParam().shortAmongThem ? KIV_NET_REORDER_SLOTS - 1 : KIV_NET_REORDER_SLOTS;
  const uint32_t n = ++server.cmd;
  const Bytes lone = server.next(fill(n, 0, 12, kGreen));
  const Bytes end = server.next(flush(n));
  // The twin comes while a place is free (nothing is pushed out of turn
  // for it); then the places fill.
  for (int k = 0; k + 1 < KIV_NET_REORDER_SLOTS; ++k) send(ahead[size_t(k)]);
  send(twin(ahead.back()));
  send(ahead.back());
  send(lone);
  send(end);
  EXPECT_TRUE(wait_pixel(0, 12, kGreen)) << "the short datagram was dropped";
  for (int x = 1; x <= drawn; ++x) EXPECT_EQ(pixel(x, 11), kGreen) << x;
}

INSTANTIATE_TEST_SUITE_P(Held, RenderFullPlaces,
                         ::testing::Values(Places{"AllChecked", false}, Places{"AShortOneAmongThem", true}),
                         [](const ::testing::TestParamInfo<Places>& info) { return std::string(info.param.name); });

// After a renewal the server goes on under the same key id, and its first
// datagram under the new key is lost: the ones behind it that fill the
// reorder places check as the new key's (not as datagrams that may be late
// under the id's earlier key, which cannot be checked), so while datagrams
// that do not decipher come from the server's address and port its next
// ones are kept as in the stream alone, not dropped.
TEST_F(RenderWhole, AfterARenewalToTheSameKeyIdHeldDatagramsCheckUnderTheNewKey) {
  start();
  Stream server(0x93);
  send(server.draw(0, 9, kRed));
  ASSERT_TRUE(wait_pixel(0, 9, kRed));
  renew(0x44);
  server.rekey(0x93);
  (void)server.draw(0, 9, kBlue);  // lost
  std::vector<Bytes> ds;
  for (int x = 1; x <= KIV_NET_REORDER_SLOTS + 2; ++x) ds.push_back(server.draw(x, 9, kGreen));
  // A datagram that does not decipher comes while a place is free (nothing
  // is pushed out of turn for it); then the places fill.
  for (int k = 0; k + 1 < KIV_NET_REORDER_SLOTS; ++k) send(ds[size_t(k)]);
  Stream other(0x77);
  send(twin(other.draw(0, 9, kWhite)));
  for (size_t k = KIV_NET_REORDER_SLOTS - 1; k < ds.size(); ++k) send(ds[k]);
  for (int x = 1; x <= KIV_NET_REORDER_SLOTS + 2; ++x) EXPECT_TRUE(wait_rgb(x, 9, kGreen)) << x;
}

// Another's datagram claims the server's next place but one, under a key id
// the server never proved (it cannot be checked, and is held), and ages
// there. The server's own datagram for that place comes before the one in
// front of it: it waits for that one as it would alone, rather than being
// taken out of turn because the other's time was up.
TEST_F(RenderWhole, ADatagramHeldLongerForTheSamePlaceGoesFirst) {
  start();
  Stream server(0xD1);
  send(server.draw(0, 14, kRed));
  ASSERT_TRUE(wait_pixel(0, 14, kRed));
  const Bytes first = server.draw(1, 14, kGreen);
  const Bytes second = server.draw(2, 14, kGreen);
  Bytes p(8);
  zel::store_be32(p.data(), 100000);
  zel::store_be32(p.data() + 4, 0x7E57);
  for (int i = 0; i < 40; ++i) p.push_back(uint8_t(i * 37 + 5));
  send(datagram(server.seq, p, kEnciphered));
  // Datagrams from another port keep the circuit from falling quiet while
  // the other's ages.
  sockaddr_storage otherAddr{};
  const int other = bound_socket(&otherAddr);
  ASSERT_GE(other, 0);
  for (int i = 0; i < 6; ++i) {
    send(datagram(uint16_t(1 + i), p, kEnciphered), other);
    std::this_thread::sleep_for(30ms);
  }
  close(other);
  send(second);
  send(first);
  EXPECT_TRUE(wait_pixel(1, 14, kGreen)) << "the datagram in front was dropped as late";
  EXPECT_TRUE(wait_pixel(2, 14, kGreen));
}

// ---- What the log says of the server's own stream

// The rest of a command whose start was lost is the server's too: the log
// says so, and says nothing of datagrams that do not decipher.
TEST_F(RenderWhole, TheRestOfACommandWhoseStartWasLostIsNotLoggedAsForged) {
  char dir[] = "/tmp/zel-whole-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/net.log";
  kivLoggingInit(KIV_LOG_INFO | KIV_LOG_WARNING, log.c_str());
  kivLoggingSetDomains(KIV_LOG_NETWORK);
  start();
  Stream server(0xB1);
  send(server.draw(0, 8, kRed));
  ASSERT_TRUE(wait_pixel(0, 8, kRed));
  const Bytes set32 = zel::test::set32(++server.cmd, 1, 8, 2, 1, {kBlue, kBlue});
  const Bytes head(set32.begin(), set32.begin() + 16), rest(set32.begin() + 16, set32.end());
  // The head is lost; the rest comes alone, then what follows it (each
  // held for reordering until a later datagram comes 90 ms on).
  server.lose(1, 0, uint32_t(head.size()));
  send(server.next(rest, 0xFFFF));
  send(server.draw(3, 8, kGreen));
  std::this_thread::sleep_for(120ms);
  send(server.draw(4, 8, kGreen));
  ASSERT_TRUE(wait_pixel(3, 8, kGreen));
  ASSERT_TRUE(wait_pixel(4, 8, kGreen));
  stop();
  kivLoggingInit(0, nullptr);
  kivLoggingSetDomains(0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("Dropping an enciphered datagram"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("the rest of a command whose start did not come"), std::string::npos) << text.str();
  unlink(log.c_str());
  rmdir(dir);
}

}  // namespace
