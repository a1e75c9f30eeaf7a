// The hot-desk reader against the test session server, with a real PC/SC
// daemon (tests/tools/with-pcscd.sh): a card inserted into the hot-desk
// reader reaches the server as a session request with its ATR, the server's
// controlSmartCard requests (an APDU, a card reset) are answered from the
// card, and pulling the card reaches the server too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/intr.h"
#include "base/log.h"
#include "client/client.h"
#include "client/settings.h"
#include "rdd/rdd_sc.h"
#include "session/keyexchange.h"
#include "session/peer_process.h"
#include "session/sessionauth.h"
#include "session/session.h"
#include "session/sessionthread.h"

namespace {

struct Vicc {
  pid_t pid = -1;
  explicit Vicc(int port) {
    pid = fork();
    if (pid == 0) {
      std::string script = std::string(ZEL_SOURCE_DIR) + "/tests/tools/vicc.sh";
      std::string p = std::to_string(port);
      execl(script.c_str(), script.c_str(), p.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) != pid; i++) usleep(50000);
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~Vicc() { stop(); }
};

TEST(Hotdesk, CardInsertAndRemoveReachTheSessionServer) {
  kivThreadInit();
  intr_init();
  zel::sc_monitor_wait_ms() = 100;
  KivCtx* ctx = kivCtxNew();
  KivSession* s = kivClientGetSession(ctx);
  const unsigned char seed[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  kivSessionSetDSAKey(s, seed, 20);
  kivSessionSetDSAIndex(s, 3);
  kivSessionInitClientAuth(s);
  kivSessionSetWidth(s, 800);
  kivSessionSetHeight(s, 600);
  kivSessionSetServer(s, "127.0.0.1");
  KivSettings* st = kivClientGetSettings(ctx);
  kivSettingsSetSmartcard(st, 1);
  kivSettingsSetSmartCardHotdeskReader(st, "Virtual PCD 00 00");

  PeerProcess peer({"--scenario", "hotdesk", "--hold", "40"});
  ASSERT_TRUE(peer.ready());
  KivSmartCard* card = kivRDDGetSmartCard(kivClientGetRDD(ctx));
  ASSERT_NE(kivSmartCardCreateThread(ctx), nullptr);
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(peer.wait_for("\"connected\"", 30)) << peer.report();

  Vicc vicc(35963);
  ASSERT_TRUE(peer.wait_for("\"atr\": \"3B951381018073FF01000B\"", 30)) << peer.report();
  const std::string r = peer.report();
  EXPECT_NE(r.find("\"hs\": \"05\", \"hist_len\": \"05\""), std::string::npos) << r;
  // The server's APDU and card reset, answered from the card.
  ASSERT_TRUE(peer.wait_for("\"rx\": \"9000\"", 20)) << peer.report();
  EXPECT_NE(peer.report().find("\"tag\": \"7\""), std::string::npos);
  ASSERT_TRUE(peer.wait_for("\"result\": \"1\"", 20)) << peer.report();

  const size_t before = peer.report().size();
  vicc.stop();
  ASSERT_TRUE(peer.wait_for("\"type\": \"card\"", 30)) << peer.report();
  EXPECT_NE(peer.report().find("\"ev\": \"remove\"", before), std::string::npos) << peer.report();

  kivSessionStopThread(s);
  kivSmartCardStopThread(card);
  kivCtxDelete(ctx);
}

}  // namespace
