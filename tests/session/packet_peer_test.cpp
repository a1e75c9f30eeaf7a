// Datagrams written by kivNetWrite, taken apart by the independently written
// test peer (tests/peer/zelpeer/render.py) with its own subkeys and RC4.
#include "session/packet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/arc4.h"
#include "net_fixture.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// An empty payload becomes "-", so the expected line never ends in a bare "payload=".
std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) { s += d[x >> 4]; s += d[x & 15]; }
  return s.empty() ? "-" : s;
}

class PeerPackets : public zeltest::NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    if (!fs::exists("/usr/bin/python3")) GTEST_FAIL() << "needs /usr/bin/python3 (package python3)";
    for (int i = 0; i < 48; ++i) master_[i] = uint8_t(0xA0 ^ (i * 11));
    // The process id keeps test runs going on at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("zel-pkt-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    NetFixture::TearDown();
  }

  // Derives a 36-byte subkey from the master and the key id and keys RC4 with the 16 bytes from
  // offset 4. The peer gets only the master, so it must reach the same key from the id in the
  // datagram's extension.
  void key(uint32_t keyId) {
    uint8_t sub[36];
    gensubkey(sub, master_, 36, "session keys", keyId);
    arc4_prepare_key(sub + 4, 16, &conn->up);
    conn->keyId = keyId;
  }

  // Sends, receives, stores the datagram and the line the peer must print.
  void send(int len, const std::string& flags, const std::string& ext) {
    Bytes p(static_cast<size_t>(len));
    // Adding the file count makes payloads of equal length differ, so a mix-up between datagrams
    // shows.
    for (int i = 0; i < len; ++i) p[size_t(i)] = uint8_t(i * 7 + files_.size());
    ASSERT_EQ(kivNetWrite(net, conn, p.data(), len), len);
    Bytes d = receive();
    ASSERT_FALSE(d.empty());
    fs::path f = dir_ / ("d" + std::to_string(files_.size()));
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
    files_.push_back(f.string());
    // The write has already advanced sendSequence, so the datagram just stored carries that value
    // minus one.
    std::ostringstream line;
    // The template as the shares of the lone new connection left it.
    line << "len=" << d.size() << " seq=" << (conn->sendSequence - 1) << " cont=0 status=" << conn->hdrOut.status
         << " hold=2000 bw=" << conn->hdrOut.bandwidth << " pad=0 queue=" << int(conn->hdrOut.queue) << " last=0"
         << " flags=" << flags << " ext=" << ext << " payload=" << hex(p);
    want_.push_back(line.str());
  }

  // Runs the peer once over all stored files, in sending order, and splits its output at newlines.
  // If popen fails the result is empty, which the caller's size check catches.
  std::vector<std::string> peer_lines() {
    std::string masterhex;
    for (uint8_t b : master_) { char t[3]; std::snprintf(t, sizeof t, "%02x", b); masterhex += t; }
    std::string cmd = "cd '" ZEL_SOURCE_DIR "/tests/peer' && /usr/bin/python3 -m zelpeer.render decode --master " +
                      masterhex;
    for (auto& f : files_) cmd += " '" + f + "'";
    std::vector<std::string> lines;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return lines;
    std::string cur;
    for (int c; (c = std::fgetc(p)) != EOF;) {
      if (c == '\n') { lines.push_back(cur); cur.clear(); } else { cur += char(c); }
    }
    // A peer that exits with an error fails the test even when its lines match.
    EXPECT_EQ(pclose(p), 0);
    return lines;
  }

  uint8_t master_[48];
  fs::path dir_;
  // Parallel lists: want_[i] is the line expected for files_[i].
  std::vector<std::string> files_, want_;
};

TEST_F(PeerPackets, PeerReadsEveryDatagramAtTheSizeBoundaries) {
  conn->cryptFlags = 0x2000;
  send(0, "0x2908", "none");
  send(1432, "0x2908", "none");
  ASSERT_EQ(kivNetWrite(net, conn, want_.data(), 1433), -1);  // refused, no number used

  conn->cryptFlags = 0x0003;  // enciphering on, no extension from the server yet
  send(4, "0x090b", "none");
  send(1432, "0x090b", "none");

  conn->cryptFlags = 0x0007;  // extension seen, key id 0: clear, extension {0, 0}
  send(0, "0x090f", "none");
  send(4, "0x091f", "0/0");
  // 16 header bytes, 8 of extension and 1424 of payload make 1448, the same total as 16 + 1432
  // without an extension.
  send(1424, "0x091f", "0/0");

  // In decimal this id is 12648430. The number before the slash is the keystream position: 0, then
  // 1 after one byte, then 1 + 1424 = 1425, as the empty datagram between uses no keystream.
  key(0x00C0FFEE);
  send(1, "0x095f", "0/12648430");
  send(1424, "0x095f", "1/12648430");
  send(0, "0x090f", "none");
  send(33, "0x095f", "1425/12648430");
  key(2);  // a new key id starts a new keystream
  send(1424, "0x095f", "0/2");

  std::vector<std::string> got = peer_lines();
  // Must stop here on a mismatch, since the loop indexes want_ by got's size.
  ASSERT_EQ(got.size(), want_.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], want_[i]);
  }
}

}  // namespace
