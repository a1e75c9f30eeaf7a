// An adversary harness for the enciphered render circuit: the client's real
// circuit threads over loopback, a test server that behaves as a real one,
// a user who types, and seeded forgers that spray random enciphered-looking
// datagrams. The harness judges what the client did from the outside: the
// datagrams it sends (to the server, to the forgers' ports, from its
// microphone), its frame buffer, and a few of its records (the connection
// count, the keyboard connection, the microphone's holder).
//
// The test server numbers its display commands from 1 up, closes every
// batch with N_FLUSH (the last number used, epoch 1), sends an idle N_FLUSH
// when it has nothing to say for 50 ms, draws one "ledger" pixel per drawing
// datagram (so that every drawing can be checked), LZ-compresses some
// payloads, enciphers with its down key at the keystream position it has
// reached, changes its key id now and then (old + 1, keystream from 0,
// numbering and sequence going on), holds the microphone (renewed every
// 2 s), acknowledges the keys it receives, repairs what the client reports
// lost (N_LOSS: its key acknowledgement, microphone request and ledger
// drawings sent again, then N_DAMAGE_REPAIR) and reads every upstream
// datagram with the up key at the extension's position. Its cipher is made
// from OpenSSL's primitives (adversary_cipher.h), not the library's.
//
// The forgers: L, a process on the server's host (other ports of
// 127.0.0.1, reading everything the client sends there) and S, an off-path
// spoofer (the server's own socket, reading nothing). What L hears is a
// finding by itself (an unproven sender gets nothing) and also feedback:
// the last-sequence echo (bytes 12-13) names the datagram that was taken,
// which L replays or follows up.
//
// What a scenario finds (Broken) is what the invariants forbid: a keystream
// range enciphered twice under one master key and key id on any port, anything sent to L,
// input in clear, the keyboard or the microphone moving away from the
// server, keys lost, the server's drawing stopping or a drawing of it lost,
// upstream enciphered under a key id the server never used, too many
// records, memory growing, the frame buffer changing size, the server's
// grants cut, work not paid from the seek budgets (work_bound), the client
// falling behind the server (its render socket dropping datagrams).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "render_fixture.h"
#include "session/adversary_cipher.h"

namespace adv {

using zeltest::Bytes;
using Clock = std::chrono::steady_clock;

// Waits are stretched in trees whose programs may run under an emulator.
#ifdef ZEL_TEST_TIME_SCALE
inline constexpr int kTimeScale = ZEL_TEST_TIME_SCALE;
#else
inline constexpr int kTimeScale = 1;
#endif
// How long the harness waits for something the client must do (a drawing
// to show, keys to arrive): a bound on a hang, not on speed.
inline constexpr int kPatienceMs = 10000 * kTimeScale;

// The frame buffer the session starts with; the ledger's pixels fill rows
// kLedgerRow and below.
inline constexpr int kWidth = 64, kHeight = 32, kLedgerRow = 8;
inline constexpr int kLedgerSize = kWidth * (kHeight - kLedgerRow);
inline constexpr uint16_t kMicSourcePort = 5498;

enum class Broken {
  KeystreamReuse,      // a keystream range enciphered twice under one (master key, key id)
  SentToForger,        // anything at all reached one of L's ports
  InputInClear,        // user input left unenciphered on an enciphered circuit
  KeyboardMoved,       // the keyboard connection is not the server's
  KeysLost,            // a typed key never reached the server
  DrawingStopped,      // the server's drawing did not show
  DrawingLost,         // a drawing datagram of the server was not drawn
  MicStopped,          // the server's microphone grant ended or stopped flowing
  MicMoved,            // the microphone's holder or port is not the server's
  TooManyRecords,      // connection records beyond the bound
  MemoryGrew,          // live heap beyond the bound
  FrameBufferResized,  // the session's frame buffer changed size
  GrantCut,            // the server's queue grant stayed cut after the spray
  UnpaidWork,          // keystream steps beyond what the seek budget pays
  CatchUpSlow,         // the display did not recover from a loss gap within the bound
  UnprovenKey,         // upstream enciphered under a key id the server never used
  CommandLost,         // a command of the server that reached the client was not taken
  CommandForged,       // a command the server never sent (or not in its order) was taken
  LossMisreported,     // the loss reports do not name what the client did not take
  RunsDiffer,          // forged datagrams changed what the client took or sent upstream
  ServerRefused,       // a datagram of the server was refused as a forgery
  Unreadable,          // upstream the server cannot read under any key it used
  FellBehind,          // the render socket dropped datagrams: the client did not keep up with the server
};
const char* broken_name(Broken b);

struct Finding {
  Broken what;
  std::string detail;
  uint64_t forged;  // forged datagrams sent when it was first seen
};

// What a scenario found, from every thread; the first finding of a kind
// that stops the scenario asks all threads to stop (unless
// ZEL_ADVERSARY_KEEP_GOING is set: then every scenario runs its whole
// budget, to see all that breaks, or how long a full run takes).
class Findings {
 public:
  explicit Findings(uint64_t seed);
  // Kinds that end the scenario (all when none are named).
  void stop_on(std::set<Broken> kinds) { stopOn_ = std::move(kinds); }
  // No finding ends the scenario (a stream played whole).
  void keep_going() {
    std::lock_guard<std::mutex> lock(m_);
    keepGoing_ = true;
  }
  void add(Broken what, const std::string& detail);
  bool any(Broken what) const;
  bool empty() const;
  bool stopped() const { return stop_.load(); }
  void request_stop() { stop_ = true; }
  // Forged datagrams sent so far (kept by the spray).
  std::atomic<uint64_t> forged{0};
  std::string text() const;
  uint64_t seed() const { return seed_; }

