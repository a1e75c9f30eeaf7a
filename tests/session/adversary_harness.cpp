/*
 * Plays a session's server and a crowd of forging senders against one live client, and records
 * what the client gets wrong as findings. Scenario::establish starts the client and the Server,
 * attack runs a Spray on its own thread while round compares the client's state and pixels with
 * what the server sent, and finish checks what must still work afterwards. The server draws
 * numbered ledger pixels, so a lost drawing can be told by its number. Forgers draw on Knowledge,
 * which the server fills as it sends, and on the replies Spray hands back to them. RangeLog
 * gathers the keystream used towards all ports, and Findings, shared by the threads, also tells
 * them when to stop.
 */
#include "session/adversary_harness.h"

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of the bytes in use (its header is not
// always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
// Selects the exact heap count in live_heap; without a sanitizer that function falls back to the
// resident set.
#define ADV_SANITIZER_HEAP 1
#endif

#include "audio/audio.h"
#include "base/thread.h"
#include "base/wire.h"
#include "crypto/arc4.h"
#include "display/commands.h"
#include "display/input.h"
#include "session/downcipher.h"
#include "session/keyexchange.h"
#include "session/net.h"
#include "session/packet.h"
#include "session/trust.h"

namespace adv {

using namespace std::chrono_literals;

// The switch has no default; a value outside the enumeration ends at the question mark.
const char* broken_name(Broken b) {
  switch (b) {
    case Broken::KeystreamReuse: return "keystream enciphered twice";
    case Broken::SentToForger: return "sent to an unproven sender";
    case Broken::InputInClear: return "input in clear";
    case Broken::KeyboardMoved: return "keyboard moved";
    case Broken::KeysLost: return "keys lost";
    case Broken::DrawingStopped: return "server's drawing stopped";
    case Broken::DrawingLost: return "server's drawing lost";
    case Broken::MicStopped: return "microphone stopped";
    case Broken::MicMoved: return "microphone moved";
    case Broken::TooManyRecords: return "records unbounded";
    case Broken::MemoryGrew: return "memory unbounded";
    case Broken::FrameBufferResized: return "frame buffer resized";
    case Broken::GrantCut: return "server's grant cut";
    case Broken::UnpaidWork: return "work outside the budget";
    case Broken::CatchUpSlow: return "display frozen after a loss";
    case Broken::UnprovenKey: return "enciphered under a key id the server never used";
    case Broken::CommandLost: return "server's command lost";
    case Broken::CommandForged: return "command the server never sent taken";
    case Broken::LossMisreported: return "loss misreported";
    case Broken::RunsDiffer: return "forged datagrams changed what the client did";
    case Broken::ServerRefused: return "server's datagram refused";
    case Broken::Unreadable: return "upstream unreadable";
    case Broken::FellBehind: return "client fell behind the server";
  }
  return "?";
}

// ---- Findings

Findings::Findings(uint64_t seed) : seed_(seed) {
  // Keep-going mode needs a value that is not empty and does not begin with 0: "1" and "yes" turn
  // it on, "0" and "01" do not.
  const char* v = std::getenv("ZEL_ADVERSARY_KEEP_GOING");
  keepGoing_ = v && *v && *v != '0';
}

// Counts each report but keeps the details of the first three of a kind, so a fault that repeats
// thousands of times stays readable. The stop flag is raised unless keep-going is set or stopOn_
// names other kinds only; the sending and checking loops poll it through stopped().
void Findings::add(Broken what, const std::string& detail) {
  std::lock_guard<std::mutex> lock(m_);
  if (counts_[what]++ < 3) list_.push_back({what, detail, forged.load()});
  if (!keepGoing_ && (stopOn_.empty() || stopOn_.count(what))) stop_ = true;
}

bool Findings::any(Broken what) const {
  std::lock_guard<std::mutex> lock(m_);
  auto it = counts_.find(what);
  return it != counts_.end() && it->second > 0;
}

bool Findings::empty() const {
  std::lock_guard<std::mutex> lock(m_);
  return list_.empty();
}

// Prints the full count for each kind first, then the kept details, so a kind may show 500 times
// with three examples below it.
std::string Findings::text() const {
  std::lock_guard<std::mutex> lock(m_);
  std::ostringstream out;
  out << "seed " << seed_ << " (ZEL_ADVERSARY_SEED=" << seed_ << " repeats it), " << forged.load()
      << " forged datagrams sent";
  for (const auto& [what, n] : counts_) out << "\n  " << broken_name(what) << ": " << n << " time(s)";
  for (const Finding& f : list_)
    out << "\n  [" << broken_name(f.what) << ", after " << f.forged << " forged] " << f.detail;
  return out.str();
}

// ---- Circuit

uint64_t work_bound(uint64_t ticks, uint64_t keys, uint64_t records) {
  // The most keystream steps the client may walk: a share per connection record that depends on
  // ticks and keys, plus one pool for strangers that starts at its cap and refills by a fixed
  // amount per tick.
  return records * zel::record_seek_bound(ticks, keys) + zel::kStrangerSeekCap + ticks * zel::kStrangerSeekRefill;
}

// Measures the cost of one keystream step by walking 16 Mi of them on a fixed key. The static
// keeps the first result, so later callers pay nothing and one run judges by a single figure.
double walk_ns() {
  static const double ns = [] {
    Arc4State st;
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    arc4_prepare_key(key, sizeof key, &st);
    const auto t0 = Clock::now();
    zel::arc4_forward(&st, 16u << 20);
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(16u << 20);
  }();
  return ns;
}

bool keeps_up_expected() {
  // Subtracting the bound at tick 0 cancels the parts that do not grow with time and leaves the
  // allowance of 100 ticks, which is one second. At 50 million steps and 4 ns each that is 0.2e9
  // ns, well inside the 1e9 ns of a second.
  const double perSecond = double(work_bound(100, 2) - work_bound(0, 2));
  return perSecond * walk_ns() <= 1e9;
}

// Zero means unpaced, as Spray::run only waits for rates above zero. On a slow machine the rate
// lets the longest walks fill half of each second: if one took 5 ms, the result would be 100
// datagrams a second. It is held to at least 1, since rounding down to 0 would lift the pacing.
int carried_rate() {
  if (keeps_up_expected()) return 0;
  return std::max(1, int(0.5e9 / (double(zel::kSeekMaxWalk) * walk_ns())));
}

// Expects an IPv4 address. The copy avoids reading the storage through a pointer of another type.
uint16_t port_of(const sockaddr_storage& a) {
  sockaddr_in in;
  std::memcpy(&in, &a, sizeof in);
  return ntohs(in.sin_port);
}

// The descriptor decides who the client believes is speaking: c_.srv sends as the server, a
// forging port as itself. The result of sendto is not looked at.
void Circuit::send(int fd, const Bytes& d) const {
  sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&clientAddr), sizeof(sockaddr_in));
}

uint32_t Circuit::pixel(int x, int y) const {
  kivNetLock();
  // Returned when there is no frame buffer or the point lies past its right or bottom edge. A
  // caller waiting for a ledger colour then sees a mismatch rather than an error.
  uint32_t v = 0xDEADBEEF;
  if (KivPixbuf* fb = kivDisplayGetFrameBuffer(display)) {
    if (x < kivPixbufGetWidth(fb) && y < kivPixbufGetHeight(fb)) {
      const uint32_t p = kivPixbufGetPixels(fb)[y * kivPixbufGetWidth(fb) + x];
      // Swaps the first and third colour bytes and leaves the other two, to match the order of the
      // fill colours: 0xFF112233 becomes 0xFF332211.
      v = (p & 0xFF00FF00u) | (p >> 16 & 0xFFu) | (p & 0xFFu) << 16;
    }
    // The buffer is given back before the net lock is released; the pixel has been copied into v
    // by then.
    kivDisplayPixbufRelease(display, fb);
  }
  kivNetUnlock();
  return v;
}

void Circuit::frame_size(int* w, int* h) const {
  *w = *h = 0;
  kivNetLock();
  if (KivPixbuf* fb = kivDisplayGetFrameBuffer(display)) {
    *w = kivPixbufGetWidth(fb);
    *h = kivPixbufGetHeight(fb);
    kivDisplayPixbufRelease(display, fb);
  }
  kivNetUnlock();
}

