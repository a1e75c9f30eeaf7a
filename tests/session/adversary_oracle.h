// The differential oracle of the render circuit's trust unit: a stream
// fixed in advance (adversary_stream.h) is played to the client's real
// circuit once alone and once with forged datagrams interleaved, and the
// two runs must agree on what matters: the commands the client took from
// the server (watched as the render thread hands them to the parser, in
// wire order) and what it sent the server upstream (watched in clear as
// kivNetWrite sends it, with what depends on timing left out: time stamps,
// status bodies, user input; loss reports compared by the command numbers
// they name). A refused datagram must change nothing; a flood may only
// delay, and the client must have caught up within a bound after it stops,
// counted in the server's datagrams at a known pace.
//
// Each run is also judged against the stream itself, which the harness
// knows whole: every command whose datagrams all reached the client is
// taken, in order, and nothing else; the loss reports name exactly what the
// design's loss tracking makes of the commands taken; a datagram of the
// server is refused only when the network duplicated it or a loss gap's
// catch-up walks beyond what one datagram may walk. After a loss gap the
// commands of the datagrams that came while the client caught up may be
// missing, if they are reported lost (the server repairs them).
//
// Upstream is read by the test server as well: each enciphered payload is
// deciphered under every master key of the session and matched with what
// the client meant to send, so that the key it was enciphered under is
// known; no (master key, key id, position) may be enciphered twice, on any
// port, across circuits, renewals and records (RangeLog).
#pragma once

#include <atomic>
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

#include "session/adversary_harness.h"
#include "session/adversary_stream.h"

namespace adv {

// How much slower than a plain optimised build on an idle machine this
// tree and machine walk the keystream (the work a loss gap's catch-up and
// forged seeks cost): the library's own generator timed once, over 16 Mi
// steps, against 3 ns a step; at least 1 (and the emulator's scale). The
// catch-up bound ("a second") and the harness's waits for the client are
// stretched by it, up to 8 times (bound_scale), so that they bound what the
// library does, not how fast the machine runs. Where the generator is
// slower still (ThreadSanitizer's is about 30 times slower), what forged
// seeks may cost within their budgets takes seconds to run, and the
// catch-up is only required to come before the stream ends.
int work_scale();
inline int bound_scale() { return work_scale() < 8 ? work_scale() : 8; }
inline bool catch_up_bounded() { return work_scale() <= 8; }

// What one run recorded.
struct Run {
  std::string name;
  int serverPort = 0, secondPort = 0;
  // Commands taken from the server's port (and the second sender's), in
  // order, in wire order.
  std::vector<Bytes> takes, secondTakes;
  // Commands taken from any other port.
  std::vector<std::pair<int, Bytes>> strangerTakes;
  // The number of takes from the server's port when each step began.
  std::vector<size_t> takesAtStep;
  // When each take from the server's port happened (steady clock, us), and
  // each loss report to it: the takes before it and when it went out.
  std::vector<int64_t> takeUs;
  struct Report {
    size_t takes;
    int64_t us;
  };
  std::vector<Report> lossReports;
  // Upstream payloads to the server's and the second sender's ports, in
  // clear.
  std::vector<Bytes> upstream, secondUpstream;
  // Anything written to another port.
  std::vector<std::pair<int, Bytes>> strangerUpstream;
  // Enciphered upstream datagrams the server's sockets read, and those
  // the second sender's read.
  uint64_t readUp = 0, readSecondUp = 0;
  uint32_t cipherDrops = 0;
  uint32_t socketDrops = 0;
  uint64_t seekSteps = 0;  // keystream steps the client walked to reach positions
  uint64_t ticks = 0;      // the run's length in the circuit's ticks
  // Datagrams held back behind others whose group took the harness so
  // long to send (over 50 ms; the client's reorder slots give up after
  // 90 ms) that their loss is the harness's doing.
  std::set<int> slowHeld;
  uint64_t forged = 0;
  // Forged datagrams came from the server's address and port (or may have:
  // a flood).
  bool serverForged = false;
  // A flood came from the server's address and port.
  bool serverFlood = false;
  double seconds = 0;
};

struct PlayOptions {
  // Forgers: the flooders send from FloodOn to FloodOff (Spray's thread),
  // the tricklers one to three datagrams after about one server datagram in
  // `tricklePermille` thousandths (on the player's thread), from the start.
  std::vector<Forger*> flooders;
  std::vector<Forger*> tricklers;
  int tricklePermille = 300;
  // Flood rate (0: as fast as the client takes them).
  int floodRate = 0;
  // The flooders send from the server's address and port.
  bool floodFromServerPort = false;
  // Forged datagrams before the server speaks (from the tricklers).
  int beforeServer = 0;
  // The Name steps act: a forger names a key id from another port.
  bool namer = false;
  // The user types (keys to the server, the input state to every trusted
  // record): upstream traffic whose timing is left out of the comparison;
  // until the first key renewal only, with typingStops.
  bool typing = false;
  bool typingStops = false;
};

// Plays a stream to a circuit and records what the client did. The
// circuit's fixture starts (start) and stops (stop) the client's threads.
class Player {
 public:
  Player(Circuit& c, Findings& f, RangeLog& r, const Stream& s);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  Knowledge know;
  Spray spray;
  // Ports of 127.0.0.1 for forgers of other ports (owned by the spray).
  std::vector<int> ports(int n) { return spray.ports(n); }
  Run play(const std::string& name, const PlayOptions& o, const std::function<void()>& start,
           const std::function<void()>& stop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Circuit& c_;
  Findings& findings_;
  RangeLog& ranges_;
  const Stream& s_;
};

// The checks of one run against the stream: commands taken, loss reports,
// refusals (without forgers), and the catch-up after gaps and floods.
void judge_run(const Stream& s, const Run& r, bool forged, Findings& f);
// Run b (with forgers) against run a (alone): the same commands (b may
// lack, in a gap's catch-up, what it reported lost) and the same upstream.
void compare_runs(const Stream& s, const Run& a, const Run& b, Findings& f);

// A forger that knows every clear field of the server's datagrams
// (Knowledge): twins of the server's next datagram and of its latest ones
// (same sequence number, position, key id, length and flags, other bytes),
// datagrams ahead (positions up to 16 MiB on), under the next ids, earlier
// ids and ids of its own, restarts (sequence number 1) and positions
// behind. fds: L's ports; empty: S on the server's socket.
class InformedForger : public Forger {
 public:
  InformedForger(uint64_t seed, Knowledge& k, std::vector<int> fds, int srvFd);
  bool next(Shot& shot) override;

 private:
  std::mt19937_64 rng_;
  Knowledge& know_;
  std::vector<int> fds_;
  int srv_;
  std::vector<uint32_t> own_;
};

// S on the server's socket: datagrams under the server's key id at
// positions ahead of its stream, each `ahead` bytes on (a function of the
// datagram's count), with sequence numbers that will be taken.
class AheadForger : public Forger {
 public:
  AheadForger(uint64_t seed, Knowledge& k, int srvFd, std::function<uint32_t(std::mt19937_64&, uint64_t)> ahead,
              uint64_t budget = UINT64_MAX);
  bool next(Shot& shot) override;

 private:
  std::mt19937_64 rng_;
  Knowledge& know_;
  int srv_;
  std::function<uint32_t(std::mt19937_64&, uint64_t)> ahead_;
  uint64_t budget_, sent_ = 0;
};

}  // namespace adv