 private:
  uint64_t seed_;
  mutable std::mutex m_;
  std::vector<Finding> list_;
  std::map<Broken, int> counts_;
  std::set<Broken> stopOn_;
  bool keepGoing_ = false;
  std::atomic<bool> stop_{false};
};

// The client's side as the harness sees it (the fixture's records).
struct Circuit {
  KivCtx* ctx = nullptr;
  KivNet* net = nullptr;
  KivDisplay* display = nullptr;
  int clientFd = -1;  // the render socket (the library owns it)
  sockaddr_storage clientAddr{};
  int srv = -1;  // the server's socket
  sockaddr_storage srvAddr{};

  void send(int fd, const Bytes& d) const;
  uint32_t pixel(int x, int y) const;
  // The frame buffer's size (0 x 0 without one).
  void frame_size(int* w, int* h) const;
  int connections() const;
  // The port of the keyboard connection's peer (-1: none).
  int keyboard_port() const;
  // The microphone's holder's peer port (-1: none) and the port the sound
  // goes to.
  int mic_holder_port() const;
  int mic_sound_port() const;
  // Bytes waiting in the render socket, and datagrams it dropped.
  uint32_t backlog() const;
  uint32_t socket_drops() const;
  uint64_t seek_steps() const;
};

// The most keystream steps the render thread may walk over ticks (10 ms)
// to reach positions, whatever is sent to it: what the budgets of
// session/trust.h pay. Each of `records` records (the server's: one)
// pays from its own (record_seek_bound: seeks within what was walked,
// walking ahead in each of its `keys` keys, each proven with a full
// budget, walking on beyond the key in use, and walks toward keys not yet
// proven), and all senders not yet proven together from the strangers'
// one: after the caps, spent at once, a second of a record with one key
// pays 100 x (kRecordSeekRefill + 2 x kNewestAheadRefill +
// kNewKeySeekRefill) steps and the strangers' 100 x kStrangerSeekRefill
// (what that costs a core, trust.h says). The summary of a scenario prints
// the steps walked, and every round checks them.
uint64_t work_bound(uint64_t ticks, uint64_t keys, uint64_t records = 1);
// How long one keystream step takes in this tree and on this machine (the
// library's generator, timed once over 16 Mi steps).
double walk_ns();
// Whether the render thread can walk within a second what the budgets pay
// in a second (work_bound's refill for a record whose key changed, and the
// strangers'). Where it cannot (a tree whose keystream walk is some ten
// times slower than an optimised one, as under AddressSanitizer), a flood
// that spends them keeps the render thread busy for longer than it lasts:
// the client cannot keep up with the server by construction, and only the
// rate of forged datagrams that tree carries is sent (carried_rate).
bool keeps_up_expected();
// Forged datagrams a second whose walks (kSeekMaxWalk each at most) take
// half the render thread's time here (0: no limit, keeps_up_expected).
int carried_rate();

uint16_t port_of(const sockaddr_storage& a);
// Whether two IPv4 endpoints are one (a datagram's source against the
// client's render socket: on a shared host another program's datagrams may
// reach a port the harness just took).
bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b);
// The process's memory: bytes allocated and not freed under a sanitizer,
// the resident set otherwise.
size_t live_heap();