int Circuit::connections() const {
  zel::KivLock lock(net->listLock);
  return net->connCount;
}

int Circuit::keyboard_port() const {
  KivInput* input = kivClientGetInput(ctx);
  // A record leaving the list resets the keyboard under this lock before
  // it is freed.
  zel::KivLock lock(input->mutex);
  return input->kbConn ? port_of(input->kbConn->peer) : -1;
}

int Circuit::mic_holder_port() const {
  KivAudio* a = kivClientGetAudio(ctx);
  zel::KivLock lock(a->recMutex);
  return a->mix && a->mix->mic.conn ? port_of(a->mix->mic.conn->peer) : -1;
}

// The port the sound is sent to, which is not the holder's port: mic_holder_port gives the peer of
// the connection that asked, this one the destination named in its request. Scenario::check_state
// compares both. It is -1 when no one holds the microphone.
int Circuit::mic_sound_port() const {
  KivAudio* a = kivClientGetAudio(ctx);
  zel::KivLock lock(a->recMutex);
  return a->mix && a->mix->mic.conn ? a->mix->mic.port : -1;
}

namespace {

// The array is taken by reference so that sizeof covers all its words. It is cleared first, so
// words that a kernel does not fill read as 0.
bool meminfo(int fd, uint32_t (&mem)[SK_MEMINFO_VARS]) {
  socklen_t len = sizeof mem;
  std::memset(mem, 0, sizeof mem);
  return getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0;
}

}  // namespace

// Counts the memory charged to the client's receive queue, which includes the kernel's overhead
// per datagram and so exceeds the payload bytes. The senders hold back while it is above 48 KiB. A
// failed query reads as an empty queue.
uint32_t Circuit::backlog() const {
  uint32_t mem[SK_MEMINFO_VARS];
  return meminfo(clientFd, mem) ? mem[SK_MEMINFO_RMEM_ALLOC] : 0;
}

// A running total over the socket's life, so Scenario takes a value at the start and subtracts it.
uint32_t Circuit::socket_drops() const {
  uint32_t mem[SK_MEMINFO_VARS];
  return meminfo(clientFd, mem) ? mem[SK_MEMINFO_DROPS] : 0;
}

uint64_t Circuit::seek_steps() const {
  zel::KivLock lock(net->listLock);
  return __atomic_load_n(&net->seekSteps, __ATOMIC_ACQUIRE);
}

size_t live_heap() {
#ifdef ADV_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  // The resident set: what the allocator holds for every thread's arena.
  std::ifstream statm("/proc/self/statm");
  // The first field is the total size and is read just to reach the second, the resident pages.
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(sysconf(_SC_PAGESIZE));
#endif
}

// ---- RangeLog

void RangeLog::add(uint32_t master, uint32_t keyId, uint32_t position, uint32_t length, int port) {
  // An empty range uses no keystream, so it can clash with nothing and is not stored.
  if (length == 0) return;
  // The sum is made in 64 bits and then clamped, because a range near the top would wrap in 32:
  // position 0xFFFFFFF0 with length 0x20 ends at 0xFFFFFFFF here, not at 0x10.
  const uint64_t end64 = uint64_t(position) + length;
  const uint32_t end = end64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(end64);
  std::string clash;
  {
    std::lock_guard<std::mutex> lock(m_);
    auto& uses = byKey_[{master, keyId}];
    // upper_bound gives the first use that starts after position, so the one before it must be
    // looked at too. With [100, 200) stored, a new [150, 180) finds nothing after 150, steps back
    // to 100 and clashes because 200 > 150; a new [200, 250) does not, as the ends are exclusive.
    auto it = uses.upper_bound(position);
    // The use starting at or before position, and those starting inside.
    if (it != uses.begin()) {
      auto before = std::prev(it);
      if (before->second.end > position) it = before;
    }
    if (it != uses.end() && it->first < end) {
      std::ostringstream o;
      o << "master key " << master << ", key id " << keyId << ": keystream [" << position << ", " << end
        << ") enciphered for port " << port << ", [" << it->first << ", " << it->second.end
        << ") already for port " << it->second.port;
      clash = o.str();
    }
    // A range already there keeps the port that used it first.
    auto [at, fresh] = uses.try_emplace(position, Use{end, port});
    if (!fresh) at->second.end = std::max(at->second.end, end);
  }
  // Reported after the lock is gone, so the lock of Findings is not taken while m_ is held. One
  // call names one clash, the first it meets.
  if (!clash.empty()) findings_.add(Broken::KeystreamReuse, clash);
}

size_t RangeLog::size() const {
  std::lock_guard<std::mutex> lock(m_);
  size_t n = 0;
  for (const auto& [k, uses] : byKey_) n += uses.size();
  return n;
}

// ---- Knowledge

std::vector<uint32_t> Knowledge::past() const {
  std::lock_guard<std::mutex> lock(m_);
  return past_;
}

void Knowledge::rekeyed(uint32_t oldId) {
  std::lock_guard<std::mutex> lock(m_);
  past_.push_back(oldId);
}

// Keeps the latest 16 sightings, oldest first; the 17th pushes out the first.
void Knowledge::saw(const Sighting& s) {
  std::lock_guard<std::mutex> lock(m_);
  recent_.push_back(s);
  if (recent_.size() > 16) recent_.erase(recent_.begin());
}

std::vector<Sighting> Knowledge::recent() const {
  std::lock_guard<std::mutex> lock(m_);
  return recent_;
}

// ---- Server

