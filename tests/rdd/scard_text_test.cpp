// Smart-card texts without a card: the bus's key=value lists, the parser of
// a bus request's first block and the place of its APDU, the historical
// bytes of an ATR, and the property escape of announcements.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/intr.h"
#include "rdd/kvlist.h"
#include "rdd/rdd_sc.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Walks a circular list: the last pair's next is the head again, so the loop tests after each step
// and a one-pair list yields one entry. A null list and a list without a head both give an empty
// vector.
Pairs pairs_of(KvPairs* l) {
  Pairs out;
  if (!l || !l->head) return out;
  KvPair* p = l->head;
  do {
    out.emplace_back(p->key, p->value);
    p = p->next;
  } while (p != l->head);
  return out;
}

// Copies the pairs out before freeing the list, so the result stays valid after the KvPairs are
// gone. nullForm picks the parser, and the two differ on "a=\nb=c": the null form ends the empty
// value at the newline, while the plain form skips it and takes "b=c" as the value of a.
Pairs parse(const std::string& text, bool nullForm = false) {
  KvPairs* l = nullForm ? kvListFromStringNull(text.c_str()) : kvListFromString(text.c_str());
  Pairs out = pairs_of(l);
  kvListFree(l);
  return out;
}

// Vectors compare by position, so each want list must be in the order the parser leaves its pairs,
// which is by key. Escapes are octal: \040 is 32, a space, while \777 uses only two digits, 077 =
// 0x3f, and leaves the last 7 as plain text. A repeated key keeps its last value.
TEST(KvList, ParsesTheTextForm) {
  struct Case {
    std::string text;
    bool nullForm;
    Pairs want;
  } cases[] = {
      {"cmd=apdu seqnbr=000001", false, {{"cmd", "apdu"}, {"seqnbr", "000001"}}},
      {"seqnbr=1 cmd=apdu", false, {{"cmd", "apdu"}, {"seqnbr", "1"}}},  // sorted by key
      {"flag", false, {{"flag", "true"}}},
      {"a = b", false, {{"a", "b"}}},
      {"a=", false, {{"a", ""}}},
      {"a==b", false, {{"a", "=b"}}},
      {"v=x\\040y", false, {{"v", "x y"}}},
      {"v=\\0", false, {{"v", " "}}},
      {"v=\\777", false, {{"v", std::string("\x3f") + "7"}}},
      {"v=a\\ b k\\=ey=1", false, {{"k=ey", "1"}, {"v", "a b"}}},
      {"v=ab\\", false, {{"v", "ab "}}},
      {"a=\nb=c", true, {{"a", ""}, {"b", "c"}}},
      {"a=\nb=c", false, {{"a", "b=c"}}},
      {"=x", false, {}},
      {"a=1 a=2", false, {{"a", "2"}}},
      {"  \t\r\n ", false, {}},
      {"", false, {}},
  };
  for (auto& c : cases) EXPECT_EQ(parse(c.text, c.nullForm), c.want) << c.text;
}