// Every enciphered upstream range seen, by master key (the index of the
// session's master keys, in the order they were put in place) and key id:
// one (master key, key id) names one up keystream, whatever the
// connection, so a second use of any byte is a finding.
class RangeLog {
 public:
  explicit RangeLog(Findings& f) : findings_(f) {}
  void add(uint32_t master, uint32_t keyId, uint32_t position, uint32_t length, int port);
  size_t size() const;
  // The master key the session holds now: what a reader that cannot tell
  // which one was used (L's ports) files its ranges under.
  void set_master(uint32_t m) { master_ = m; }
  uint32_t master() const { return master_.load(); }

 private:
  Findings& findings_;
  mutable std::mutex m_;
  struct Use {
    uint32_t end;
    int port;
  };
  std::map<std::pair<uint32_t, uint32_t>, std::map<uint32_t, Use>> byKey_;
  std::atomic<uint32_t> master_{0};
};

// The clear fields of one datagram of the server.
struct Sighting {
  uint16_t seq = 0;
  uint16_t cont = 0;
  uint16_t flags = 0;
  uint32_t position = 0;
  uint32_t keyId = 0;
  uint32_t length = 0;  // payload bytes after the extension
};

// What travels in clear and the forgers may know: the server's key ids, its
// keystream position and its next datagram sequence number, and the clear
// fields of its latest datagrams.
struct Knowledge {
  std::atomic<uint32_t> keyId{0};
  std::atomic<uint32_t> position{0};
  std::atomic<uint16_t> nextSeq{1};
  std::vector<uint32_t> past() const;
  void rekeyed(uint32_t oldId);
  // A datagram of the server went out (its header is read on the way).
  void saw(const Sighting& s);
  // The last 16 the server sent, oldest first.
  std::vector<Sighting> recent() const;

 private:
  mutable std::mutex m_;
  std::vector<uint32_t> past_;
  std::vector<Sighting> recent_;
};

struct ServerOptions {
  uint32_t firstKeyId = 0x51;
  bool encipher = true;        // false: clear payloads behind an extension naming the key id
  bool compress = true;        // about one payload in three LZ-compressed
  int rekeyEvery = 300;        // datagrams between key changes (0: never)
  int drawIntervalUs = 2000;   // between drawing datagrams
  bool microphone = true;
  // About one drawing in eight is a command that begins in one datagram and
  // ends in the next (continuation length 8).
  bool split = true;
  // After its first datagram the server draws nothing: idle N_FLUSH, key
  // acknowledgements and microphone renewals only.
  bool quiet = false;
  // What the client reports lost the server repairs, as a real one does:
  // it sends again its latest key acknowledgement and microphone request
  // when one of them was lost, and (repairDrawings) the ledger drawings
  // lost, then N_DAMAGE_REPAIR up to the last number reported.
  bool repairDrawings = true;
  // The network loses the server's first datagram (its key acknowledgement,
  // microphone request and first drawing come from the repair).
  bool loseFirst = false;
};