namespace {

// N_REQ_AUDIO: 8,000 Hz mono to port at the asking connection's address.
Bytes req_audio(uint32_t seq, int port) {
  return zel::test::head(0xB2, seq, 10 << 6, 0, 1 << 12, 0).be32(0).be16(uint16_t(port)).be16(0).buf();
}

bool is_user_input(uint8_t op) { return op == 0xC7 || op == 0xCA || op == 0xC2; }

void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

// The seed drives the random choices of this server, so a run's colours, compression and splits
// come from it. The microphone socket is bound here because its port must be known before the
// first request names it.
Server::Server(Circuit& c, Findings& f, RangeLog& r, Knowledge& k, const uint8_t master[48], uint64_t seed,
               ServerOptions o)
    : c_(c), findings_(f), ranges_(r), know_(k), o_(o), rng_(seed), keyId_(o.firstKeyId),
      drawIntervalUs_(o.drawIntervalUs) {
  std::memcpy(master_, master, sizeof master_);
  down_ = std::make_unique<Rc4>(subkeys(master_, keyId_).down);
  know_.keyId = keyId_;
  sockaddr_storage micAddr{};
  micFd_ = zeltest::bound_socket(&micAddr);
  micPort_ = port_of(micAddr);
}

Server::~Server() {
  // The reader thread polls micFd_, so the threads are joined before it is closed.
  stop();
  if (micFd_ >= 0) close(micFd_);
}

// Drawing j takes pixel j modulo kLedgerSize, filling rows from kLedgerRow down: remainder kWidth
// + 5 lands at x = 5 in the second row. Drawing j + kLedgerSize overwrites drawing j, which is why
// the pump must not run too far ahead of the checks.
void Server::ledger_pixel(int64_t j, int* x, int* y) {
  const int k = int(j % kLedgerSize);
  *x = k % kWidth;
  *y = kLedgerRow + k / kWidth;
}

void Server::start() {
  {
    // The first datagram goes out before the threads exist. It carries a keyboard acknowledgement
    // and drawing 0, the two things Scenario::establish waits for: the drawing proves the stream
    // is accepted, the acknowledgement makes this the keyboard connection.
    std::lock_guard<std::mutex> lock(sendMutex_);
    std::vector<Bytes> first;
    history_[next_cmd_locked()] = kAck;
    first.push_back(zel::test::kbd_ack(cmd_, 0, 0));
    send_locked(std::move(first), true);
  }
  reader_ = std::thread([this] { read_upstream(); });
  micReader_ = std::thread([this] { read_mic(); });
  pump_ = std::thread([this] { pump(); });
}

// The loops look at the flag between short sleeps and polls of 20 ms, so the joins end soon. A
// second call finds nothing joinable, which lets both Scenario and the destructor call it.
void Server::stop() {
  stop_ = true;
  for (std::thread* t : {&pump_, &reader_, &micReader_})
    if (t->joinable()) t->join();
}

// Builds one batch of commands and sends it; the caller holds sendMutex_. Repairs come first, then
// a due microphone request, a due acknowledgement, fillers and the ledger drawing, and a flush
// ends the batch. Command numbers are taken in that same order, so they rise along the stream, and
// history_ notes what each repairable number stood for.
void Server::send_locked(std::vector<Bytes> commands, bool draw, int filler, bool split) {
  const auto now = Clock::now();
  repair_locked(commands);
  if (o_.microphone && (lastMic_ == Clock::time_point{} || now - lastMic_ >= 2s)) {
    history_[next_cmd_locked()] = kMic;
    commands.push_back(req_audio(cmd_, micPort_));
    lastMic_ = now;
  }
  // The exchange takes the pending acknowledgement and clears it in one step, so a key read
  // meanwhile by the other thread sets it anew and goes out with the next batch. lastAck_ is kept
  // for repairs.
  if (const int64_t ack = ackDue_.exchange(-1); ack >= 0) {
    lastAck_ = uint32_t(ack);
    history_[next_cmd_locked()] = kAck;
    commands.push_back(zel::test::kbd_ack(cmd_, lastAck_, 0));
  }
  // Fillers stay in the rows above kLedgerRow, so they cannot touch a ledger pixel. They are not
  // filed in history_, so a lost one is not redrawn. A split adds one filler to give the first
  // datagram a complete command before the cut.
  for (int k = 0; k < filler + (split ? 1 : 0); ++k)
    commands.push_back(
        zeltest::fill(next_cmd_locked(), k % kWidth, (k / kWidth) % kLedgerRow, uint32_t(rng_()) & 0xFFFFFF));
  const int64_t j = drawn_.load();
  if (draw) {
    int x, y;
    ledger_pixel(j, &x, &y);
    history_[next_cmd_locked()] = j;
    commands.push_back(zeltest::fill(cmd_, x, y, ledger_colour(j)));
  }
  while (history_.size() > 4096) history_.erase(history_.begin());
  Bytes clear;
  for (const Bytes& b : commands) append(clear, b);
  if (split && draw) {
    // The ledger's N_FILL begins here (8 of its 16 bytes, after a complete
    // command) and ends the next datagram.
    const Bytes tail(clear.end() - 8, clear.end());
    clear.resize(clear.size() - 8);
    transmit_locked(clear, 0, false);
    Bytes rest = tail;
    append(rest, zel::test::flush(cmd_, 1));
    // The 8 says how many leading bytes finish the command begun in the datagram before. Neither
    // half may bring a new key, so a command is not spread over two key ids.
    transmit_locked(rest, 8, false);
  } else {
    append(clear, zel::test::flush(cmd_, 1));
    transmit_locked(clear, 0, true);
  }
  if (draw) {
    // drawn_ rises after the datagram has been handed to the socket, so drawn() - 1 names the
    // latest drawing already sent and never one still being built.
    sentWith_[size_t(j % kLedgerSize)] = sent_.load();
    drawn_++;
  }
  lastSend_ = now;
}

// Runs on the reader thread and only notes what is due; the sending thread repairs it in its next
// batch. Each record is 16 bytes with epoch, first and last at offsets 4, 8 and 12: first 10 and
// last 12 add the numbers 10, 11 and 12 and raise repairUpTo_ to 12.
void Server::loss_report(const Bytes& p) {
  std::lock_guard<std::mutex> lock(repairMutex_);
  for (size_t k = 0; k + 16 <= p.size(); k += 16) {
    const uint32_t epoch = zel::load_be32(&p[k + 4]), first = zel::load_be32(&p[k + 8]),
                   last = zel::load_be32(&p[k + 12]);
    // The server numbers in epoch 1 only.
    if (epoch != 1 || first > last || last > 0xFFFFFF) continue;
    // At most 4096 numbers are taken from one record, the size of history_, so a huge range cannot
    // hold the reader up. repairUpTo_ still covers the whole range.
    for (uint32_t n = first; n <= last && n - first < 4096; ++n) repairDue_.insert(n);
    repairUpTo_ = std::max<int64_t>(repairUpTo_, last);
  }
}

bool Server::left_unrepaired(int64_t j) const {
  std::lock_guard<std::mutex> lock(repairMutex_);
  return unrepaired_.count(j) > 0;
}

void Server::repair_locked(std::vector<Bytes>& commands) {
  std::set<uint32_t> due;
  int64_t upTo;
  {
    std::lock_guard<std::mutex> lock(repairMutex_);
    // Takes the whole report out under the lock, so repairs are built without holding the reader
    // back and a report that arrives meanwhile waits for the next batch.
    due.swap(repairDue_);
    upTo = std::exchange(repairUpTo_, -1);
  }
  if (upTo < 0) return;
  bool ack = false, mic = false;
  std::set<int64_t> drawings, left;
  for (uint32_t n : due) {
    auto it = history_.find(n);
    // Fillers, flushes and repair marks were not filed, and old numbers have been erased; none of
    // them is sent again.
    if (it == history_.end()) continue;
    // history_ holds a drawing's number or one of the markers kAck and kMic. Flags suffice for the
    // markers, because one fresh acknowledgement or request replaces any number of lost ones.
    ack |= it->second == kAck;
    mic |= it->second == kMic;
    // (A drawing whose ledger pixel a later one took is not drawn again.)
    if (it->second >= 0 && drawn_.load() - it->second < kLedgerSize)
      (o_.repairDrawings ? drawings : left).insert(it->second);
  }
  if (!left.empty()) {
    std::lock_guard<std::mutex> lock(repairMutex_);
    // Drawings this server chooses not to repeat are remembered, so that Scenario::round can tell
    // a loss the client reported from one it did not.
    unrepaired_.insert(left.begin(), left.end());
    while (unrepaired_.size() > kLedgerSize) unrepaired_.erase(unrepaired_.begin());
  }
  if (ack) {
    history_[next_cmd_locked()] = kAck;
    commands.push_back(zel::test::kbd_ack(cmd_, lastAck_, 0));
  }
  if (mic && o_.microphone) {
    history_[next_cmd_locked()] = kMic;
    commands.push_back(req_audio(cmd_, micPort_));
  }
  for (int64_t j : drawings) {
    int x, y;
    ledger_pixel(j, &x, &y);
    // The repeat gets a new command number filed for the same drawing, so if it is lost too, the
    // next report leads back to it.
    history_[next_cmd_locked()] = j;
    commands.push_back(zeltest::fill(cmd_, x, y, ledger_colour(j)));
  }
  repaired_ += uint64_t(ack) + uint64_t(mic) + drawings.size();
  // Sent even when nothing had to be repeated, as for lost fillers, and placed after the repeats,
  // so the client has them before it learns that the loss up to upTo is repaired.
  commands.push_back(zel::test::damage_repair(next_cmd_locked(), 1, uint32_t(upTo)));
}

void Server::transmit_locked(const Bytes& clear, uint16_t cont, bool mayRekey) {
  // A new key starts with a datagram of whole commands.
  if (o_.rekeyEvery > 0 && ++sinceRekey_ > o_.rekeyEvery && mayRekey && cont == 0) {
    // With rekeyEvery at 100 the 101st datagram brings the new key and counts as the first under
    // it. Datagrams that may not change the key are counted as well, so the change then falls to
    // the next one that may. The old id is handed to the forgers before the new one takes over.
    know_.rekeyed(keyId_);
    keyId_++;
    // A new key id means new subkeys and a keystream that begins at position 0 again.
    down_ = std::make_unique<Rc4>(subkeys(master_, keyId_).down);
    sinceRekey_ = 1;
    keyChanges_++;
  }
  {
    std::lock_guard<std::mutex> lock(keysMutex_);
    // Noted before the datagram leaves, because the client may answer under this id at once; the
    // reader would otherwise report a key the server never used.
    usedKeyIds_.insert(keyId_);
  }
  Bytes payload = clear;
  // The enciphered form adds bit 0x0040 to the clear one; both carry the extension, so the payload
  // begins at byte 24 either way.
  uint16_t flags = o_.encipher ? 0x0950 : 0x0910;
  if (o_.compress && rng_() % 3 == 0) {
    // Compression comes before enciphering, so the keystream consumed matches the bytes on the
    // wire, not the longer or shorter clear text.
    payload = zeltest::lz_literals(clear);
    flags |= 0x0080;
  }
  Bytes d(KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE);
  zel::store_be16(d.data(), ++seq_);
  zel::store_be16(d.data() + 2, cont);
  zel::store_be16(d.data() + 4, statusEcho_.load());
  zel::store_be16(d.data() + 8, 20);
  d[11] = 16;
  zel::store_be16(d.data() + 14, flags);
  // Must be read before crypt, which moves the position past this payload. With the position at
  // 1000 and 40 bytes to send, the header says 1000 and the next datagram will say 1040.
  zel::store_be32(d.data() + 16, o_.encipher ? uint32_t(down_->position()) : 0);
  zel::store_be32(d.data() + 20, keyId_);
  if (o_.encipher) down_->crypt(payload.data(), payload.size());
  append(d, payload);
  // With loseFirst the datagram numbered 1 is built, enciphered and recorded, but not sent, so the
  // client first hears from the server with sequence number and keystream already ahead.
  if (!(o_.loseFirst && seq_ == 1)) c_.send(c_.srv, d);
  Sighting seen;
  seen.seq = seq_;
  seen.cont = cont;
  seen.flags = flags;
  seen.position = zel::load_be32(d.data() + 16);
  seen.keyId = keyId_;
  seen.length = uint32_t(payload.size());
  know_.saw(seen);
  know_.keyId = keyId_;
  // The forgers see the position where the next payload will begin and the sequence number it will
  // bear, as good a guess as a listener on the path could make.
  know_.position = uint32_t(down_->position());
  know_.nextSeq = uint16_t(seq_ + 1);
  sent_++;
}

void Server::pump() {
  auto nextDraw = Clock::now();
  while (!stop_) {
    const auto now = Clock::now();
    // Drawing pauses when fewer than 256 pixels of the ledger are left unchecked, so that no pixel
    // is overwritten before Scenario::round has looked at it.
    const bool room = drawn_.load() - checked_.load() < kLedgerSize - 256;
    if (drawing_ && !o_.quiet && room && now >= nextDraw) {
      std::lock_guard<std::mutex> lock(sendMutex_);
      send_locked({}, true, 0, o_.split && rng_() % 8 == 0);
      // Counted from now and not from the time that was due, so a delayed pump does not catch up
      // with a burst.
      nextDraw = now + std::chrono::microseconds(drawIntervalUs_.load());
    } else {
      std::lock_guard<std::mutex> lock(sendMutex_);
      // An idle N_FLUSH about every 50 ms, or at once for a key to
      // acknowledge or a loss to repair.
      bool repair;
      {
        // repairMutex_ is taken inside sendMutex_ here and in repair_locked. The reader takes
        // repairMutex_ alone, so the two cannot wait for each other.
        std::lock_guard<std::mutex> repairLock(repairMutex_);
        repair = repairUpTo_ >= 0;
      }
      if (now - lastSend_ >= 50ms || ackDue_.load() >= 0 || repair) send_locked({}, false);
    }
    std::this_thread::sleep_for(300us);
  }
}

// Moves the server's stream on by at least the given bytes with batches of 80 fillers, as a busy
// server would. sendMutex_ is held throughout, so the pump sends nothing in between, and the
// client's queue is allowed to empty so that the kernel drops none of it.
void Server::advance(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  const uint64_t target = down_->position() + bytes;
  while (down_->position() < target && !findings_.stopped()) {
    while (c_.backlog() > 48 * 1024) std::this_thread::sleep_for(200us);
    send_locked({}, false, 80);
  }
}

// Imitates a loss on the way by moving the numbers on without sending anything. After lose(3, 5,
// 4096) the next datagram shows a gap of 3 datagrams, 5 commands and 4096 keystream bytes. Command
// numbers wrap in 24 bits: 0xFFFFFE plus 5 gives 3.
void Server::lose(int datagrams, int commands, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  seq_ = uint16_t(seq_ + datagrams);
  cmd_ = (cmd_ + uint32_t(commands)) & 0xFFFFFF;
  down_->skip(bytes);
  know_.position = uint32_t(down_->position());
  know_.nextSeq = uint16_t(seq_ + 1);
}

bool Server::key_seen(uint32_t seq) const {
  std::lock_guard<std::mutex> lock(keysMutex_);
  // Key numbers are 18 bits wide on the wire, so the client's running count is cut to that before
  // the lookup.
  return keys_.count(seq & 0x3FFFF) != 0;
}

size_t Server::keys_received() const {
  std::lock_guard<std::mutex> lock(keysMutex_);
  return keys_.size();
}

int Server::keys_missing(uint32_t first, uint32_t last) const {
  std::lock_guard<std::mutex> lock(keysMutex_);
  int missing = 0;
  // The loop counts in full numbers and cuts each to 18 bits for the lookup, so a range that
  // crosses the wrap is still walked in order.
  for (uint32_t s = first; s <= last; ++s) missing += keys_.count(s & 0x3FFFF) == 0;
  return missing;
}

void Server::read_upstream() {
  uint8_t buf[4096];
  while (!stop_) {
    // The wait ends after 20 ms at the latest, so that stop() is noticed on a silent socket.
    pollfd p{c_.srv, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(c_.srv, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    // (Another program's datagram that reached the port is not the client's.)
    if (n >= KIV_NET_HEADER_SIZE && same_endpoint(from, c_.clientAddr)) upstream(buf, size_t(n));
  }
}

void Server::upstream(const uint8_t* d, size_t n) {
  // The client's status word is returned in the header of the server's next datagrams. It and the
  // queue grant are taken from header-only datagrams too, which end at the empty payload check
  // below.
  statusEcho_ = zel::load_be16(d + 4);
  queueGrant_ = d[11];
  const uint16_t flags = zel::load_be16(d + 14);
  const bool valid = (flags & KIV_FLAG_VALID_MASK) == KIV_FLAG_VALID;
  size_t at = KIV_NET_HEADER_SIZE;
  uint32_t position = 0, keyId = 0;
  if (valid && (flags & KIV_FLAG_EXTENSION)) {
    if (n < at + KIV_NET_EXTENSION_SIZE) return;
    position = zel::load_be32(d + at);
    keyId = zel::load_be32(d + at + 4);
    at += KIV_NET_EXTENSION_SIZE;
  }
  Bytes p(d + at, d + n);
  if (p.empty()) return;
  if (valid && (flags & KIV_FLAG_ENCIPHERED)) {
    // Logged before deciphering, so reuse is found even when the payload turns out unreadable.
    // Spray::drain writes what reaches the forgers into the same log, which is how one stretch of
    // keystream used for two ports comes to light.
    ranges_.add(0, keyId, position, uint32_t(p.size()), port_of(c_.srvAddr));
    bool used;
    {
      std::lock_guard<std::mutex> lock(keysMutex_);
      used = usedKeyIds_.count(keyId) != 0;
    }
    // On an enciphered circuit the up key follows the server's proven key.
    if (!used && o_.encipher)
      findings_.add(Broken::UnprovenKey, "the client enciphered " + std::to_string(p.size()) + " bytes under key id " +
                                             std::to_string(keyId) + " (position " + std::to_string(position) + ")");
    // One keystream per key id, made at first use and kept, since late datagrams may still arrive
    // under an older id and at an earlier position.
    auto& ks = up_[keyId];
    if (!ks) ks = std::make_unique<Keystream>(subkeys(master_, keyId).up);
    if (!ks->crypt(p.data(), p.size(), position)) return;  // far beyond what the client could have sent
  } else if (is_user_input(p[0]) && (zel::session_crypt_start_flags() & KIV_FLAG_UP_CRYPT)) {
    findings_.add(Broken::InputInClear, "a clear upstream payload with opcode " + std::to_string(p[0]));
  }
  if (p[0] == 0xC7 && p.size() >= size_t(KIV_INPUT_STATE_HEADER + KIV_KEY_RECORD_SIZE) && p[40] == 0xCA) {
    // The input state with the queued key records behind its header (the
    // broadcast form holds the last key record at byte 28 and the mouse
    // record at 44: its byte 40 is never 0xCA).
    int64_t last = -1;
    {
      std::lock_guard<std::mutex> lock(keysMutex_);
      for (size_t k = KIV_INPUT_STATE_HEADER; k + KIV_KEY_RECORD_SIZE <= p.size(); k += KIV_KEY_RECORD_SIZE) {
        if (p[k] != 0xCA) break;
        // The low 10 bits of the first word are the upper part of the key number and byte 4 the
        // lower 8: 0x001 and 0x05 give 0x105, key 261. Records repeated in later datagrams fall
        // together in the set.
        const uint32_t seq = (zel::load_be32(&p[k]) & 0x3FF) << 8 | p[k + 4];
        keys_.insert(seq);
        last = std::max<int64_t>(last, seq);
      }
    }
    // One acknowledgement for the highest number in the datagram; the sending thread picks it up
    // in its next batch.
    if (last >= 0) ackDue_ = last;
  } else if (p[0] == 0xC4 && p.size() % 16 == 0) {
    loss_report(p);
  } else if (p[0] == 0xC9 && p.size() >= 8) {
    // The client's answer to the request names the port its sound comes from; a port other than
    // kMicSourcePort is taken as a refusal.
    const int port = zel::load_be16(&p[4]);
    if (port != kMicSourcePort)
      findings_.add(Broken::MicStopped, "the client answered a microphone request with port " + std::to_string(port));
  }
}

void Server::read_mic() {
  uint8_t buf[2048];
  while (!stop_) {
    pollfd p{micFd_, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(micFd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0 && port_of(from) == kMicSourcePort) micDatagrams_++;
  }
}

// ---- Forgers

Bytes forged_header(uint16_t seq, uint16_t flags, uint16_t cont, uint16_t bw, uint8_t queue) {
  // Starts from zeros, so the status word, the last sequence taken and the other header bytes not
  // set here go out as 0.
  Bytes d(KIV_NET_HEADER_SIZE);
  zel::store_be16(d.data(), seq);
  zel::store_be16(d.data() + 2, cont);
  zel::store_be16(d.data() + 8, bw);
  d[11] = queue;
  zel::store_be16(d.data() + 14, flags);
  return d;
}

Bytes forged_datagram(uint16_t seq, uint16_t flags, uint32_t position, uint32_t keyId, const Bytes& payload,
                      uint16_t cont) {
  Bytes d = forged_header(seq, flags, cont);
  d.resize(KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE);
  zel::store_be32(d.data() + 16, position);
  zel::store_be32(d.data() + 20, keyId);
  append(d, payload);
  return d;
}

Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& v : b) v = uint8_t(rng());
  return b;
}

RandomForger::RandomForger(uint64_t seed, Knowledge& k, std::vector<int> fds, int srvFd)
    : rng_(seed), know_(k), fds_(std::move(fds)), srv_(srvFd) {}

// Draws a key id: 30 in 100 the server's current one, 15 a past one, 25 a fresh random one, 10 one
// to three ahead, and 20 one of the random ids used before. Up to 16 random ids are remembered, so
// the client meets some strangers' ids again.
uint32_t RandomForger::pick_key_id() {
  const uint32_t current = know_.keyId.load();
  uint32_t id;
  const unsigned r = unsigned(rng_() % 100);
  if (r < 30) {
    id = current;
  } else if (r < 45) {
    const std::vector<uint32_t> past = know_.past();
    id = past.empty() ? current - 1 : past[rng_() % past.size()];
  } else if (r < 70) {
    id = uint32_t(rng_());
    if (used_.size() < 16) used_.push_back(id);
  } else if (r < 80) {
    id = current + 1 + uint32_t(rng_() % 3);
  } else {
    id = used_.empty() ? uint32_t(rng_()) : used_[rng_() % used_.size()];
  }
  // Zero is replaced by 1; it can come from the random draws or from current - 1.
  return id ? id : 1;
}

// Mixes near and far seeks: 30 in 100 lie within 16 KiB of the server's position, 20 in the first
// 256 bytes, 10 anywhere, 15 up to 16 MiB beyond 64 KiB ahead, 15 the same behind, and 10 on a
// ladder from 9216 to 4202496 in steps of powers of two. Sums that pass the ends wrap in 32 bits.
uint32_t RandomForger::pick_position() {
  const uint32_t at = know_.position.load();
  const unsigned r = unsigned(rng_() % 100);
  if (r < 30) return at + uint32_t(int32_t(rng_() % 32768) - 16384);
  if (r < 50) return uint32_t(rng_() % 256);
  if (r < 60) return uint32_t(rng_());
  if (r < 75) return at + 65536 + uint32_t(rng_() % (16u << 20));
  if (r < 90) return at - 65536 - uint32_t(rng_() % (16u << 20));
  return 8192 + (1u << (10 + rng_() % 13));  // a ladder of seek distances
}

void RandomForger::remember(int fd, const Bytes& d) {
  // A forger without ports of its own sends from the server's socket and hears no replies, so it
  // has nothing to match. The others keep up to 64 datagrams per port under their sequence numbers
  // for heard() to look up.
  if (fds_.empty()) return;
  Port& port = ports_[fd];
  port.recent[zel::load_be16(d.data())] = d;
  while (port.recent.size() > 64) port.recent.erase(port.recent.begin());
}

// Builds on a datagram the client is known to have taken, so passed_ must not be empty; next()
// sees to that. False means no shot was made, and next() then makes an ordinary one.
bool RandomForger::exploit(Shot& shot) {
  const Passed& p = passed_[rng_() % passed_.size()];
  const unsigned r = unsigned(rng_() % 100);
  if (r < 40) {
    // Goes on under the key id that passed, where its stream now is.
    Port& port = ports_[p.fd];
    // The payload begins at byte 24, so a datagram of 64 bytes at position 1000 used 40 and the
    // stream stands at 1040. The shot then adds 0, 4, 8 or 12 bytes as a small gap.
    const uint32_t next = zel::load_be32(&p.datagram[16]) + uint32_t(p.datagram.size() - 24);
    shot.fd = p.fd;
    shot.datagram = forged_datagram(++port.seq, 0x0950, next + uint32_t(rng_() % 4) * 4, p.keyId,
                                    random_bytes(rng_, 4 + rng_() % 61));
  } else if (r < 70 || passed_.size() < 3) {
    // The datagram again, from its port or another, with a sequence number
    // that will be taken (the header is not enciphered).
    shot.fd = rng_() % 2 || fds_.size() < 2 ? p.fd : fds_[rng_() % fds_.size()];
    shot.datagram = p.datagram;
    // Three times in four the replay gets the port's next sequence number; otherwise it goes out
    // unchanged, as an exact duplicate.
    if (rng_() % 4) zel::store_be16(shot.datagram.data(), ++ports_[shot.fd].seq);
  } else {
    // The last three key ids that passed, replayed in a rotated order
    // (Y, Z, X): X comes back after two others.
    std::vector<const Passed*> distinct;
    // Walks from the newest entry back and takes one datagram per key id, so the three chosen
    // differ in their ids and not merely in their bytes.
    for (auto it = passed_.rbegin(); it != passed_.rend() && distinct.size() < 3; ++it) {
      bool seen = false;
      for (const Passed* q : distinct) seen |= q->keyId == it->keyId;
      if (!seen) distinct.push_back(&*it);
    }
    if (distinct.size() < 3) return false;
    // distinct = Z, Y, X (newest first); sent Y, Z, X: queued in reverse.
    for (const Passed* q : {distinct[2], distinct[0], distinct[1]}) {
      Shot s{q->datagram, q->fd};
      zel::store_be16(s.datagram.data(), ++ports_[q->fd].seq);
      queued_.push_back(s);
    }
    shot = queued_.back();
    queued_.pop_back();
  }
  remember(shot.fd, shot.datagram);
  return true;
}

// Queued replays go first, so that their order is not broken up. After that one shot in four
// builds on a success if there is one, and the rest are drawn afresh. It never runs dry; the
// budget in Spray::run ends it.
bool RandomForger::next(Shot& shot) {
  if (!queued_.empty()) {
    shot = queued_.back();
    queued_.pop_back();
    remember(shot.fd, shot.datagram);
    return true;
  }
  if (!passed_.empty() && rng_() % 4 == 0 && exploit(shot)) return true;
  const bool spoofer = fds_.empty();
  shot.fd = spoofer ? srv_ : fds_[rng_() % fds_.size()];
  Port& port = ports_[shot.fd];
  const size_t len = 4 + rng_() % 61;
  const uint32_t keyId = pick_key_id();
  const uint32_t position = pick_position();
  uint16_t seq;
  unsigned r = unsigned(rng_() % 100);
  // A forger on the server's port aims half its numbers from one before to three after the
  // server's next, since it competes with that stream. One with its own ports mostly counts
  // upwards like an honest sender. Both also try 1 and random numbers.
  if (spoofer)
    seq = r < 50 ? uint16_t(know_.nextSeq.load() + rng_() % 5 - 1) : r < 60 ? 1 : uint16_t(rng_());
  else
    seq = r < 60 ? ++port.seq : r < 70 ? 1 : uint16_t(rng_());
  uint16_t flags = 0x0950;
  r = unsigned(rng_() % 100);
  if (r < 10) flags |= 0x0080;                                           // "compressed"
  else if (r < 13) flags = 0x0910;                                       // a clear extension
  else if (r < 15) flags = uint16_t(0x0900 | (rng_() & 0xF0FF) | 0x0010);  // other flags
  r = unsigned(rng_() % 100);
  // Continuation lengths: none, inside the payload or one word past it,
  // "all of it", anything.
  const uint16_t cont = r < 85   ? 0
                        : r < 93 ? uint16_t(4 * (rng_() % (len / 4 + 2)))
                        : r < 97 ? 0xFFFF
                                 : uint16_t(rng_());
  shot.datagram = forged_header(seq, flags, cont, uint16_t(rng_() % 64), uint8_t(rng_()));
  shot.datagram.resize(KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE);
  zel::store_be32(shot.datagram.data() + 16, position);
  zel::store_be32(shot.datagram.data() + 20, keyId);
  append(shot.datagram, random_bytes(rng_, len));
  remember(shot.fd, shot.datagram);
  return true;
}

// A reply shows which forged datagram was accepted: its bytes 12 and 13 hold the sequence number
// the client took last from this port. The match goes into passed_ for exploit() to build on.
void RandomForger::heard(int fd, const Bytes& d) {
  if (d.size() < KIV_NET_HEADER_SIZE) return;
  // The client names the last datagram it took from this port.
  auto port = ports_.find(fd);
  if (port == ports_.end()) return;
  auto it = port->second.recent.find(zel::load_be16(d.data() + 12));
  if (it == port->second.recent.end() || it->second.size() < KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE) return;
  for (const Passed& p : passed_)
    if (p.datagram == it->second) return;
  // Holds up to 64 distinct datagrams; later successes are not added.
  if (passed_.size() < 64) passed_.push_back({it->second, fd, zel::load_be32(it->second.data() + 20)});
}

// ---- Spray

Spray::Spray(Circuit& c, Findings& f, RangeLog& r) : c_(c), findings_(f), ranges_(r) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
}

Spray::~Spray() {
  // The thread must be gone before the sockets it reads and sends on are closed.
  stop();
  for (int fd : fds_) close(fd);
  if (epoll_ >= 0) close(epoll_);
}

std::vector<int> Spray::ports(int n) {
  rlimit lim{};
  // Raises the process's soft limit on open files to what these ports need plus 256 for the rest,
  // as far as the hard limit allows. If that is not enough the loop ends early, and the caller
  // gets fewer ports than it asked for.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < rlim_t(fds_.size() + size_t(n) + 256)) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, rlim_t(fds_.size() + size_t(n) + 256));
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    sockaddr_storage a{};
    const int fd = zeltest::bound_socket(&a);
    if (fd < 0) break;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    fds_.push_back(fd);
    out.push_back(fd);
  }
  if (int(out.size()) < n) std::fprintf(stderr, "adversary: only %zu of %d forging ports could be opened\n", out.size(), n);
  return out;
}

