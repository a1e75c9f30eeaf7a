// Smart cards against a real PC/SC daemon (tests/tools/with-pcscd.sh): the
// virtual readers of vsmartcard-vpcd, Debian's virtual card (vicc) and a
// scripted T=0 card of ours (tests/peer/t0card.py). Every APDU answer the
// library gets is checked against the same APDU sent straight to the reader
// by pyscard through the device-manager peer.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/event.h"
#include "base/log.h"
#include "client/apply.h"
#include "client/settings.h"
#include "rdd/rdd_fixture.h"
#include "rdd/rdd_kiru.h"
#include "rdd/rdd_sc.h"
#include "session/session.h"

using namespace zeltest;

namespace {

const char* const kReader0 = "Virtual PCD 00 00";
const char* const kReader1 = "Virtual PCD 00 01";
// The ATR of Debian's virtual ISO 7816 card: TA1, TD1 (T=1), TD2, five
// historical bytes (80 73 FF 01 00) and a TCK.
const char* const kViccAtr = "3B951381018073FF01000B";

// A child process stopped (and reaped) when the object goes.
struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> args) {
    pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Child() { stop(); }
};

std::unique_ptr<Child> start_vicc(int port) {
  return std::make_unique<Child>(
      std::vector<std::string>{std::string(ZEL_SOURCE_DIR) + "/tests/tools/vicc.sh", std::to_string(port)});
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Waits until pcscd sees no card in the reader: the card of an earlier test
// still counts as present for a moment after its process ended, and a
// monitor that starts then connects to a card that is about to go.
bool reader_empty(const char* reader, int ms) {
  SCARDCONTEXT c = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c) != SCARD_S_SUCCESS) return false;
  SCARD_READERSTATE st{};
  st.szReader = reader;
  st.dwCurrentState = SCARD_STATE_UNAWARE;
  bool empty = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!empty && std::chrono::steady_clock::now() < end) {
    const LONG r = SCardGetStatusChange(c, 100, &st, 1);
    if (r == SCARD_S_SUCCESS) {
      empty = !(st.dwEventState & SCARD_STATE_PRESENT);
      st.dwCurrentState = st.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
    } else if (r != LONG(SCARD_E_TIMEOUT)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  SCardReleaseContext(c);
  return empty;
}

// The smart-card record of a context with its monitor running.
struct Cards {
  RddCtx c;
  KivSmartCard* card = nullptr;
  KivSmartCardReaders* table = nullptr;
  std::string log;
  explicit Cards(const char* hotdesk) {
    zel::sc_monitor_wait_ms() = 100;
    KivSettings* s = kivClientGetSettings(c.ctx);
    kivSettingsSetSmartcard(s, 1);
    kivSettingsSetSmartCardHotdeskReader(s, hotdesk);
    log = std::string(std::getenv("ZEL_PCSC_DIR") ? std::getenv("ZEL_PCSC_DIR") : "/tmp") + "/zel-scard-" +
          std::to_string(getpid()) + ".log";
    kivLoggingInit(KIV_LOG_INFO | KIV_LOG_WARNING | KIV_LOG_ERROR | KIV_LOG_CRITICAL, log.c_str());
    kivLoggingSetDomains(KIV_LOG_ALL);
    card = kivRDDGetSmartCard(c.rdd);
    table = kivSmartCardGetReaders(card);
  }
  ~Cards() {
    kivSmartCardStopThread(card);
    kivLoggingSetDomains(0);
  }
  void start() { ASSERT_NE(kivSmartCardCreateThread(c.ctx), nullptr); }
  std::string name_at(int slot) {
    kivSmartCardReadersLock(table);
    KivSmartCardReader* e = kivSmartCardReadersGetReaderByIndex(table, slot);
    std::string n = e ? kivSmartCardReadersGetName(e) : "";
    kivSmartCardReadersUnlock(table);
    return n;
  }
  bool inserted(int slot) {
    kivSmartCardReadersLock(table);
    KivSmartCardReader* e = kivSmartCardReadersGetReaderByIndex(table, slot);
    bool in = e && kivSmartCardReadersCardInserted(e);
    kivSmartCardReadersUnlock(table);
    return in;
  }
  // The next hot-desk event the session would see (type 0: none).
  int next_event(std::string* atr = nullptr, std::string* count = nullptr, std::string* offset = nullptr) {
    KivSession* s = kivClientGetSession(c.ctx);
    auto* ev = static_cast<KivEvent*>(kivQueueTimedGet(s->eventQueue, 10000));
    if (!ev) return 0;
    const int type = kivEventGetType(ev);
    if (type == 1) {
      if (atr) *atr = kivEventSmartCardGetAtr(ev);
      if (count) *count = kivEventSmartCardGetHistLen(ev);
      if (offset) *offset = kivEventSmartCardGetHS(ev);
      kivEventSmartCardInsertDelete(ev);
    } else if (type == 2) {
      kivEventSmartCardRemoveDelete(ev);
    }
    return type;
  }
  // A hot-desk APDU: the result, and the answer in upper case.
  unsigned long apdu(const std::string& hexText, std::string* answer) {
    char* a = nullptr;
    const unsigned long r = kivSmartCardProcessHotdeskApduInf(card, hexText.c_str(), &a);
    *answer = a ? upper(a) : "";
    std::free(a);
    return r;
  }
};

std::string pcsc(DmPeer& peer, const char* reader, const std::string& apdu) {
  auto m = peer.cmd("pcsc reader=" + hex(reader) + " apdu=" + apdu);
  return upper(m["resp"]);
}

TEST(SmartCards, MonitorFollowsReadersAndTheHotdeskCard) {
  DmPeer peer;
  ASSERT_TRUE(peer.ok());
  Cards k(kReader0);
  k.start();
  ASSERT_TRUE(eventually([&] { return k.name_at(0) == kReader0 && k.name_at(1) == kReader1; }, 10000));
  kivSmartCardReadersLock(k.table);
  EXPECT_EQ(kivSmartCardReadersGetHotdeskReader(k.table), kivSmartCardReadersGetReaderByIndex(k.table, 0));
  kivSmartCardReadersUnlock(k.table);
  EXPECT_FALSE(k.inserted(0));

  // Insert: the session hears of it with the ATR and its historical bytes.
  auto vicc = start_vicc(35963);
  std::string atr, count, offset;
  ASSERT_EQ(k.next_event(&atr, &count, &offset), 1);
  EXPECT_EQ(atr, kViccAtr);
  EXPECT_EQ(count, "05");
  EXPECT_EQ(offset, "05");

  // APDUs to the hot-desk card answer what an independent client gets.
  std::string ans;
  for (std::string a : {"00A4000C023F00", "00B0000000", "002000010431323334", "00CA010000"}) {
    ASSERT_EQ(k.apdu(a, &ans), 0u) << a;
    EXPECT_EQ(ans, pcsc(peer, kReader0, a)) << a;
  }
  ASSERT_EQ(k.apdu("0084000008", &ans), 0u);
  EXPECT_EQ(ans.size(), 20u);
  EXPECT_EQ(ans.substr(16), "9000");
  // Text that is not hexadecimal bytes is refused before any card sees it.
  for (std::string bad : {"0G", "00A", "", "00 A4"}) EXPECT_EQ(k.apdu(bad, &ans), 0x80100001u) << bad;
  EXPECT_EQ(ans, "");

  // A reset gives the ATR again.
  uint8_t* bytes = nullptr;
  int len = 0, hs = 0, hsLen = 0;
  ASSERT_EQ(kivSmartCardProcessHotdeskCardReset(k.card, &bytes, &len, &hs, &hsLen), 0u);
  EXPECT_EQ(upper(hex(std::string(reinterpret_cast<char*>(bytes), size_t(len)))), kViccAtr);
  EXPECT_EQ(hs, 5);
  EXPECT_EQ(hsLen, 5);
  std::free(bytes);
  EXPECT_EQ(kivSmartCardCheckHotdesk(k.c.ctx), 1);
  EXPECT_EQ(k.next_event(), 1);

  // Remove.
  vicc->stop();
  EXPECT_EQ(k.next_event(), 2);
  EXPECT_TRUE(eventually([&] { return !k.inserted(0); }, 5000));
  EXPECT_EQ(kivSmartCardCheckHotdesk(k.c.ctx), 0);
  EXPECT_EQ(k.apdu("00A4000C023F00", &ans), 0x8010000Cu);

  // The PIN and the commands never reach the log.
  kivSmartCardStopThread(k.card);
  const std::string log = read_file(k.log);
  EXPECT_NE(log.find("kivSmartCardThread: CARD INSERTED INTO READER"), std::string::npos);
  for (const char* secret : {"31323334", "31:32:33:34", "3F:00", "00A4000C"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  // Stopping empties the table.
  EXPECT_EQ(k.name_at(0), "");
}

TEST(SmartCards, T0AnswersAreFetchedAndResent) {
  DmPeer peer;
  ASSERT_TRUE(peer.ok());
  Cards k(kReader1);
  const std::string cardLog = std::string(std::getenv("ZEL_PCSC_DIR") ? std::getenv("ZEL_PCSC_DIR") : "/tmp") +
                              "/t0card-" + std::to_string(getpid()) + ".log";
  Child t0({std::string(ZEL_SOURCE_DIR) + "/tests/peer/t0card.py", "35964", cardLog});
  k.start();
  ASSERT_TRUE(eventually([&] { return k.name_at(0) == kReader1 && k.inserted(0); }, 10000));
  std::string atr, count, offset;
  // The card was there before the monitor: reported only when asked.
  EXPECT_EQ(kivSmartCardCheckHotdesk(k.c.ctx), 1);
  ASSERT_EQ(k.next_event(&atr, &count, &offset), 1);
  EXPECT_EQ(atr, "3B021450");
  EXPECT_EQ(count, "02");
  EXPECT_EQ(offset, "02");

  // The independent client sees the card's raw answer.
  EXPECT_EQ(pcsc(peer, kReader1, "00A4040005A000000001"), "6110");
  std::string ans;
  struct Case {
    const char* apdu;
    const char* answer;
    const char* sent;  // what the card must have received after the command
  } cases[] = {
      {"00A4040005A000000001", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF9000", "00c0000010"},
      {"00B0000000", "01020304050607089000", "00b0000008"},          // 6C 08: the same command, Le 8
      {"00CA000000", "111213142122239000", "00c0000004\n00c0000003"},  // chained answers are joined
  };
  for (auto& c : cases) {
    const size_t before = read_file(cardLog).size();
    ASSERT_EQ(k.apdu(c.apdu, &ans), 0u) << c.apdu;
    EXPECT_EQ(ans, c.answer) << c.apdu;
    EXPECT_NE(read_file(cardLog).find(c.sent, before), std::string::npos) << c.apdu;
  }
  // A card that always has more: the fetching stops.
  const size_t before = read_file(cardLog).size();
  ASSERT_EQ(k.apdu("00EE000000", &ans), 0u);
  EXPECT_EQ(ans.substr(ans.size() - 4), "6101");
  const std::string tail = read_file(cardLog).substr(before);
  size_t n = 0;
  for (size_t at = tail.find("00c0000001"); at != std::string::npos; at = tail.find("00c0000001", at + 1)) n++;
  EXPECT_GT(n, 0u);
  EXPECT_LE(n, 64u);
}

// A daemon that answers every wait at once with an error (a stale reader
// list): the monitor rests one wait between asks instead of spinning.
std::atomic<int> g_failedWaits{0};
LONG fail_at_once(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD) {
  g_failedWaits++;
  return LONG(SCARD_E_UNKNOWN_READER);
}

TEST(SmartCards, MonitorRestsWhileTheDaemonKeepsFailingAtOnce) {
  Cards k(kReader0);
  zel::sc_status_change_fn() = fail_at_once;
  k.start();
  ASSERT_TRUE(eventually([&] { return g_failedWaits.load() > 0 && k.name_at(1) == kReader1; }, 10000));
  const int before = g_failedWaits.load();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A 100 ms wait allows about ten asks a second (two in a row before each
  // rest); spinning made thousands.
  EXPECT_LE(g_failedWaits.load() - before, 30);
  kivSmartCardStopThread(k.card);
  zel::sc_status_change_fn() = SCardGetStatusChange;
  EXPECT_EQ(k.name_at(0), "");
}

struct Bus : ::testing::Test {
  DmPeer peer;
  std::unique_ptr<Cards> k;
  std::unique_ptr<Child> vicc;
  std::string id;
  std::string port;

  void SetUp() override {
    ASSERT_TRUE(peer.ok());
    zel::rdd_hooks().retryMs = 300;
    ASSERT_TRUE(peer.ok_cmd("start"));
    k = std::make_unique<Cards>(kReader0);
    ASSERT_TRUE(reader_empty(kReader0, 15000));
    vicc = start_vicc(35963);
    k->start();
    ASSERT_TRUE(eventually([&] { return k->inserted(0) && k->name_at(1) == kReader1; }, 15000));
    kivRDDInit(k->c.ctx);
    ASSERT_TRUE(peer.ok_cmd("connected timeout=15"));
    ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("beat t=100\n")));
    ASSERT_TRUE(eventually([&] { return kivRDDisReady(k->c.rdd) == 1; }, 10000));
    port = peer.cmd("svc_listen")["port"];
  }
  void TearDown() override {
    kivRDDStop(k->c.rdd);
    k.reset();
    vicc.reset();
    zel::rdd_hooks().retryMs = 60000;
  }
  void allocate(int slot) {
    const int before = std::atoi(peer.cmd("nlines")["n"].c_str());
    ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("allocate bus=sc addr=" + std::to_string(slot) + " owner=127.0.0.1:" +
                                              port + " lease=none rddver=2\n")));
    auto acc = peer.cmd("svc_accept port=" + port);
    ASSERT_EQ(acc["status"], "ok");
    id = acc["id"];
    auto owned =
        peer.lines("device", 1, 10, before, "bus=sc,addr=" + std::to_string(slot) + ",owner=127.0.0.1:" + port);
    ASSERT_EQ(owned.size(), 1u);
  }
  struct Answer {
    int st = 0;
    std::map<std::string, std::string> keys;
    std::string text, data;
    bool none = true;
  };
  Answer recv(double timeout = 10) {
    auto m = peer.cmd("sc_recv id=" + id + " timeout=" + std::to_string(timeout));
    Answer a;
    if (m.count("none") || m["status"] != "ok") return a;
    a.none = false;
    a.st = std::atoi(m["st"].c_str());
    a.text = unhex(m["text"]);
    a.data = unhex(m["data"]);
    std::istringstream is(a.text);
    std::string w;
    while (is >> w) {
      auto eq = w.find('=');
      a.keys[w.substr(0, eq)] = eq == std::string::npos ? "" : w.substr(eq + 1);
    }
    return a;
  }
  // Closes the owner's connection and waits until the library has seen it
  // go: an allocation that came first would be bound to the dying connection
  // (the library reuses its connection to the same owner and port).
  void close_owner() {
    ASSERT_TRUE(peer.ok_cmd("svc_close id=" + id));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(std::atoi(port.c_str())));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rdd_addr a{};
    int p = 0;
    zel::rdd_addr_from_sockaddr(a, p, reinterpret_cast<sockaddr*>(&sa));
    ASSERT_TRUE(eventually([&] { return kivRDDGetService(k->c.rdd, &a, p) == nullptr; }, 10000));
  }
  void send(const std::string& text, const std::string& block2 = "", const std::string& extra = "") {
    ASSERT_TRUE(peer.ok_cmd("sc_send id=" + id + " text=" + hex(text) + " block2=" + hex(block2) + extra));
  }
  // An APDU through the bus: the card's answer (upper-case hexadecimal).
  std::string bus_apdu(const std::string& apdu) {
    EXPECT_TRUE(peer.ok_cmd("sc_apdu id=" + id + " apdu=" + apdu));
    Answer ack = recv();
    EXPECT_EQ(ack.keys["cmd"], "apdu");
    EXPECT_EQ(ack.keys["iostat"], "done");
    Answer resp = recv();
    EXPECT_EQ(resp.keys["resp"], "apdu");
    EXPECT_EQ(resp.keys["iostat"], "done");
    // Data block: the status text, its NUL, then the answer bytes.
    const std::string head = resp.data.c_str();
    std::map<std::string, std::string> dk;
    std::istringstream is(head);
    std::string w;
    while (is >> w) dk[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
    EXPECT_EQ(dk["status"], "00000000");
    const size_t off = std::stoul(dk["apdu_offset"], nullptr, 16);
    const size_t len = std::stoul(dk["apdu_length"], nullptr, 16);
    EXPECT_EQ(off, head.size() + 1);
    EXPECT_EQ(std::stoi(resp.keys["total_size"]), int(resp.data.size()));
    return off + len <= resp.data.size() ? upper(hex(resp.data.substr(off, len))) : "";
  }
};

TEST_F(Bus, ReadersAreAnnouncedAndExchangeApdus) {
  auto dev = peer.lines("device", 2, 10, 0, "bus=sc");
  ASSERT_EQ(dev.size(), 2u);
  std::map<std::string, std::string> props[2];
  for (auto& l : dev) {
    auto kv = keys_of(l);
    props[kv["addr"] == "0" ? 0 : 1] = kv;
  }
  EXPECT_EQ(props[0]["rddver"], "2");
  EXPECT_EQ(props[0]["sc.props"], std::string("sc.ver:2_sc.status:in_sc.atr:") + kViccAtr +
                                      "_sc.atr.hs:05_sc.sn:00_sc.reader.sn:00_sc.max.payload.size:2048_sc.max.apdu."
                                      "size:32768_sc.reader.model:Virtual\\x20PCD\\x2000\\x2000_sc.reader.vid:0000_sc."
                                      "reader.pid:0000_sc.reader.hotdeskable:true_sc.reader.external:false");
  EXPECT_EQ(props[1]["sc.props"].find("sc.atr"), std::string::npos);
  EXPECT_NE(props[1]["sc.props"].find("sc.status:out"), std::string::npos);

  allocate(0);
  for (std::string a : {"00A4000C023F00", "00B0000000", "002000010431323334", "00A4000C022F00"})
    EXPECT_EQ(bus_apdu(a), pcsc(peer, kReader0, a)) << a;

  // Capabilities: the ATR string as the reader gives it to an independent
  // client, then an unknown tag, after which every tag is answered as
  // unknown.
  send("cmd=get_capabilities seqnbr=000002 total_parts=000001 total_size=000010", "tag=0303 tag=0999 tag=0100");
  EXPECT_EQ(recv().keys["iostat"], "done");
  Answer caps = recv();
  EXPECT_EQ(caps.keys["iostat"], "done");
  const std::string ctext = caps.data.c_str();
  auto attr = peer.cmd("pcsc_attr reader=" + hex(kReader0) + " id=0x90303");
  char want[32];
  std::snprintf(want, sizeof want, "tag=0303 status=%08lx ", std::stoul(attr["rc"]));
  EXPECT_EQ(ctext.rfind(want, 0), 0u) << ctext;
  if (attr["rc"] == "0") {
    EXPECT_EQ(hex(caps.data.substr(ctext.size() + 1)), attr["value"]);
  }
  EXPECT_NE(ctext.find("tag=0999 status=8010001f tag=0100 status=8010001f"), std::string::npos) << ctext;

  // Card reset answers the ATR.
  send("cmd=control subcmd=card_reset seqnbr=3 total_parts=1 total_size=0");
  EXPECT_EQ(recv().keys["subcmd"], "card_reset");
  Answer reset = recv();
  EXPECT_EQ(reset.keys["iostat"], "done");
  const std::string rtext = reset.data.c_str();
  EXPECT_EQ(upper(hex(reset.data.substr(rtext.size() + 1))), kViccAtr);
}

TEST_F(Bus, HostileRequestsAreRefused) {
  allocate(0);
  struct Case {
    std::string text, block2, extra;
    std::string ackIostat;   // "" when no acknowledgement is expected
    std::string iostat, status;
    int st;
  } cases[] = {
      // Block 1 without its NUL: turned away (nak and the busy response).
      {"cmd=apdu seqnbr=1 total_parts=1 total_size=0", "", " nonul=1", "nak", "done", "", -0xF0010},
      {"cmd=apdu seqnbr=1 total_size=0", "", "", "nak", "done", "", -0xF0010},
      {"cmd=apdu seqnbr=1 total_parts=0 total_size=0", "", "", "nak", "done", "", -0xF0010},
      // Block 2 outside the payload, an APDU past its end, one too long.
      {"cmd=apdu seqnbr=1 total_parts=1 total_size=0", "apdu_offset=0 apdu_length=4", " rfu=900", "done", "nak",
       "e0000021", 0},
      {"cmd=apdu seqnbr=1 total_parts=1 total_size=0", "apdu_offset=20 apdu_length=5", "", "done", "nak", "e0000021",
       0},
      {"cmd=apdu seqnbr=1 total_parts=1 total_size=0", "apdu_offset=0 apdu_length=401", "", "done", "nak", "bad00003",
       0},
      {"cmd=get_capabilities seqnbr=1 total_parts=1 total_size=0", "tag=0100 tag=0100", "", "done", "nak", "e0000024",
       0},
      // Nothing is done, so nothing is reported done.
      {"cmd=control subcmd=card_pps seqnbr=1 total_parts=1 total_size=0", "", "", "done", "nak", "e0000021", 0},
      {"cmd=cancel seqnbr=1 total_parts=1 total_size=0", "", "", "done", "nak", "e0000021", 0},
      {"cmd=set_capabilities seqnbr=1 total_parts=1 total_size=0", "", "", "done", "nak", "e0000021", 0},
  };
  for (auto& c : cases) {
    send(c.text, c.block2, c.extra);
    Answer ack = recv();
    ASSERT_FALSE(ack.none) << c.text;
    EXPECT_EQ(ack.keys["iostat"], c.ackIostat) << c.text;
    Answer resp = recv();
    ASSERT_FALSE(resp.none) << c.text;
    EXPECT_EQ(resp.st, c.st) << c.text;
    EXPECT_EQ(resp.keys["iostat"], c.iostat) << c.text;
    if (!c.status.empty()) {
      EXPECT_EQ(resp.keys["status"], c.status) << c.text;
    }
  }
  // A response from the server is dropped; the bus still serves.
  send("resp=apdu seqnbr=1 total_parts=1 total_size=0");
  EXPECT_EQ(bus_apdu("00A4000C023F00"), "9000");
}

TEST_F(Bus, ReadersGoBackAndComeAgain) {
  allocate(0);
  EXPECT_EQ(bus_apdu("00A4000C023F00"), "9000");
  // The owner gives the reader back: announced without owner, later
  // requests dropped.
  int before = std::atoi(peer.cmd("nlines")["n"].c_str());
  send("cmd=control subcmd=deallocate seqnbr=4 total_parts=1 total_size=0");
  EXPECT_EQ(recv().keys["iostat"], "done");
  EXPECT_EQ(recv().keys["iostat"], "done");
  auto freed = peer.lines("device", 1, 10, before, "bus=sc,addr=0");
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(keys_of(freed[0])["owner"], "");
  ASSERT_TRUE(peer.ok_cmd("sc_apdu id=" + id + " apdu=00A4000C023F00"));
  EXPECT_TRUE(recv(1).none);
  close_owner();

  // Allocated again (a new worker on the same mailbox), then the owner's
  // connection closes: the reader is free again.
  allocate(0);
  EXPECT_EQ(bus_apdu("00B0000000"), pcsc(peer, kReader0, "00B0000000"));
  before = std::atoi(peer.cmd("nlines")["n"].c_str());
  ASSERT_TRUE(peer.ok_cmd("svc_close id=" + id));
  auto closed = peer.lines("device", 1, 10, before, "bus=sc,addr=0");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(keys_of(closed[0])["owner"], "");
}

// The daemon stopped for a while: started again when the object goes, also
// after a failed assertion, so that later tests have their daemon.
struct DaemonDown {
  bool down = false;
  static bool ctl(const char* what) {
    const char* c = std::getenv("ZEL_PCSCD_CTL");
    if (!c) return false;
    return std::system((std::string(c) + " " + what).c_str()) == 0;
  }
  bool stop() { return down = ctl("stop"); }
  bool start() {
    if (!down) return true;
    down = !ctl("start");
    return !down;
  }
  ~DaemonDown() { start(); }
};

// The PC/SC service goes away under a session with an allocated card: the
// owner's request is refused at once, the device manager hears both readers
// leave, and once the service is back with the card in the reader both are
// announced as at start and the card can be allocated and used again.
TEST_F(Bus, ServiceRestartTakesReadersAwayAndBack) {
  ASSERT_NE(std::getenv("ZEL_PCSCD_CTL"), nullptr) << "run under tests/tools/with-pcscd.sh";
  allocate(0);
  EXPECT_EQ(bus_apdu("00A4000C023F00"), "9000");

  int before = std::atoi(peer.cmd("nlines")["n"].c_str());
  DaemonDown daemon;
  ASSERT_TRUE(daemon.stop());
  auto gone = peer.lines("detach", 2, 20, before, "bus=sc");
  ASSERT_EQ(gone.size(), 2u);
  std::set<std::string> slots;
  for (auto& l : gone) slots.insert(keys_of(l)["addr"]);
  EXPECT_EQ(slots, (std::set<std::string>{"0", "1"}));
  EXPECT_EQ(k->name_at(0), "");
  EXPECT_EQ(k->name_at(1), "");
  // The owner's next request: a nak acknowledgement and a nak response
  // naming the missing reader, without waiting for anything.
  ASSERT_TRUE(peer.ok_cmd("sc_apdu id=" + id + " apdu=00A4000C023F00"));
  Answer ack = recv();
  ASSERT_FALSE(ack.none);
  EXPECT_EQ(ack.keys["iostat"], "nak");
  Answer resp = recv();
  ASSERT_FALSE(resp.none);
  EXPECT_EQ(resp.keys["resp"], "apdu");
  EXPECT_EQ(resp.keys["iostat"], "nak");
  EXPECT_EQ(resp.keys["status"], "e0000009");
  EXPECT_EQ(resp.st, -0xF0010);

  // The service comes back with the card in the reader.
  vicc.reset();
  before = std::atoi(peer.cmd("nlines")["n"].c_str());
  ASSERT_TRUE(daemon.start());
  vicc = start_vicc(35963);
  auto back = peer.lines("device", 1, 30, before, "bus=sc,addr=0");
  ASSERT_FALSE(back.empty());
  auto in = peer.lines("device", 1, 30, before, "bus=sc,addr=0,sc.props=" + std::string("sc.ver:2_sc.status:in_sc.atr:") +
                                                     kViccAtr + "_sc.atr.hs:05_sc.sn:00_sc.reader.sn:00_sc.max.payload."
                                                     "size:2048_sc.max.apdu.size:32768_sc.reader.model:Virtual\\x20PCD\\x2000\\x2000_sc."
                                                     "reader.vid:0000_sc.reader.pid:0000_sc.reader.hotdeskable:true_sc."
                                                     "reader.external:false");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(keys_of(in[0])["owner"], "");
  EXPECT_EQ(peer.lines("device", 1, 30, before, "bus=sc,addr=1").size(), 1u);
  close_owner();
  allocate(0);
  EXPECT_EQ(bus_apdu("00B0000000"), pcsc(peer, kReader0, "00B0000000"));
}

// The monitor ends (as it does first when the client context goes) while a
// reader is allocated: the owner loses it and its bus worker is told to end,
// so stopping redirection afterwards joins it instead of waiting for ever.
TEST_F(Bus, MonitorEndTakesAllocatedReadersBack) {
  allocate(0);
  EXPECT_EQ(bus_apdu("00A4000C023F00"), "9000");
  const int before = std::atoi(peer.cmd("nlines")["n"].c_str());
  kivSmartCardStopThread(k->card);
  EXPECT_EQ(peer.lines("detach", 2, 10, before, "bus=sc").size(), 2u);
  kivRDDStop(k->c.rdd);  // joins the worker
}

// A wait for reader changes that only ever times out, so that the service's
// loss can be learnt from the re-listing alone.
LONG only_time_out(SCARDCONTEXT, DWORD ms, SCARD_READERSTATE*, DWORD) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return LONG(SCARD_E_TIMEOUT);
}