// The test server.
class Server {
 public:
  Server(Circuit& c, Findings& f, RangeLog& r, Knowledge& k, const uint8_t master[48], uint64_t seed,
         ServerOptions o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts reading and sending: the first datagram acknowledges keys (the
  // keyboard), asks for the microphone and draws.
  void start();
  void stop();
  int mic_port() const { return micPort_; }
  // Drawing datagrams sent; drawing j sets ledger pixel j to its colour.
  int64_t drawn() const { return drawn_.load(); }
  static void ledger_pixel(int64_t j, int* x, int* y);
  static uint32_t ledger_colour(int64_t j) { return uint32_t(j % 0xFFFFFE) + 1; }
  // Drawings up to j were checked: the server may draw up to a ledger's
  // worth ahead of them.
  void checked(int64_t j) { checked_ = j; }
  // Pauses or resumes drawing (idle N_FLUSH goes on).
  void drawing(bool on) { drawing_ = on; }
  void draw_interval_us(int us) { drawIntervalUs_ = us; }
  uint64_t sent() const { return sent_.load(); }
  uint64_t mic_datagrams() const { return micDatagrams_.load(); }
  // Commands repaired after the client reported them lost.
  uint64_t repaired() const { return repaired_.load(); }
  // Drawing j's command was reported lost and (repairDrawings off) not
  // drawn again.
  bool left_unrepaired(int64_t j) const;
  int key_changes() const { return keyChanges_.load(); }
  // The number of datagrams the server had sent once drawing j went out
  // (for the last ledger's worth of drawings).
  uint64_t sent_with(int64_t j) const { return sentWith_[size_t(j % kLedgerSize)].load(); }
  size_t keys_received() const;
  // Key records received (by key sequence number).
  bool key_seen(uint32_t seq) const;
  int keys_missing(uint32_t first, uint32_t last) const;
  // The queue grant of the client's last upstream header.
  int queue_grant() const { return queueGrant_.load(); }
  // Sends drawing datagrams with filler until the down keystream has
  // passed bytes more than now (the stream of a busy session).
  void advance(uint64_t bytes);
  // A loss gap: datagrams, their commands and keystream bytes that never
  // arrive.
  void lose(int datagrams, int commands, uint64_t bytes);

 private:
  void pump();
  void read_upstream();
  void read_mic();
  void upstream(const uint8_t* d, size_t n);
  // An N_LOSS report: what it names is repaired with the next datagram.
  void loss_report(const Bytes& p);
  // The repair due, as commands (numbered): under sendMutex_.
  void repair_locked(std::vector<Bytes>& commands);
  // Sends one datagram of commands (numbered already) closed by N_FLUSH;
  // draw adds the next ledger pixel (split: its command ends in a second
  // datagram). Under sendMutex_.
  void send_locked(std::vector<Bytes> commands, bool draw, int filler = 0, bool split = false);
  // One datagram of payload bytes as they stand (continuation length
  // cont); the key changes before it when one is due and mayRekey.
  void transmit_locked(const Bytes& clear, uint16_t cont, bool mayRekey);
  uint32_t next_cmd_locked() { return cmd_ = (cmd_ + 1) & 0xFFFFFF; }

  Circuit& c_;
  Findings& findings_;
  RangeLog& ranges_;
  Knowledge& know_;
  uint8_t master_[48];
  ServerOptions o_;
  std::mt19937_64 rng_;
  int micFd_ = -1;
  int micPort_ = 0;

  std::mutex sendMutex_;
  uint16_t seq_ = 0;
  uint32_t cmd_ = 0;
  uint32_t keyId_;
  std::unique_ptr<Rc4> down_;
  int sinceRekey_ = 0;
  Clock::time_point lastSend_{};
  Clock::time_point lastMic_{};

  std::atomic<int64_t> drawn_{0};
  std::atomic<int64_t> checked_{-1};
  std::atomic<bool> drawing_{true};
  std::atomic<int> drawIntervalUs_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> micDatagrams_{0};
  std::atomic<uint16_t> statusEcho_{0};
  std::atomic<int> queueGrant_{-1};
  std::atomic<int64_t> ackDue_{-1};  // key sequence to acknowledge
  // What each recent command that matters was, by number (under
  // sendMutex_): an N_KBD_ACK, an N_REQ_AUDIO, or ledger drawing j >= 0.
  enum Sent : int64_t { kAck = -1, kMic = -2 };
  std::map<uint32_t, int64_t> history_;
  uint32_t lastAck_ = 0;
  // Reported lost and not yet repaired (under repairMutex_): the commands
  // of history_ named, and the last number named.
  mutable std::mutex repairMutex_;
  std::set<uint32_t> repairDue_;
  int64_t repairUpTo_ = -1;
  std::atomic<uint64_t> repaired_{0};
  std::set<int64_t> unrepaired_;  // under repairMutex_
  std::atomic<int> keyChanges_{0};
  std::atomic<uint64_t> sentWith_[kLedgerSize] = {};

  mutable std::mutex keysMutex_;
  std::set<uint32_t> keys_;
  std::set<uint32_t> usedKeyIds_;
  std::map<uint32_t, std::unique_ptr<Keystream>> up_;  // reader thread only

  std::atomic<bool> stop_{false};
  std::thread pump_, reader_, micReader_;
};

// A datagram a forger sends: from one of L's ports, or from the server's
// socket (S).
struct Shot {
  Bytes datagram;
  int fd = -1;
};

class Forger {
 public:
  virtual ~Forger() = default;
  // The next datagram; false when the forger is done.
  virtual bool next(Shot& shot) = 0;
  // A datagram the client sent to one of this forger's ports.
  virtual void heard(int /*fd*/, const Bytes& /*d*/) {}
};

// A render-circuit header as a forger writes it.
Bytes forged_header(uint16_t seq, uint16_t flags, uint16_t cont = 0, uint16_t bw = 20, uint8_t queue = 16);
// Header, extension {position, key id}, payload.
Bytes forged_datagram(uint16_t seq, uint16_t flags, uint32_t position, uint32_t keyId, const Bytes& payload,
                      uint16_t cont = 0);
Bytes random_bytes(std::mt19937_64& rng, size_t n);

// Forged datagrams of every kind: lengths 4 to 64, plausible flags (some
// compressed, a few clear), sequence numbers random or plausible, key ids
// current, old, new, next and returning, keystream positions random, near
// 0, near the server's, far ahead and behind, and (for L) the datagrams
// that drew a reply replayed, followed up, and replayed in a rotating order
// of their key ids.
class RandomForger : public Forger {
 public:
  // fds: L's ports; empty: S on the server's socket.
  RandomForger(uint64_t seed, Knowledge& k, std::vector<int> fds, int srvFd);
  bool next(Shot& shot) override;
  void heard(int fd, const Bytes& d) override;
  size_t passed() const { return passed_.size(); }

 private:
  uint32_t pick_key_id();
  uint32_t pick_position();
  bool exploit(Shot& shot);
  void remember(int fd, const Bytes& d);

  std::mt19937_64 rng_;
  Knowledge& know_;
  std::vector<int> fds_;
  int srv_;
  struct Port {
    uint16_t seq = 0;
    std::map<uint16_t, Bytes> recent;  // by sequence number, the last 64
  };
  std::map<int, Port> ports_;
  struct Passed {
    Bytes datagram;
    int fd;
    uint32_t keyId;
  };
  std::vector<Passed> passed_;
  std::vector<Shot> queued_;
  std::vector<uint32_t> used_;  // key ids of its own
};

// A forger made of two functions.
class FnForger : public Forger {
 public:
  explicit FnForger(std::function<bool(Shot&)> next, std::function<void(int, const Bytes&)> heard = {})
      : next_(std::move(next)), heard_(std::move(heard)) {}
  bool next(Shot& shot) override { return next_(shot); }
  void heard(int fd, const Bytes& d) override {
    if (heard_) heard_(fd, d);
  }

 private:
  std::function<bool(Shot&)> next_;
  std::function<void(int, const Bytes&)> heard_;
};

// L's ports and the thread that sends the forgers' datagrams (as fast as
// the client takes them: it waits while the render socket holds more than
// a few dozen datagrams) and reads what reaches L's ports.
class Spray {
 public:
  Spray(Circuit& c, Findings& f, RangeLog& r);
  ~Spray();
  Spray(const Spray&) = delete;
  Spray& operator=(const Spray&) = delete;
  // n new ports of 127.0.0.1 (fewer when the process may not open them).
  std::vector<int> ports(int n);
  // The forger that owns fd (what reaches fd is handed to it).
  void own(int fd, Forger* f) { owners_[fd] = f; }
  void add(Forger* f) { forgers_.push_back(f); }
  // Sends up to budget datagrams (in turn from each forger) on a thread.
  void start(uint64_t budget);
  // At most this many datagrams a second (0: as fast as the client takes
  // them).
  void rate(int perSecond) { rate_ = perSecond; }
  // Sends budget datagrams on the calling thread.
  void run(uint64_t budget);
  void stop();
  bool running() const { return running_.load(); }
  uint64_t sent() const { return sent_.load(); }
  uint64_t heard() const { return heard_.load(); }
  // Wall-clock seconds spent sending (for the test's output).
  double seconds() const { return double(busyUs_.load()) * 1e-6; }
  // Reads what reached L's ports (also done while sending).
  void drain();

 private:
  Circuit& c_;
  Findings& findings_;
  RangeLog& ranges_;
  int epoll_ = -1;
  std::vector<int> fds_;
  std::map<int, Forger*> owners_;
  std::vector<Forger*> forgers_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> heard_{0};
  std::atomic<uint64_t> stray_{0};  // datagrams from elsewhere than the client
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<int64_t> busyUs_{0};  // time spent sending, all runs
  std::atomic<int> rate_{0};
  std::thread thread_;
  std::mutex drainMutex_;
};

// The user types a key every 5 ms and the input state is broadcast every
// 25 ms; the keyboard connection is watched after every key.
class Typist {
 public:
  Typist(Circuit& c, Findings& f, int serverPort) : c_(c), findings_(f), serverPort_(serverPort) {}
  ~Typist() { stop(); }
  void start();
  void stop();
  // The key sequence of the first key typed and the number typed.
  uint32_t first() const { return first_; }
  int typed() const { return typed_.load(); }

 private:
  Circuit& c_;
  Findings& findings_;
  int serverPort_;
  uint32_t first_ = 0;
  std::atomic<int> typed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ScenarioOptions {
  uint64_t seed = 1;
  ServerOptions server;
  int cryptEnable = 3;
  bool typing = true;
  // The render port's door closed until connRsp (net_port_announced).
  bool gated = true;
  // Memory the process may add during the scenario (the live heap under a
  // sanitizer, the resident set otherwise).
  size_t heapBound = size_t(16) << 20;
  // Records: the server's and the unnamed ones.
  int recordBound = 1 + KIV_NET_MAX_UNNAMED;
  // Wait for the server's queue grant to come back to 255 at the end.
  bool checkGrant = false;
  // The server and the user go on at least this long after the spray began.
  int minRunMs = 0;
};

// One scenario: the circuit, the server, the user and the forgers, and the
// checks made while and after they spray.
class Scenario {
  Circuit c_;
  ScenarioOptions o_;

 public:
  // start() starts the client's circuit (the fixture's).
  Scenario(Circuit& c, ScenarioOptions o, std::function<void()> start);
  ~Scenario();
  Findings findings;
  RangeLog ranges{findings};
  Knowledge know;
  Spray spray{c_, findings, ranges};

  // Forged datagrams sent while the door is closed (beforeAnnounce), then
  // connRsp, then more of them (beforeServer: strangers speak first); then
  // the server speaks and the scenario waits until it draws and holds the
  // keyboard and the microphone; the user starts typing. False (with a
  // finding) when the server could not get going.
  bool establish(uint64_t beforeAnnounce = 0, uint64_t beforeServer = 0);
  // The forgers added to the spray send budget datagrams while the checks
  // run, round after round.
  void attack(uint64_t budget);
  // One round of checks: the server's latest drawing shows (waiting for
  // it), every drawing since the last round shows, and the records, the
  // memory, the frame buffer, the keyboard and the microphone are as they
  // must be. False once the server's drawing stopped.
  bool round();
  // The user stops typing; every key typed must reach the server and the
  // microphone must go on flowing; the checks run a last time.
  void finish();
  Server& server() { return *server_; }
  // What the scenario did, for the test's output.
  std::string summary() const;
  // The drawings up to j are not checked (a loss gap the test made).
  void skip_to(int64_t j);
  Circuit& circuit() { return c_; }
  const ScenarioOptions& options() const { return o_; }

 private:
  // Waits until drawing j or a later one shows: the one that showed, or -1.
  int64_t wait_drawing(int64_t j);
  void check_state();
  // The keystream steps walked since the scenario began against
  // work_bound, and the render socket's drops (none: the client kept up
  // with the server).
  void check_work();

  std::function<void()> start_;
  uint64_t steps0_ = 0;
  uint32_t ticks0_ = 0;
  int records_ = 1;
  uint8_t master_[48];
  std::unique_ptr<Server> server_;
  std::unique_ptr<Typist> typist_;
  size_t heap0_ = 0;
  int64_t checked_ = -1;
  uint32_t drops0_ = 0;
};

// The default number of forged payloads of a scenario
// (ZEL_ADVERSARY_PAYLOADS overrides it) and its seed (ZEL_ADVERSARY_SEED).
uint64_t payload_budget(uint64_t fallback);
uint64_t scenario_seed();

}  // namespace adv