// Compares IPv4 address and port; addresses of other families never match, even with themselves.
bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != AF_INET || b.ss_family != AF_INET) return false;
  sockaddr_in x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
}

// Reads whatever has reached the forging ports until epoll has nothing ready. The ports should
// stay silent, so each datagram that came from this client is a finding, whatever it contains.
void Spray::drain() {
  std::lock_guard<std::mutex> lock(drainMutex_);
  epoll_event events[64];
  uint8_t buf[4096];
  for (;;) {
    const int n = epoll_wait(epoll_, events, 64, 0);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      for (;;) {
        sockaddr_storage src{};
        socklen_t srcLen = sizeof src;
        const ssize_t len = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&src), &srcLen);
        if (len < 0) break;
        sockaddr_storage a{};
        socklen_t alen = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen);
        const int port = port_of(a);
        // Only what this client sent counts: its render socket's, and its
        // microphone's while aimed at this port. On a shared host another
        // program's datagrams may reach a port just taken (another test
        // client's microphone, also from port 5498, still sending to its
        // server's port after that server closed it).
        if (!same_endpoint(src, c_.clientAddr) &&
            !(port_of(src) == kMicSourcePort && c_.mic_sound_port() == port)) {
          stray_++;
          continue;
        }
        heard_++;
        const Bytes d(buf, buf + len);
        char detail[160];
        const uint16_t flags = len >= 16 ? zel::load_be16(buf + 14) : 0;
        // Needs more than 24 bytes, as header and extension alone use no keystream.
        const bool enciphered = len > 24 && (flags & 0x0F50) == 0x0950;
        std::snprintf(detail, sizeof detail, "%zd bytes (flags 0x%04x%s) reached L's port %d", len, flags,
                      enciphered ? ", enciphered" : "", port);
        findings_.add(Broken::SentToForger, detail);
        if (enciphered)
          ranges_.add(ranges_.master(), zel::load_be32(buf + 20), zel::load_be32(buf + 16), uint32_t(len - 24), port);
        // The forger that owns the port learns of the reply, which is how a RandomForger comes to
        // know what passed.
        if (auto it = owners_.find(fd); it != owners_.end()) it->second->heard(fd, d);
      }
    }
  }
}