// The re-listing finds the service gone; waiting for it does not hold up a
// stop.
TEST(SmartCards, MonitorStopsWhileWaitingForTheService) {
  ASSERT_NE(std::getenv("ZEL_PCSCD_CTL"), nullptr) << "run under tests/tools/with-pcscd.sh";
  Cards k(kReader0);
  zel::sc_status_change_fn() = only_time_out;
  struct Restore {
    ~Restore() { zel::sc_status_change_fn() = SCardGetStatusChange; }
  } restore;
  k.start();
  ASSERT_TRUE(eventually([&] { return k.name_at(0) == kReader0 && k.name_at(1) == kReader1; }, 10000));
  DaemonDown daemon;
  ASSERT_TRUE(daemon.stop());
  ASSERT_TRUE(eventually([&] { return k.name_at(0).empty() && k.name_at(1).empty(); }, 20000));
  kivSmartCardStopThread(k.card);
  EXPECT_NE(read_file(k.log).find("kivSmartCardThread: waiting for the smart-card service"), std::string::npos);
  ASSERT_TRUE(daemon.start());
}

// A profile that switches smart-card redirection off, or disables the reader
// holding a card, applied while the card is already open: the server offers
// allocate lines for every slot, bus requests and hot-desk APDUs, and none of
// it reaches the card (the scripted card logs every command it receives).
// Switched back on, the same card serves the server again.
struct Switched {
  bool smartcard;
  bool disableCardReader;
};