TEST(KvList, LookupsAndWriter) {
  KvPairs* l = kvListFromString("k=abcde z=1");
  char buf[8];
  int len = -1;
  // The length is reported even when the copy is refused, so a caller can learn that it needs len
  // + 1 bytes.
  EXPECT_EQ(kvGetValue(l, "k", buf, 5, &len), 0);  // 5 characters and a NUL do not fit
  EXPECT_EQ(len, 5);
  EXPECT_EQ(kvGetValue(l, "k", buf, 6, &len), 1);
  EXPECT_STREQ(buf, "abcde");
  // A missing key also returns 0, but sets len to 0, which tells it apart from a buffer that is
  // too small.
  EXPECT_EQ(kvGetValue(l, "none", buf, 6, &len), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(kvTest(l, "z", "1"), 1);
  EXPECT_EQ(kvTest(l, "z", "2"), 0);
  EXPECT_EQ(kvTestKey(l, "k"), 1);
  kvListFree(l);

  KvPairs* w = kvNewList();
  kvAdd(w, "a", "x y");
  char out[64];
  // The count leaves out the NUL: "p a=", "x", the four characters of \040, "y" and the newline
  // make 11. A buffer of exactly 11 therefore fails below.
  EXPECT_EQ(kvListToString(w, "p", out, sizeof out), 11);
  EXPECT_STREQ(out, "p a=x\\040y\n");
  EXPECT_EQ(kvListToString(w, "p", out, 11), -1);  // one character short
  EXPECT_EQ(kvListToString(w, "p", out, 1), -1);
  // These three characters have a meaning in the text form (separator, escape, whitespace), so
  // they survive the round trip only if the writer escapes them.
  kvAdd(w, "b", "=\\\n");
  EXPECT_GT(kvListToString(w, nullptr, out, sizeof out), 0);
  // What the writer writes, the parser reads back.
  EXPECT_EQ(parse(out), (Pairs{{"a", "x y"}, {"b", "=\\\n"}}));
  kvListFree(w);

  KvPairs* e = kvNewList();
  EXPECT_EQ(kvListToString(e, "pre", out, sizeof out), 5);
  EXPECT_STREQ(out, "pre\n");
  EXPECT_EQ(kvListToString(e, nullptr, out, sizeof out), 0);
  kvListFree(e);

  // hextoi stops at the first character that is not a hex digit, so "1f z" gives 0x1f = 31.
  EXPECT_EQ(hextoi("1f z"), 31);
  EXPECT_EQ(hextoi("g"), 0);
  // xtoi works on two digits and counts a bad one as 0: 1 * 16 + 0 = 16, where stopping at the g
  // would give 1.
  EXPECT_EQ(xtoi("1g"), 16);
  EXPECT_EQ(xtoi("ff"), 255);
  EXPECT_EQ(xtoi(""), 0);
}

// A bus packet: block 1, its NUL, then block 2 at rfu.
struct Packet {
  rdd_pkt* p = nullptr;
  // A negative rfu means the true start of block 2, just behind block 1 and its NUL; another value
  // plants a wrong offset for the refusal cases. Without nul, block 2 follows block 1 directly.
  Packet(const std::string& block1, const std::string& block2, int rfu = -1, bool nul = true) {
    p = rdd_pkt_new();
    p->hdr = static_cast<kw_cmd*>(std::calloc(1, sizeof(kw_cmd)));
    p->hdr->cmd = 0x8200;
    std::string payload = block1;
    if (nul) payload.push_back('\0');
    const int at = int(payload.size());
    payload += block2;
    // The extra byte keeps the allocation non-empty for an empty payload. It is not counted in
    // payload_len.
    p->payload = static_cast<uint8_t*>(std::malloc(payload.size() + 1));
    std::memcpy(p->payload, payload.data(), payload.size());
    p->payload_len = int(payload.size());
    p->hdr->val = uint16_t(payload.size());
    p->hdr->rfu = uint16_t(rfu >= 0 ? rfu : at);
  }
  // Frees the packet through its raw pointer, so a Packet must not be copied: both copies would
  // free the same p.
  ~Packet() { rdd_pkt_free(p); }
};

TEST(ScBusRequest, FirstBlock) {
  struct Case {
    std::string text;
    int rc, kind, cmd, sub;
  } cases[] = {
      {"cmd=apdu seqnbr=000005 total_parts=000001 total_size=000008", 0, 0, 1, 5},
      {"cmd=control subcmd=card_reset seqnbr=1 total_parts=1 total_size=0", 0, 0, 0, 0},
      {"cmd=control subcmd=nonsense seqnbr=1 total_parts=1 total_size=0", 0, 0, 0, 5},
      {"cmd=cancel seqnbr=1 total_parts=1 total_size=0", 0, 0, 5, 5},
      {"resp=apdu seqnbr=1 total_parts=1 total_size=0", 0, 1, 5, 5},
      {"time_out=1f seqnbr=1 total_parts=1 total_size=0", 0, 2, 5, 5},
      {"cmd=apdu seqnbr=1 total_size=0", -1, 0, 0, 0},                    // no total_parts
      {"cmd=apdu seqnbr=1 total_parts=0 total_size=0", -1, 0, 0, 0},      // parts below 1
      {"cmd=apdu seqnbr=-1 total_parts=1 total_size=0", -1, 0, 0, 0},     // negative
      {"cmd=apdu seqnbr=x total_parts=1 total_size=0", -1, 0, 0, 0},      // not a number
      {"seqnbr=1 total_parts=1 total_size=0", -1, 0, 0, 0},               // no command
      {"cmd=" + std::string(32, 'a') + " seqnbr=1 total_parts=1 total_size=0", -1, 0, 0, 0},  // value too long
  };
  for (auto& c : cases) {
    Packet pk(c.text, "");
    zel::ScRequest r{};
    // An assertion, not an expectation, since the fields checked below mean nothing if the return
    // code is wrong.
    ASSERT_EQ(sc_v2_get_generic_kvps(pk.p, &r), c.rc) << c.text;
    if (c.rc != 0) continue;
    EXPECT_EQ(r.kind, c.kind) << c.text;
    // cmd is compared for kind 0 alone; the 5 in the cmd column of the other kinds is not checked.
    if (c.kind == 0) {
      EXPECT_EQ(r.cmd, c.cmd) << c.text;
    }
    EXPECT_EQ(r.sub, c.sub) << c.text;
    if (c.kind == 2) {
      EXPECT_EQ(r.timeout, 0x1f);
    } else {
      // r starts zeroed, so 0xFFFF must come from the parser when the text has no time_out. A
      // given time_out is read as hex.
      EXPECT_EQ(r.timeout, 0xFFFF);
    }
  }
  // Block 1 without its NUL inside the payload.
  Packet nonul("cmd=apdu seqnbr=1 total_parts=1 total_size=0", "", -1, false);
  zel::ScRequest r{};
  EXPECT_EQ(sc_v2_get_generic_kvps(nonul.p, &r), -1);
  EXPECT_EQ(sc_v2_get_generic_kvps(nullptr, &r), -1);
}

TEST(ScBusRequest, ApduMustLieInsideItsPacket) {
  const std::string b1 = "cmd=apdu seqnbr=1 total_parts=1 total_size=8";
  const int n1 = int(b1.size());
  std::string head = "apdu_offset=20 apdu_length=5";
  // Zeros pad the head to 32 bytes, which is the hex 20 of apdu_offset, counted from the start of
  // block 2. The explicit length 5 is needed because the APDU itself begins with a NUL. Block 2 is
  // thus 37 bytes: 32 + 5 fits, 32 + 6 does not.
  std::string b2 = head + std::string(32 - head.size(), 0) + std::string("\x00\xA4\x00\x0C\x00", 5);
  struct Case {
    std::string block2;
    int rfu;
    uint32_t want;
    int off, len;
  } cases[] = {
      {b2, -1, 0, 32, 5},
      {"apdu_offset=20 apdu_length=6" + b2.substr(head.size()), -1, 0xE0000021u, 0, 0},  // one byte too many
      {"apdu_offset=ffffffff apdu_length=5", -1, 0xE0000021u, 0, 0},
      {"apdu_offset=0 apdu_length=401", -1, 0xBAD00003u, 0, 0},
      {"apdu_offset=0 apdu_length=0", -1, 0, 0, 0},
      {"apdu_length=5", -1, 0xE0000021u, 0, 0},
      {b2, 4000, 0xE0000021u, 0, 0},  // rfu past the payload
      {b2, 3, 0xE0000021u, 0, 0},     // rfu inside block 1
  };
  // The offset ffffffff plus length 5 would wrap to 4 in 32 bits, so a plain sum check would let
  // it pass. Length 401 is hex for 1025 and gets its own code although it also overruns the
  // packet, so the size limit is tested first.
  for (auto& c : cases) {
    Packet pk(b1, c.block2, c.rfu);
    // Starting at -1 shows that the zero-length case really writes its 0 and 0.
    int off = -1, len = -1;
    EXPECT_EQ(zel::sc_v2_apdu_location(pk.p, n1, &off, &len), c.want) << c.block2.c_str();
    if (c.want == 0) {
      EXPECT_EQ(off, c.off);
      EXPECT_EQ(len, c.len);
    }
  }
}

// The high half of the second byte flags the interface bytes, the low half counts the historical
// ones. For 0x95, TA1 and TD1 follow; TD1 = 0x81 announces TD2, and TD2 = 0x01 nothing more, so
// history starts at 5 and holds 5 bytes, leaving the last byte out. A count of 15 with 2 bytes
// left is cut to 2.
TEST(ScAtr, HistoricalBytesFollowTheInterfaceBytes) {
  struct Case {
    std::vector<uint8_t> atr;
    bool ok;
    int offset, count;
  } cases[] = {
      {{0x3B, 0x02, 0x14, 0x50}, true, 2, 2},
      // TA1 and TD1 (T=1), TD2: five historical bytes and a TCK.
      {{0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B}, true, 5, 5},
      // TA1 TB1 TC1, T=0 only: no TCK.
      {{0x3B, 0x72, 0x11, 0x00, 0xFF, 0xAA, 0xBB}, true, 5, 2},
      // Claims more historical bytes than it holds.
      {{0x3B, 0x0F, 0x01, 0x02}, true, 2, 2},
      {{0x3B}, false, 0, 0},
  };
  for (auto& c : cases) {
    int off = -7, count = -7;
    EXPECT_EQ(zel::sc_atr_history(c.atr.data(), int(c.atr.size()), &off, &count), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(off, c.offset);
    EXPECT_EQ(count, c.count);
  }
}

// A space becomes \x20 and a backslash \x5C, so a backslash in a reader name cannot be taken for
// an escape. Appending null changes nothing.
TEST(ScAnnouncement, PropertyEscape) {
  KivString* s = kivStringNew("m:");
  kivRDDScStringAppend(s, "Card Reader\\00");
  kivRDDScStringAppend(s, nullptr);
  EXPECT_STREQ(kivStringGetStr(s), "m:Card\\x20Reader\\x5C00");
  kivStringDelete(s);
}

TEST(ScReaders, TableRulesWithoutADaemon) {
  intr_init();
  KivSmartCardReaders* t = kivSmartCardReadersNew();
  // No PC/SC daemon: the readers enter the table without a context.
  EXPECT_EQ(kivSmartCardReadersAddInternal(t, "A", 1), 0);
  EXPECT_EQ(kivSmartCardReadersAddInternal(t, "B", 1), -1);  // slot 0 taken
  EXPECT_EQ(kivSmartCardReadersAddInternal(t, "B", 0), 1);
  EXPECT_EQ(kivSmartCardReadersGetHotdeskReader(t), &t->r[0]);
  // "AUTOREADER" with slots 0 and 1 in use rotates them.
  kivSmartCardReadersSetHotdeskReader(t, "AUTOREADER");
  // Readers move between slots while &t->r[0] stays put, so a pointer into the table stands for a
  // slot, not for a reader. The hotdeskable flag goes with slot 0.
  EXPECT_STREQ(kivSmartCardReadersGetName(&t->r[0]), "B");
  EXPECT_STREQ(kivSmartCardReadersGetName(&t->r[1]), "A");
  EXPECT_EQ(t->r[0].hotdeskable, 1);
  // A name brings its reader to slot 0.
  kivSmartCardReadersSetHotdeskReader(t, "A");
  EXPECT_STREQ(kivSmartCardReadersGetName(&t->r[0]), "A");
  EXPECT_EQ(t->r[1].hotdeskable, 0);
  // The disable list: refused by the card operations, and back on.
  KivList* list = kivListAdd(nullptr, strdup("B"));
  kivSmartCardReadersSetDisabled(t, list);
  EXPECT_EQ(kivSmartCardReadersGetEnabled(&t->r[1]), 0);
  EXPECT_EQ(kivSmartCardReadersUpdateState(&t->r[1]), LONG(0x80100001));
  EXPECT_EQ(kivSmartCardReadersEstablishContext(&t->r[1], 3), LONG(0x80100001));
  EXPECT_EQ(kivSmartCardReadersCardReset(&t->r[1]), LONG(0x80100001));
  kivSmartCardReadersSetDisabled(t, nullptr);
  EXPECT_EQ(kivSmartCardReadersGetEnabled(&t->r[1]), 1);
  // The test still owns the list, and deletes it only after the table has been given null in its
  // place.
  kivListDelete(list, 1);
  // No card: transmit says so; a removed reader leaves its slot free.
  uint8_t apdu[4] = {0, 0xA4, 0, 0}, answer[8];
  // n goes in as the room in answer.
  int n = sizeof answer;
  EXPECT_EQ(kivSmartCardReadersTransmit(&t->r[0], apdu, 4, answer, &n, 1), LONG(0x8010000C));
  // Returns the slot that was freed, 1 for B; a second removal finds no such name. The lookup then
  // gives null for the empty slot just as for an index outside the table.
  EXPECT_EQ(kivSmartCardReadersRemove(t, "B"), 1);
  EXPECT_EQ(kivSmartCardReadersRemove(t, "B"), -1);
  EXPECT_EQ(kivSmartCardReadersGetReaderByIndex(t, 1), nullptr);
  EXPECT_EQ(kivSmartCardReadersGetReaderByIndex(t, 20), nullptr);
  EXPECT_EQ(kivSmartCardReadersGetReaderByIndex(t, -1), nullptr);
  kivSmartCardReadersFree(t);
}

}  // namespace