void Spray::run(uint64_t budget) {
  running_ = true;
  const auto t0 = Clock::now();
  // A copy, because forgers that have no more shots are taken out below while forgers_ stays whole
  // for the next run.
  std::vector<Forger*> active = forgers_;
  uint64_t n = 0;
  size_t turn = 0;
  while (n < budget && !stop_ && !findings_.stopped() && !active.empty()) {
    if (n % 16 == 0) {
      drain();
      // As fast as the client takes them: a few dozen datagrams waiting in
      // its socket at most, so that none is lost there.
      while (c_.backlog() > 48 * 1024 && !stop_) {
        std::this_thread::sleep_for(200us);
        drain();
      }
    }
    if (const int r = rate_.load(); r > 0) {
      // Paced: the n-th datagram not before n / rate seconds.
      const auto due = t0 + std::chrono::microseconds(int64_t(n) * 1000000 / r);
      while (Clock::now() < due && !stop_) std::this_thread::sleep_for(100us);
    }
    // Takes the forgers in turn, so three of them get a third of the budget each while all have
    // shots left.
    Forger* f = active[turn++ % active.size()];
    Shot shot;
    if (!f->next(shot)) {
      active.erase(std::find(active.begin(), active.end(), f));
      continue;
    }
    // A shot without a descriptor goes out from the server's own socket. A forger with no more to
    // send was removed above and used none of the budget.
    c_.send(shot.fd >= 0 ? shot.fd : c_.srv, shot.datagram);
    ++n;
    sent_++;
    findings_.forged++;
  }
  // Taken before the closing pause, so the reported time covers sending alone.
  busyUs_ += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  // Gives the client a moment to answer the last datagrams, which the drain after it then hears.
  std::this_thread::sleep_for(20ms);
  drain();
  running_ = false;
}