class SwitchedOff : public ::testing::TestWithParam<Switched> {};

TEST_P(SwitchedOff, ServerReachesNoCard) {
  const Switched sw = GetParam();
  DmPeer peer;
  ASSERT_TRUE(peer.ok());
  zel::rdd_hooks().retryMs = 300;
  ASSERT_TRUE(peer.ok_cmd("start"));
  static int run = 0;
  const std::string dir = std::getenv("ZEL_PCSC_DIR") ? std::getenv("ZEL_PCSC_DIR") : "/tmp";
  const std::string cardLog = dir + "/t0card-off-" + std::to_string(getpid()) + "-" + std::to_string(run++) + ".log";
  // The card sits in the hot-desk reader (slot 0) before anything starts.
  Cards k(kReader1);
  ASSERT_TRUE(reader_empty(kReader1, 15000));
  Child t0({std::string(ZEL_SOURCE_DIR) + "/tests/peer/t0card.py", "35964", cardLog});
  k.start();
  auto open = [&](int slot) {
    kivSmartCardReadersLock(k.table);
    KivSmartCardReader* e = kivSmartCardReadersGetReaderByIndex(k.table, slot);
    const bool o = e && e->contextEstablished;
    kivSmartCardReadersUnlock(k.table);
    return o;
  };
  ASSERT_TRUE(eventually([&] { return k.name_at(0) == kReader1 && open(0) && k.name_at(1) == kReader0; }, 15000));

  // The profile applied now, as the front end does after the library has
  // started its monitor.
  KivSettings* st = kivClientGetSettings(k.c.ctx);
  auto apply = [&](bool smartcard, bool disable) {
    kivSettingsSetAttribValue(st, "Smartcard", smartcard ? "true" : "false");
    kivSettingsSetAttribValue(st, "SmartCardDisableList", disable ? "Virtual PCD 00 01;" : "");
    kivSettingsLogFileSetName(st, k.log.c_str());
    kivSettingsApply(k.c.ctx);
    kivLoggingSetDomains(KIV_LOG_ALL);
  };
  apply(sw.smartcard, sw.disableCardReader);
  if (sw.disableCardReader) {
    EXPECT_FALSE(open(0));  // closed, although its card is there
  }

  ASSERT_EQ(kivRDDKIRUCreateChannel(k.c.rdd, 1), 0);
  kivRDDInit(k.c.ctx);
  // Redirection stops before the record goes, also after a failure.
  struct Stop {
    KivRDD* rdd;
    ~Stop() {
      kivRDDStop(rdd);
      zel::rdd_hooks().retryMs = 60000;
    }
  } stopRdd{k.c.rdd};
  ASSERT_TRUE(peer.ok_cmd("connected timeout=15"));
  ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("beat t=100\n")));
  ASSERT_TRUE(eventually([&] { return kivRDDisReady(k.c.rdd) == 1; }, 10000));
  // The clipboard channel is announced after the readers on the first line.
  ASSERT_EQ(peer.lines("device", 1, 10, 0, "bus=clipboard").size(), 1u);

  // A service connection (callme), then an allocation of every slot to it,
  // then a second callme: once that one connects, every allocation was
  // handled.
  const std::string svc = peer.cmd("svc_listen")["port"];
  ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("callme bus=sc svcport=" + svc + " svcip=127.0.0.1 t=101\n")));
  auto acc = peer.cmd("svc_accept port=" + svc + " timeout=15");
  ASSERT_EQ(acc["status"], "ok");
  const std::string id = acc["id"];
  for (int slot = 0; slot < 20; slot++)
    ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("allocate bus=sc addr=" + std::to_string(slot) + " owner=127.0.0.1:" +
                                              svc + " lease=none rddver=2 t=102\n")));
  const std::string sync = peer.cmd("svc_listen")["port"];
  ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("callme bus=sc svcport=" + sync + " svcip=127.0.0.1 t=103\n")));
  ASSERT_EQ(peer.cmd("svc_accept port=" + sync + " timeout=15")["status"], "ok");
  auto owned = [&](int slot) {
    kivSmartCardReadersLock(k.table);
    KivSmartCardReader* e = kivSmartCardReadersGetReaderByIndex(k.table, slot);
    const bool o = e && !rdd_owner_empty(kivSmartCardReadersGetReaderOwner(e));
    kivSmartCardReadersUnlock(k.table);
    return o;
  };
  EXPECT_FALSE(owned(0));
  // The empty reader of slot 1 is given only while redirection is on.
  EXPECT_EQ(owned(1), sw.smartcard);

  // Bus requests on the connection: an APDU, a reset, attributes.
  ASSERT_TRUE(peer.ok_cmd("sc_apdu id=" + id + " apdu=00A4040005A000000001"));
  ASSERT_TRUE(peer.ok_cmd("sc_send id=" + id + " text=" +
                          hex("cmd=control subcmd=card_reset seqnbr=2 total_parts=1 total_size=0") + " block2="));
  ASSERT_TRUE(peer.ok_cmd("sc_send id=" + id + " text=" +
                          hex("cmd=get_capabilities seqnbr=3 total_parts=1 total_size=9") + " block2=" +
                          hex("tag=0303")));
  // Hot-desk APDUs and a reset, as the session asks for them.
  char* answer = nullptr;
  EXPECT_EQ(kivSmartCardProcessHotdeskApduInf(k.card, "00A4040005A000000001", &answer), 0x80100001u);
  EXPECT_EQ(answer, nullptr);
  uint8_t* atr = nullptr;
  int atrLen = 0, hs = 0, hsLen = 0;
  EXPECT_NE(kivSmartCardProcessHotdeskCardReset(k.card, &atr, &atrLen, &hs, &hsLen), 0u);
  std::free(atr);
  EXPECT_EQ(kivSmartCardCheckHotdesk(k.c.ctx), 0);
  if (!sw.smartcard) {
    // Nothing answers on the connection.
    auto m = peer.cmd("sc_recv id=" + id + " timeout=2");
    EXPECT_EQ(m.count("none"), 1u) << m["raw"];
  }

  // A clipboard channel added now is announced after everything the client
  // sent before it: no reader of the profile's off side was announced.
  kivRDDAddKIRUChannel(k.c.rdd, 2);
  ASSERT_EQ(peer.lines("device", 1, 10, 0, "bus=clipboard,addr=2").size(), 1u);
  for (auto& l : peer.lines("device", 40, 0, 0, "bus=sc")) {
    auto kv = keys_of(l);
    EXPECT_TRUE(sw.smartcard && kv["addr"] == "1") << l;
  }
  EXPECT_EQ(read_file(cardLog), "") << "commands reached the card";

  // Switched on with the reader enabled: the same server reaches the card.
  apply(true, false);
  ASSERT_TRUE(open(0));
  ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("allocate bus=sc addr=0 owner=127.0.0.1:" + svc +
                                            " lease=none rddver=2 t=104\n")));
  ASSERT_TRUE(eventually([&] { return owned(0); }, 10000));
  // Answers still queued from before (slot 1's, when it was allocated) are
  // read off first.
  while (!peer.cmd("sc_recv id=" + id + " timeout=1").count("none")) {
  }
  ASSERT_TRUE(peer.ok_cmd("sc_apdu id=" + id + " apdu=00A4040005A000000001 seq=9"));
  auto ackOn = peer.cmd("sc_recv id=" + id + " timeout=10");
  EXPECT_NE(unhex(ackOn["text"]).find("iostat=done"), std::string::npos) << ackOn["raw"];
  auto respOn = peer.cmd("sc_recv id=" + id + " timeout=10");
  EXPECT_NE(respOn["data"].find(hex("\x61\x10")), std::string::npos) << respOn["raw"];
  ASSERT_EQ(kivSmartCardProcessHotdeskApduInf(k.card, "00A4040005A000000001", &answer), 0u);
  EXPECT_EQ(upper(answer ? answer : ""), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF9000");
  std::free(answer);
  EXPECT_NE(read_file(cardLog).find("00a4040005a000000001"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SwitchedOff,
                         ::testing::Values(Switched{false, true}, Switched{false, false}, Switched{true, true}),
                         [](const ::testing::TestParamInfo<Switched>& i) {
                           return std::string(i.param.smartcard ? "On" : "Off") +
                                  (i.param.disableCardReader ? "ReaderDisabled" : "ReaderEnabled");
                         });

}  // namespace