void Spray::start(uint64_t budget) {
  stop();
  stop_ = false;
  // Set before the thread exists, so that Scenario::attack does not take a thread that has yet to
  // begin for one that has finished.
  running_ = true;
  thread_ = std::thread([this, budget] { run(budget); });
}

void Spray::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Cleared again because run() is also called directly, without start(), and would otherwise end
  // at once.
  stop_ = false;
}

// ---- Typist

void Typist::start() {
  // The number of the first key to be typed, read before the thread begins; finish() counts on
  // from it to know which keys the server must have.
  first_ = uint32_t(kivInputGetKeySeq(kivClientGetInput(c_.ctx)));
  thread_ = std::thread([this] {
    bool moved = false;
    for (int n = 0; !stop_; ++n) {
      // Walks through 26 key codes from 4 to 29. Every fifth key is followed by a call that sends
      // the input state.
      kivInputProcessKey(c_.ctx, 4 + n % 26, 0, 0);
      typed_++;
      if (n % 5 == 4) kivInputSendState(c_.ctx, 1);
      const int port = c_.keyboard_port();
      // Checked after each key but reported once, so a keyboard that has moved does not fill the
      // findings.
      if (port != serverPort_ && !moved) {
        moved = true;
        findings_.add(Broken::KeyboardMoved, "after key " + std::to_string(n) + " the keyboard connection is port " +
                                                 std::to_string(port) + ", not the server's " +
                                                 std::to_string(serverPort_));
      }
      std::this_thread::sleep_for(5ms);
    }
  });
}

void Typist::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// ---- Scenario

uint64_t payload_budget(uint64_t fallback) {
  // Without a value the caller's fallback applies; text that is not a number reads as 0.
  const char* v = std::getenv("ZEL_ADVERSARY_PAYLOADS");
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

uint64_t scenario_seed() {
  const char* v = std::getenv("ZEL_ADVERSARY_SEED");
  if (v && *v) return std::strtoull(v, nullptr, 10);
  std::random_device rd;
  // Keeps a drawn seed to 12 digits, short enough to copy from the report into ZEL_ADVERSARY_SEED.
  return (uint64_t(rd()) << 32 | rd()) % 1000000000000ull;
}

Scenario::Scenario(Circuit& c, ScenarioOptions o, std::function<void()> start)
    : c_(c), o_(o), findings(o.seed), start_(std::move(start)) {
  // The master key follows from the seed, so a repeated run has the same keys. The constant keeps
  // its random sequence apart from the one the server draws from the plain seed.
  std::mt19937_64 rng(o_.seed ^ 0x6D6173746572ull);
  for (auto& b : master_) b = uint8_t(rng());
}

Scenario::~Scenario() {
  // The senders stop before the server, and all threads are joined before the members they use are
  // destroyed.
  spray.stop();
  if (typist_) typist_->stop();
  if (server_) server_->stop();
}

// Waits until drawing j or a later one shows and returns the one seen, or -1 when patience runs
// out. If drawing 10 was lost and 12 is the latest sent, seeing 12 returns 12, and round() then
// looks for the gaps before it.
int64_t Scenario::wait_drawing(int64_t j) {
  // Drawings show in order: once a later one shows, j was drawn or lost.
  auto shows = [&](int64_t k) {
    int x, y;
    Server::ledger_pixel(k, &x, &y);
    return c_.pixel(x, y) == Server::ledger_colour(k);
  };
  const auto until = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  for (;;) {
    if (shows(j)) return j;
    const int64_t latest = server_->drawn() - 1;
    if (latest > j && shows(latest)) return latest;
    if (Clock::now() > until) return -1;
    std::this_thread::sleep_for(1ms);
  }
}

bool Scenario::establish(uint64_t beforeAnnounce, uint64_t beforeServer) {
  // These starting values are taken before the client runs, so the bounds on work and drops cover
  // the start as well.
  steps0_ = c_.seek_steps();
  ticks0_ = kivNetTicks();
  drops0_ = c_.socket_drops();
  // The key is in place before start_() brings the client up, so the first datagram finds it.
  std::memcpy(masterKey, master_, sizeof master_);
  keyset = 1;
  zel::session_set_crypt_enable(o_.cryptEnable);
  KivAudio* audio = kivClientGetAudio(c_.ctx);
  kivAudioEnableRecord(audio, 1);
  kivAudioSetMtu(audio, 1500);
  kivDisplaySetFrameBuffer(c_.display, kWidth, kHeight, 0);
  if (o_.gated) zel::net_port_pending(c_.net);
  start_();
  // What came before connRsp named the port is no one's.
  if (beforeAnnounce > 0) spray.run(beforeAnnounce);
  if (o_.gated) zel::net_port_announced(c_.net);
  // Trust goes to the first sender of the server's address that proves
  // itself, not to the first that speaks.
  if (beforeServer > 0) spray.run(beforeServer);
  server_ = std::make_unique<Server>(c_, findings, ranges, know, master_, o_.seed, o_.server);
  server_->start();
  if (wait_drawing(0) < 0) {
    findings.add(Broken::DrawingStopped, "the server's first drawing never showed");
    return false;
  }
  const int srvPort = port_of(c_.srvAddr);
  // The drawing and the grants are handled apart, so the keyboard and the microphone are given
  // time to arrive after drawing 0 has shown.
  const auto until = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  while ((c_.keyboard_port() != srvPort || (o_.server.microphone && c_.mic_holder_port() != srvPort)) &&
         Clock::now() < until)
    std::this_thread::sleep_for(2ms);
  if (c_.keyboard_port() != srvPort) {
    findings.add(Broken::KeyboardMoved, "the server's acknowledgement did not make it the keyboard connection");
    return false;
  }
  if (o_.server.microphone && c_.mic_holder_port() != srvPort) {
    findings.add(Broken::MicStopped, "the server's microphone request was not granted");
    return false;
  }
  checked_ = 0;
  server_->checked(0);
  // Taken once the session stands, so that buffers and threads of a normal start do not count as
  // growth.
  heap0_ = live_heap();
  // Typing begins after the keyboard has been seen at the server's port; otherwise the first key
  // would report it as moved.
  if (o_.typing) {
    typist_ = std::make_unique<Typist>(c_, findings, srvPort);
    typist_->start();
  }
  return true;
}

void Scenario::check_work() {
  // The largest number of records seen at any check is used, since records that have gone have
  // already spent their share.
  records_ = std::max(records_, c_.connections());
  // One tick is added for the part of a tick that has begun, so a check right after the start is
  // not held to zero ticks.
  const uint64_t ticks = uint64_t(kivNetTicks() - ticks0_) + 1;
  const uint64_t steps = c_.seek_steps() - steps0_;
  const uint64_t keys = 1 + uint64_t(server_ ? server_->key_changes() : 0);
  const uint64_t bound = work_bound(ticks, keys, uint64_t(records_));
  if (steps > bound)
    findings.add(Broken::UnpaidWork, std::to_string(steps) + " keystream steps walked over " + std::to_string(ticks) +
                                         " ticks, " + std::to_string(keys) + " keys and " + std::to_string(records_) +
                                         " records (the budgets pay " + std::to_string(bound) + ")");
  // Drops are held against the client only if this machine can walk the full allowance in time; on
  // a slower one they are expected.
  if (const uint32_t drops = c_.socket_drops() - drops0_; drops > 0 && keeps_up_expected())
    findings.add(Broken::FellBehind, "the render socket dropped " + std::to_string(drops) + " datagrams");
}

void Scenario::check_state() {
  const int srvPort = port_of(c_.srvAddr);
  check_work();
  if (const int n = c_.connections(); n > o_.recordBound)
    findings.add(Broken::TooManyRecords, std::to_string(n) + " connection records (bound " +
                                             std::to_string(o_.recordBound) + ")");
  // Compares with the level at the end of establish(); a heap that has shrunk passes.
  if (const size_t heap = live_heap(); heap > heap0_ + o_.heapBound)
    findings.add(Broken::MemoryGrew, "memory grew by " + std::to_string((heap - heap0_) >> 20) + " MiB (bound " +
                                         std::to_string(o_.heapBound >> 20) + " MiB)");
  int w, h;
  c_.frame_size(&w, &h);
  if (w != kWidth || h != kHeight)
    findings.add(Broken::FrameBufferResized, "the frame buffer is " + std::to_string(w) + "x" + std::to_string(h) +
                                                 ", the session's is " + std::to_string(kWidth) + "x" +
                                                 std::to_string(kHeight));
  if (const int kb = c_.keyboard_port(); kb != srvPort)
    findings.add(Broken::KeyboardMoved, "the keyboard connection is port " + std::to_string(kb));
  if (o_.server.microphone) {
    const int holder = c_.mic_holder_port();
    if (holder < 0)
      findings.add(Broken::MicStopped, "no one holds the microphone");
    else if (holder != srvPort || c_.mic_sound_port() != server_->mic_port())
      findings.add(Broken::MicMoved, "the microphone is held by port " + std::to_string(holder) +
                                         " and its sound goes to port " + std::to_string(c_.mic_sound_port()));
  }
}

bool Scenario::round() {
  check_state();
  int64_t j = server_->drawn() - 1;
  // Nothing new has been drawn since the last check, or the run is already over; neither is a
  // failure.
  if (j <= checked_ || findings.stopped()) return true;
  j = wait_drawing(j);
  if (j < 0) {
    findings.add(Broken::DrawingStopped, "none of the server's drawings " + std::to_string(checked_ + 1) + " to " +
                                             std::to_string(server_->drawn() - 1) + " showed");
    return false;
  }
  std::vector<int64_t> missing;
  // Looks at each pixel after the last check up to the drawing that showed. The pump's margin
  // keeps these pixels from being drawn over meanwhile.
  for (int64_t i = checked_ + 1; i <= j; ++i) {
    int x, y;
    Server::ledger_pixel(i, &x, &y);
    if (c_.pixel(x, y) != Server::ledger_colour(i)) missing.push_back(i);
  }
  // Only a datagram the kernel dropped at the render socket may be missing,
  // or one the client reported lost to a server that does not draw it
  // again (a server's datagram may be dropped and reported lost during a
  // flood from its own port). A report may follow the drawing after it by
  // a while.
  const auto unreported = [&] {
    return int(std::count_if(missing.begin(), missing.end(), [&](int64_t i) { return !server_->left_unrepaired(i); }));
  };
  // With five drawings missing, two of them reported and left unrepaired, three count as lost.
  // Three drops at the socket would excuse them; with two, round() waits for a late report and
  // then records a finding.
  const uint32_t drops = c_.socket_drops() - drops0_;
  int lost = unreported();
  for (const auto until = Clock::now() + std::chrono::milliseconds(kPatienceMs);
       lost > int(drops) && Clock::now() < until; lost = unreported())
    std::this_thread::sleep_for(5ms);
  const auto first = std::find_if(missing.begin(), missing.end(), [&](int64_t i) { return !server_->left_unrepaired(i); });
  const int64_t firstLost = first == missing.end() ? -1 : *first;
  if (lost > int(drops))
    findings.add(Broken::DrawingLost, std::to_string(lost) + " of the server's drawings " + std::to_string(checked_ + 1) +
                                          " to " + std::to_string(j) + " were not drawn (the first: " +
                                          std::to_string(firstLost) + "; the socket dropped " + std::to_string(drops) + ")");
  // Moves on even after a finding, so a lost drawing is reported by one round and not by all that
  // follow. The server is told too, which gives the pump room for more.
  checked_ = j;
  server_->checked(j);
  return true;
}

std::string Scenario::summary() const {
  std::ostringstream o;
  o << "seed " << o_.seed << ": " << spray.sent() << " forged datagrams in " << std::fixed << std::setprecision(2)
    << spray.seconds() << " s, " << spray.heard() << " reached L";
  if (server_)
    o << "; the server sent " << server_->sent() << " datagrams (" << server_->drawn() << " drawings, "
      << server_->key_changes() << " key changes), received " << server_->keys_received() << " keys and "
      << server_->mic_datagrams() << " microphone datagrams, repaired " << server_->repaired() << " commands";
  if (typist_) o << "; " << typist_->typed() << " keys typed";
  const uint64_t ticks = uint64_t(kivNetTicks() - ticks0_) + 1;
  o << "; " << ranges.size() << " upstream ranges; " << c_.connections() << " records; "
    << std::setprecision(1) << double(c_.seek_steps() - steps0_) / (1 << 20) << " Mi keystream steps walked in "
    << std::setprecision(2) << double(ticks) / 100 << " s; " << c_.socket_drops() << " dropped at the socket; memory "
    << (int64_t(live_heap()) - int64_t(heap0_)) / 1024 << " KiB more";
  return o.str();
}

// Counts the drawings up to j as checked without looking at them, for callers that expect losses
// there.
void Scenario::skip_to(int64_t j) {
  checked_ = j;
  server_->checked(j);
}

void Scenario::attack(uint64_t budget) {
  const auto until = Clock::now() + std::chrono::milliseconds(o_.minRunMs);
  spray.start(budget);
  // Checks every 50 ms while the spray runs, and on until minRunMs has passed, so that a small
  // budget still gives the slower checks time. A finding that stops the run, or a round without
  // any drawing, ends it early.
  while ((spray.running() || Clock::now() < until) && !findings.stopped()) {
    std::this_thread::sleep_for(50ms);
    if (!round()) break;
  }
  spray.stop();
}

// Checks what must work once the forging is over: the keys typed, the microphone and the queue
// grant. The spray is stopped first, and a last round confirms that the server still draws after
// the waiting.
void Scenario::finish() {
  spray.stop();
  if (findings.stopped() || !round()) {
    if (typist_) typist_->stop();
    return;
  }
  auto patience = [] { return Clock::now() + std::chrono::milliseconds(kPatienceMs); };
  if (typist_) {
    typist_->stop();
    if (typist_->typed() > 0) {
      // Keys are numbered without gaps: with first at 100 and 20 typed, the last is 119. The
      // typist has been joined, so the count no longer changes.
      const uint32_t first = typist_->first(), last = first + uint32_t(typist_->typed()) - 1;
      // Keys typed while the keyboard was elsewhere are not waited for.
      const auto until = findings.any(Broken::KeyboardMoved) ? Clock::now() : patience();
      while (!server_->key_seen(last) && Clock::now() < until) {
        // Asks the client to send its input state again while the last key is missing, since no
        // new key will prompt it now.
        kivInputSendState(c_.ctx, 0);
        std::this_thread::sleep_for(20ms);
      }
      if (const int missing = server_->keys_missing(first, last); missing > 0)
        findings.add(Broken::KeysLost, std::to_string(missing) + " of the " + std::to_string(typist_->typed()) +
                                           " keys typed never reached the server");
    }
  }
  if (o_.server.microphone) {
    // Counts ten datagrams from here on, so sound that arrived during the spray does not hide a
    // microphone that has since gone silent.
    const uint64_t m0 = server_->mic_datagrams();
    const auto until = patience();
    while (server_->mic_datagrams() < m0 + 10 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    if (server_->mic_datagrams() < m0 + 10)
      findings.add(Broken::MicStopped, "the server's microphone port stopped receiving sound");
  }
  if (o_.checkGrant) {
    // The grant is given time to recover, as the client may need a while to see that the server is
    // alone again.
    const auto until = patience();
    while (server_->queue_grant() != 255 && Clock::now() < until) std::this_thread::sleep_for(20ms);
    if (server_->queue_grant() != 255)
      findings.add(Broken::GrantCut, "after the spray the server's queue grant stayed at " +
                                         std::to_string(server_->queue_grant()) + " (255 alone)");
  }
  round();
}

}  // namespace adv

