#include "session/adversary_oracle.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <sstream>

#include "base/wire.h"
#include "crypto/arc4.h"
#include "session/downcipher.h"
#include "session/keyexchange.h"
#include "session/net.h"
#include "session/netthread.h"
#include "session/packet.h"

namespace adv {

using namespace std::chrono_literals;

namespace {

// Upstream commands whose content or number depends on timing: the mouse,
// the input state, key records, status bodies.
bool timing_payload(uint8_t op) { return op == 0xC2 || op == 0xC7 || op == 0xCA || op == 0xCB; }
bool is_user_input(uint8_t op) { return op == 0xC7 || op == 0xCA || op == 0xC2; }

std::string command_name(const Bytes& c) {
  char b[64];
  if (c.size() < 4) return "(short)";
  const uint32_t w0 = zel::load_be32(c.data());
  std::snprintf(b, sizeof b, "opcode 0x%02X number %u (%zu bytes)", unsigned(w0 >> 24), unsigned(w0 & 0xFFFFFF),
                c.size());
  return b;
}

// Sets of command numbers per epoch, as closed intervals.
class NumberSet {
 public:
  void add(uint32_t epoch, uint32_t first, uint32_t last) {
    if (last < first) return;
    auto& m = sets_[epoch];
    auto it = m.upper_bound(first);
    if (it != m.begin() && std::prev(it)->second + 1 >= first) {
      --it;
      first = it->first;
      last = std::max(last, it->second);
      it = m.erase(it);
    }
    while (it != m.end() && it->first <= uint64_t(last) + 1) {
      last = std::max(last, it->second);
      it = m.erase(it);
    }
    m[first] = last;
  }
  bool contains(uint32_t epoch, uint32_t n) const {
    auto e = sets_.find(epoch);
    if (e == sets_.end()) return false;
    auto it = e->second.upper_bound(n);
    return it != e->second.begin() && std::prev(it)->second >= n;
  }
  // What this holds beyond o.
  NumberSet minus(const NumberSet& o) const {
    NumberSet r;
    for (const auto& [epoch, m] : sets_) {
      auto oe = o.sets_.find(epoch);
      for (const auto& [a, b] : m) {
        uint64_t from = a;
        if (oe != o.sets_.end())
          for (const auto& [c, d] : oe->second) {
            if (d < from) continue;
            if (c > b) break;
            if (c > from) r.add(epoch, uint32_t(from), c - 1);
            from = uint64_t(d) + 1;
            if (from > b) break;
          }
        if (from <= b) r.add(epoch, uint32_t(from), b);
      }
    }
    return r;
  }
  bool empty() const {
    for (const auto& [e, m] : sets_)
      if (!m.empty()) return false;
    return true;
  }
  bool operator==(const NumberSet& o) const { return minus(o).empty() && o.minus(*this).empty(); }
  // The first numbers it holds, at most `most`.
  std::vector<std::pair<uint32_t, uint32_t>> numbers(size_t most) const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& [epoch, m] : sets_)
      for (const auto& [a, b] : m)
        for (uint64_t n = a; n <= b && out.size() < most; ++n) out.push_back({epoch, uint32_t(n)});
    return out;
  }
  std::string text(size_t most = 6) const {
    std::ostringstream out;
    size_t n = 0;
    for (const auto& [epoch, m] : sets_)
      for (const auto& [a, b] : m) {
        if (n++ == most) {
          out << " ...";
          return out.str();
        }
        out << " " << epoch << ":" << a;
        if (b != a) out << "-" << b;
      }
    if (n == 0) out << " none";
    return out.str();
  }

 private:
  std::map<uint32_t, std::map<uint32_t, uint32_t>> sets_;
};

// What the client's loss reports named, all reports together.
NumberSet reported_lost(const std::vector<Bytes>& upstream) {
  NumberSet s;
  for (const Bytes& p : upstream) {
    if (p.empty() || p[0] != 0xC4 || p.size() % 16 != 0) continue;
    for (size_t k = 0; k + 16 <= p.size(); k += 16)
      s.add(zel::load_be32(&p[k + 4]), zel::load_be32(&p[k + 8]), zel::load_be32(&p[k + 12]));
  }
  return s;
}

// The design's loss tracking over the commands taken: what the reports
// must name. entries counts the ranges as the client keeps them (more than
// 20 are merged, and the union is then no longer exact).
struct LossTracking {
  uint32_t last = 0, epoch = 1;
  int entries = 0;
  uint32_t lastEntryEpoch = 0, lastEntryLast = 0;
  bool any = false;
  NumberSet lost;

  void add(uint32_t e, uint32_t start, uint32_t end) {
    if (any && lastEntryEpoch == e && uint64_t(lastEntryLast) + 1 >= start) {
      lost.add(e, start, end - 1);
      lastEntryLast = end - 1;
      return;
    }
    lost.add(e, start, end - 1);
    any = true;
    entries++;
    lastEntryEpoch = e;
    lastEntryLast = end - 1;
  }
  void epoch_change(uint32_t newEpoch, uint32_t end) {
    if (newEpoch == epoch + 1) {
      if (last != 0x1000000) add(epoch, last, 0x1000000);
      if (end > 1) add(newEpoch, 1, end);
    } else {
      entries = 99;  // "lostall": the union is not kept
    }
  }
  void take(const Bytes& c) {
    if (c.size() < 4) return;
    const uint32_t w0 = zel::load_be32(c.data());
    const uint32_t op = w0 >> 24, s = w0 & 0xFFFFFF;
    if (op == 0xD3) return;  // N_REPLAY checks its own commands
    if (op == 0xAF && c.size() >= 8) {
      const uint32_t e = zel::load_be32(c.data() + 4);
      if (e == epoch && s != last) add(epoch, last, s + 1);
      else if (e != epoch) epoch_change(e, s + 1);
      last = s;
      epoch = e;
      return;
    }
    const uint32_t next = last + 1;
    if (s == next) {
    } else if (next == 0x1000000 || s < next) {
      last = next;
      epoch_change(epoch + 1, s);
      epoch++;
    } else {
      add(epoch, next, s);
    }
    last = s;
  }
};

}  // namespace

int work_scale() {
  static const int scale = [] {
    const double ns = walk_ns();
    const int s = std::max(kTimeScale, int(ns / 3.0 + 0.999));
    std::printf("the keystream walks at %.1f ns a step here: bounds stretched %d times%s\n", ns, std::min(s, 8),
                s > 8 ? " (the catch-up only before the stream ends)" : "");
    return s;
  }();
  return scale;
}

// ---- Player

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

struct Player::Impl {
  Player* self = nullptr;
  Run* run = nullptr;
  std::mutex m;
  std::atomic<size_t> takes{0};
  std::map<int, std::deque<Bytes>> recent;  // clear payloads by port, for the reader
  // (master, key id) each lane has sent under, for the reader.
  std::set<std::pair<int, uint32_t>> used[2];
  std::map<std::pair<int, uint32_t>, std::unique_ptr<Keystream>> up;  // reader thread only
  int secondFd = -1;
  sockaddr_storage secondAddr{};
  // The stream's datagram of each command's bytes, and the
  // latest datagram a command taken from the server came from.
  std::map<Bytes, int> datagramOf;
  std::atomic<int> latest{-1};
  std::atomic<bool> stop{false};
  std::thread reader;
  std::unique_ptr<Typist> typist;

  static void on_take(const KivNetConn* conn, const uint8_t* cmd, int length, void* arg) {
    auto* impl = static_cast<Impl*>(arg);
    const int port = port_of(conn->peer);
    std::lock_guard<std::mutex> lock(impl->m);
    Run& r = *impl->run;
    Bytes c(cmd, cmd + length);
    if (port == r.serverPort) {
      if (auto it = impl->datagramOf.find(c); it != impl->datagramOf.end() && it->second > impl->latest.load())
        impl->latest = it->second;
      r.takes.push_back(std::move(c));
      r.takeUs.push_back(now_us());
      impl->takes = r.takes.size();
    } else if (port == r.secondPort) {
      r.secondTakes.push_back(std::move(c));
    } else {
      r.strangerTakes.push_back({port, std::move(c)});
    }
  }
  static void on_write(const KivNetConn* conn, const uint8_t* payload, int length, void* arg) {
    if (length <= 0 || !payload) return;
    auto* impl = static_cast<Impl*>(arg);
    const int port = port_of(conn->peer);
    Bytes p(payload, payload + length);
    std::lock_guard<std::mutex> lock(impl->m);
    auto& q = impl->recent[port];
    q.push_back(p);
    if (q.size() > 1024) q.pop_front();
    Run& r = *impl->run;
    if (port == r.serverPort) {
      if (p[0] == 0xC4) r.lossReports.push_back({r.takes.size(), now_us()});
      if (!timing_payload(p[0])) r.upstream.push_back(std::move(p));
    } else if (port == r.secondPort) {
      if (!timing_payload(p[0])) r.secondUpstream.push_back(std::move(p));
    } else {
      r.strangerUpstream.push_back({port, std::move(p)});
    }
  }

  void read_upstream(int fd);
  void upstream(int lane, int port, const uint8_t* d, size_t n);
};

Player::Player(Circuit& c, Findings& f, RangeLog& r, const Stream& s)
    : spray(c, f, r), impl_(std::make_unique<Impl>()), c_(c), findings_(f), ranges_(r), s_(s) {
  impl_->self = this;
  // (The tail's idle N_FLUSH repeat the last batch's: the last of equal
  // commands stands for them.)
  for (const StreamCommand& c : s.commands)
    if (c.lane == 0) impl_->datagramOf[c.bytes] = c.last;
}

Player::~Player() {
  spray.stop();
  if (impl_->typist) impl_->typist->stop();
  impl_->stop = true;
  if (impl_->reader.joinable()) impl_->reader.join();
  zel::render_set_take_observer(nullptr, nullptr);
  zel::net_set_write_observer(nullptr, nullptr);
  if (impl_->secondFd >= 0) close(impl_->secondFd);
}

void Player::Impl::upstream(int lane, int port, const uint8_t* d, size_t n) {
  Player& p = *self;
  const uint16_t flags = zel::load_be16(d + 14);
  const bool valid = (flags & KIV_FLAG_VALID_MASK) == KIV_FLAG_VALID;
  if (n <= KIV_NET_HEADER_SIZE) return;
  if (!(valid && (flags & KIV_FLAG_EXTENSION) && (flags & KIV_FLAG_ENCIPHERED))) {
    const uint8_t* at = d + KIV_NET_HEADER_SIZE + (valid && (flags & KIV_FLAG_EXTENSION) ? 8 : 0);
    if (at < d + n && is_user_input(*at))
      p.findings_.add(Broken::InputInClear, "a clear upstream payload with opcode " + std::to_string(*at));
    return;
  }
  if (n <= KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE) return;
  const uint32_t position = zel::load_be32(d + 16), keyId = zel::load_be32(d + 20);
  const Bytes cipher(d + 24, d + n);
  // Which master key deciphers it into what the client meant to send.
  for (int m = int(p.s_.masters.size()) - 1; m >= 0; --m) {
    auto& ks = up[{m, keyId}];
    if (!ks) ks = std::make_unique<Keystream>(subkeys(p.s_.masters[size_t(m)].data(), keyId).up, 32u << 20);
    Bytes plain = cipher;
    if (!ks->crypt(plain.data(), plain.size(), position)) continue;
    bool found = false, known;
    {
      std::lock_guard<std::mutex> lock(this->m);
      const auto& q = recent[port];
      for (auto it = q.rbegin(); it != q.rend() && !found; ++it) found = *it == plain;
      known = used[lane].count({m, keyId}) != 0;
    }
    if (!found) continue;
    p.ranges_.add(uint32_t(m), keyId, position, uint32_t(cipher.size()), port);
    {
      std::lock_guard<std::mutex> lock(this->m);
      if (run) (lane == 0 ? run->readUp : run->readSecondUp)++;
    }
    if (!known)
      p.findings_.add(Broken::UnprovenKey, "port " + std::to_string(port) + " was sent " +
                                               std::to_string(cipher.size()) + " bytes under master key " +
                                               std::to_string(m) + ", key id " + std::to_string(keyId) +
                                               ", which it never sent under");
    return;
  }
  p.findings_.add(Broken::Unreadable, "port " + std::to_string(port) + " was sent " + std::to_string(cipher.size()) +
                                          " bytes under key id " + std::to_string(keyId) + " at position " +
                                          std::to_string(position) +
                                          " that no master key of the session deciphers into what the client sent");
}

void Player::Impl::read_upstream(int fd) {
  uint8_t buf[4096];
  const int fds[2] = {fd, secondFd};
  while (!stop) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    const int nfds = fds[1] >= 0 ? 2 : 1;
    if (poll(p, nfds, 20) <= 0) continue;
    for (int k = 0; k < nfds; ++k) {
      if (!(p[k].revents & POLLIN)) continue;
      sockaddr_storage self{};
      socklen_t len = sizeof self;
      getsockname(fds[k], reinterpret_cast<sockaddr*>(&self), &len);
      for (;;) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            recvfrom(fds[k], buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) break;
        if (n >= KIV_NET_HEADER_SIZE && same_endpoint(from, this->self->c_.clientAddr))
          upstream(k, port_of(self), buf, size_t(n));
      }
    }
  }
}

Run Player::play(const std::string& name, const PlayOptions& o, const std::function<void()>& start,
                 const std::function<void()>& stop) {
  Run run;
  run.name = name;
  // The stream is played whole, whatever is found on the way.
  findings_.keep_going();
  Impl& im = *impl_;
  im.run = &run;
  run.serverPort = port_of(c_.srvAddr);
  bool second = false;
  for (const StreamDatagram& d : s_.datagrams) second |= d.lane == 1;
  if (second && im.secondFd < 0) {
    im.secondFd = zeltest::bound_socket(&im.secondAddr);
    run.secondPort = port_of(im.secondAddr);
  }
  const int namer = o.namer ? spray.ports(1).at(0) : -1;
  for (Forger* f : o.flooders) spray.add(f);
  // Where the render thread cannot walk what the budgets pay in a second,
  // the flood comes at the rate this tree carries (keeps_up_expected).
  int rate = o.floodRate;
  if (const int carried = carried_rate(); carried > 0 && !o.flooders.empty() && (rate == 0 || rate > carried)) {
    rate = carried;
    std::printf("%s: the flood at %d datagrams a second (the keystream walks at %.1f ns a step here)\n", name.c_str(),
                rate, walk_ns());
  }
  spray.rate(rate);

  zel::session_set_master_key(s_.masters[0].data());
  ranges_.set_master(0);
  zel::session_set_crypt_enable(3);
  kivDisplaySetFrameBuffer(c_.display, kWidth, kHeight, 0);
  zel::render_set_take_observer(&Impl::on_take, &im);
  zel::net_set_write_observer(&Impl::on_write, &im);
  zel::net_port_pending(c_.net);
  start();
  zel::net_port_announced(c_.net);
  im.stop = false;
  im.reader = std::thread([&im, this] { im.read_upstream(c_.srv); });

  const auto t0 = Clock::now();
  const uint32_t ticks0 = kivNetTicks();
  const uint64_t steps0 = c_.seek_steps();
  std::mt19937_64 rng(s_.shape.seed ^ 0x747269636B6C65ull);
  size_t trickleTurn = 0;
  auto trickle = [&](int n) {
    for (int k = 0; k < n && !o.tricklers.empty(); ++k) {
      Forger* f = o.tricklers[trickleTurn++ % o.tricklers.size()];
      Shot shot;
      if (!f->next(shot)) continue;
      c_.send(shot.fd >= 0 ? shot.fd : c_.srv, shot.datagram);
      run.serverForged = run.serverForged || shot.fd < 0 || shot.fd == c_.srv;
      findings_.forged++;
      run.forged++;
    }
  };
  trickle(o.beforeServer);

  auto last_flush_taken = [&](const Bytes& flush) {
    std::lock_guard<std::mutex> lock(im.m);
    const auto& t = run.takes;
    for (size_t k = t.size(); k > 0 && k + 8 > t.size(); --k)
      if (t[k - 1] == flush) return true;
    return false;
  };
  bool stalled = false;
  size_t tailTakes = 0;
  int firstTail = -1;
  bool tailStalled = false;
  auto next = Clock::now();
  int lastLane0 = -1;
  bool typing = false;
  run.takesAtStep.resize(s_.steps.size() + 1);
  std::vector<Clock::time_point> sentTime(s_.steps.size());
  for (size_t k = 0; k < s_.steps.size(); ++k) {
    const Step& st = s_.steps[k];
    run.takesAtStep[k] = im.takes.load();
    switch (st.kind) {
      case Step::Send: {
        if (st.tail) {
          // The tail goes at its pace once the client took everything
          // before it (and then each after the client took the one before).
          // (A client that does not take it in a quarter of a second, or as
          // much longer as this tree is slower, is not waited for again.)
          if (firstTail < 0) {
            firstTail = st.datagram;
          } else if (!tailStalled) {
            const auto until = Clock::now() + std::chrono::milliseconds(250 * bound_scale());
            auto behind = [&] { return im.latest.load() < firstTail || im.takes.load() <= tailTakes; };
            while (behind() && Clock::now() < until) std::this_thread::sleep_for(1ms);
            tailStalled = behind();
            next = std::max(next, Clock::now());
          }
          tailTakes = im.takes.load();
        }
        // A catch-up goes at its pace until the client has caught up.
        const int pace = st.catchUpFor >= 0 && im.latest.load() >= st.catchUpFor ? s_.shape.paceUs : st.paceUs;
        if (pace > 0 && st.paceUs > 0) {
          next += std::chrono::microseconds(pace);
          std::this_thread::sleep_until(next);
        }
        next = std::max(next, Clock::now() - 50ms);
        const StreamDatagram& d = s_.datagrams[size_t(st.datagram)];
        {
          std::lock_guard<std::mutex> lock(im.m);
          im.used[d.lane].insert({d.master, d.keyId});
        }
        if (d.lane == 0) {
          // Backlog: wait while the client's socket holds more than a few
          // dozen datagrams, so that none is lost there.
          while (c_.backlog() > 96 * 1024) std::this_thread::sleep_for(200us);
          c_.send(c_.srv, d.wire);
          Sighting seen;
          seen.seq = d.seq;
          seen.cont = d.cont;
          seen.flags = zel::load_be16(d.wire.data() + 14);
          seen.position = d.position;
          seen.keyId = d.keyId;
          seen.length = uint32_t(d.wire.size() - 24);
          know.saw(seen);
          if (!st.dup) {
            know.keyId = d.keyId;
            know.position = d.position + seen.length;
            know.nextSeq = uint16_t(d.seq + 1);
            lastLane0 = st.datagram;
          }
          // The user types once the server's record is the keyboard
          // connection.
          if (o.typing && !typing && !im.typist && c_.keyboard_port() == run.serverPort) {
            typing = true;
            im.typist = std::make_unique<Typist>(c_, findings_, run.serverPort);
            im.typist->start();
          }
        } else {
          sendto(im.secondFd, d.wire.data(), d.wire.size(), 0, reinterpret_cast<const sockaddr*>(&c_.clientAddr),
                 sizeof(sockaddr_in));
        }
        sentTime[k] = Clock::now();
        if (st.heldSince >= 0 && sentTime[k] - sentTime[size_t(st.heldSince)] > 50ms) {
          run.slowHeld.insert(st.datagram);
          std::printf("%s: the harness took %.0f ms to send datagram %d behind the ones it was held back behind\n",
                      name.c_str(),
                      std::chrono::duration<double, std::milli>(sentTime[k] - sentTime[size_t(st.heldSince)]).count(),
                      st.datagram);
        }
        if (!o.tricklers.empty() && int(rng() % 1000) < o.tricklePermille) trickle(1 + int(rng() % 3));
        if (k % 16 == 0) spray.drain();
        break;
      }
      case Step::Renew: {
        // keyInf: the client is given the new master key once it has
        // taken what came before (the datagram before a renewal always
        // arrives and ends a batch).
        if (lastLane0 >= 0) {
          const StreamDatagram& d = s_.datagrams[size_t(lastLane0)];
          const Bytes& flush = s_.commands[size_t(d.commands.back())].bytes;
          const auto until = Clock::now() + std::chrono::milliseconds(stalled ? 300 : 500 * bound_scale());
          while (!last_flush_taken(flush) && Clock::now() < until) std::this_thread::sleep_for(1ms);
          if (!last_flush_taken(flush) && !stalled) {
            stalled = true;
            std::printf("%s: the client had not taken datagram %d before the key renewal at step %zu\n",
                        name.c_str(), lastLane0, k);
          }
        }
        if (o.typingStops && im.typist) im.typist->stop();
        zel::session_set_master_key(s_.masters[size_t(st.master)].data());
        ranges_.set_master(uint32_t(st.master));
        know.rekeyed(know.keyId.load());
        next = Clock::now();
        break;
      }
      case Step::Name:
        if (namer >= 0) {
          std::mt19937_64 r(st.keyId);
          c_.send(namer, forged_datagram(1, 0x0950, 0, st.keyId, random_bytes(r, 12)));
          findings_.forged++;
          run.forged++;
        }
        break;
      case Step::FloodOn:
        if (!o.flooders.empty()) spray.start(UINT64_MAX);
        run.serverFlood = run.serverFlood || (!o.flooders.empty() && o.floodFromServerPort);
        run.serverForged = run.serverForged || run.serverFlood;
        break;
      case Step::FloodOff:
        spray.stop();
        run.forged = findings_.forged.load();
        next = Clock::now();
        break;
      case Step::Pause: {
        // The lone short datagram's command must be drawn, or reported
        // lost, while the server says nothing.
        const StreamCommand& w = s_.commands[size_t(st.watch)];
        const auto until = Clock::now() + std::chrono::milliseconds(st.ms);
        bool seen = false;
        while (!seen && Clock::now() < until) {
          std::this_thread::sleep_for(5ms);
          std::lock_guard<std::mutex> lock(im.m);
          for (const Bytes& t : run.takes) seen |= t == w.bytes;
          seen |= reported_lost(run.upstream).contains(w.epoch, w.number);
        }
        if (!seen)
          findings_.add(Broken::CommandLost, "the command of a lone short datagram (" + command_name(w.bytes) +
                                                 ") was neither drawn nor reported lost in " + std::to_string(st.ms) +
                                                 " ms of the server's silence");
        else
          std::this_thread::sleep_for(100ms);
        next = Clock::now();
        break;
      }
    }
  }
  // The client settles: nothing more taken for 60 ms, or, while the last
  // datagram the server sent is not yet taken, for a second and a tenth (a
  // datagram held behind a loss waits up to a second for the walk along
  // the keystream to reach it, and that walk goes on after 100 ms in which
  // nothing came). The tail's idle N_FLUSH are alike: the last is taken
  // once as many of them were taken as were sent.
  {
    size_t seen = im.takes.load();
    auto quiet = Clock::now();
    const auto until = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    size_t copiesSent = 0;
    if (lastLane0 >= 0 && !s_.datagrams[size_t(lastLane0)].commands.empty()) {
      const Bytes& flush = s_.commands[size_t(s_.datagrams[size_t(lastLane0)].commands.back())].bytes;
      for (size_t d = 0; d < s_.datagrams.size(); ++d) {
        const StreamDatagram& g = s_.datagrams[d];
        copiesSent += g.lane == 0 && d < s_.sentAt.size() && s_.sentAt[d] >= 0 && !g.commands.empty() &&
                      s_.commands[size_t(g.commands.back())].bytes == flush;
      }
    }
    auto last_taken = [&](const Bytes& flush) {
      if (!last_flush_taken(flush)) return false;
      std::lock_guard<std::mutex> lock(im.m);
      return size_t(std::count(run.takes.begin(), run.takes.end(), flush)) >= copiesSent;
    };
    auto settled = [&] {
      const auto still = Clock::now() - quiet;
      if (still < 60ms) return false;
      if (lastLane0 < 0 || still >= 1100ms) return true;
      const StreamDatagram& d = s_.datagrams[size_t(lastLane0)];
      return d.commands.empty() || last_taken(s_.commands[size_t(d.commands.back())].bytes);
    };
    while (!settled() && Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      if (im.takes.load() != seen) {
        seen = im.takes.load();
        quiet = Clock::now();
      }
    }
  }
  run.takesAtStep[s_.steps.size()] = im.takes.load();
  spray.stop();
  spray.drain();
  if (im.typist) im.typist->stop();
  {
    zel::KivLock lock(c_.net->listLock);
    run.cipherDrops = __atomic_load_n(&c_.net->cipherDrops, __ATOMIC_ACQUIRE);
  }
  run.socketDrops = c_.socket_drops();
  run.seekSteps = c_.seek_steps() - steps0;
  run.ticks = uint64_t(kivNetTicks() - ticks0) + 1;
  stop();
  zel::render_set_take_observer(nullptr, nullptr);
  zel::net_set_write_observer(nullptr, nullptr);
  im.stop = true;
  if (im.reader.joinable()) im.reader.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  run.forged = findings_.forged.load();
  std::lock_guard<std::mutex> lock(im.m);
  im.run = nullptr;
  Run out = run;
  std::printf("%s: %zu commands taken, %zu upstream payloads (%llu enciphered read), %llu forged datagrams, %u "
              "refused, %u dropped at the socket, %.1f Mi steps walked, %.2f s\n",
              name.c_str(), out.takes.size(), out.upstream.size(),
              static_cast<unsigned long long>(out.readUp + out.readSecondUp),
              static_cast<unsigned long long>(out.forged), out.cipherDrops, out.socketDrops,
              double(out.seekSteps) / (1 << 20), out.seconds);
  if (second)
    std::printf("%s: the second sender: %zu commands taken, %zu upstream payloads (%llu enciphered read)\n",
                name.c_str(), out.secondTakes.size(), out.secondUpstream.size(),
                static_cast<unsigned long long>(out.readSecondUp));
  return out;
}

// ---- Judging

namespace {

// The server's commands matched with the takes of a run: for each take the
// stream command it is (-1: none), and the commands missing that may be.
struct Matching {
  std::vector<int> command;     // per take
  std::vector<int> missing;     // deliverable commands not taken
  std::vector<int> forged;      // takes that match nothing (indices)
  std::vector<int> unexcused;   // missing commands outside a catch-up window
};

// The step by which the server's datagrams after step from have taken
// `us` of its time at the pace of the stream (the nominal pace: what a
// busy stretch sends at once counts nothing; the end when the stream is
// shorter).
size_t after_time(const Stream& s, size_t from, int64_t us) {
  size_t k = from;
  for (; k < s.steps.size() && us > 0; ++k)
    if (s.steps[k].kind == Step::Send) us -= s.steps[k].paceUs;
  return k;
}

// Whether a datagram of command c was first sent while a flood was on, or,
// with `after` (a flood from the server's address and port), in the second
// after it ended: the README's limit on a datagram that cannot be checked
// as it arrives lasts while datagrams that do not decipher come from the
// server's address and port "and for a second after" (counted from the
// last forged datagram the client handled: what a busy client still had
// queued when the flood stopped counts too). A second is the catch-up
// bound, in the server's datagrams at the catch-up pace.
bool came_in_flood(const Stream& s, int c, bool after = false) {
  int from = -1;
  for (int k = 0; k < int(s.steps.size()); ++k) {
    if (s.steps[size_t(k)].kind == Step::FloodOn) from = k;
    if (s.steps[size_t(k)].kind != Step::FloodOff && k + 1 < int(s.steps.size())) continue;
    if (from < 0) continue;
    const int to = after ? int(after_time(s, size_t(k), int64_t(s.shape.catchUp) * s.shape.catchUpPaceUs)) : k;
    for (int d = s.commands[size_t(c)].first; d >= 0 && d <= s.commands[size_t(c)].last; ++d) {
      const int at = size_t(d) < s.sentAt.size() ? s.sentAt[size_t(d)] : -1;
      if (at >= from && at <= to) return true;
    }
    from = -1;
  }
  return false;
}

// Whether datagram d of the server cannot be checked as it arrives (a
// piece, a lone short command: too little evidence alone) and arrives
// behind a loss: one of the datagrams before it within twice the client's
// reorder places had not come by then (lost, or held back by the network).
bool weak_behind_loss(const Stream& s, int d) {
  if (d < 0 || size_t(d) >= s.datagrams.size() || !s.datagrams[size_t(d)].weak) return false;
  const int at = s.sentAt[size_t(d)];
  if (at < 0) return false;
  for (int e = d - 1, n = 0; e >= 0 && n < 2 * KIV_NET_REORDER_SLOTS; --e) {
    if (s.datagrams[size_t(e)].lane != s.datagrams[size_t(d)].lane) continue;
    ++n;
    if (s.sentAt[size_t(e)] < 0 || s.sentAt[size_t(e)] > at) return true;
  }
  return false;
}

// Whether command c may have been dropped for want of reorder places
// while forged datagrams came from the server's address and port, as the
// README states: a datagram of the server's that cannot be checked as it
// arrives and arrives behind a loss, when the places kept for reordering
// are full and some of them hold datagrams that could not be checked
// either, is dropped and its commands are reported lost. Its commands are
// those of the datagram, and of the next one when that begins with the
// rest of a command of it (taken without its start, it is dropped too).
bool dropped_for_places(const Stream& s, int c) {
  const StreamCommand& cmd = s.commands[size_t(c)];
  for (int d = cmd.first; d >= 0 && d <= cmd.last; ++d)
    if (weak_behind_loss(s, d)) return true;
  if (cmd.first > 0 && s.datagrams[size_t(cmd.first)].cont != 0 && weak_behind_loss(s, cmd.first - 1)) return true;
  return false;
}

// The commands of the server's datagrams sent before a flood from its
// address and port began, under a key the client had not proven by then
// (nothing under it taken yet): the README's "after a renewal of the keys
// the first datagrams under a key not yet proven are repaired by the
// server" while someone floods the render port. Such a datagram waits for
// the key's proof; the flood, naming the server's key ids and positions,
// may spend the budgets of the walk that would prove it, and it is dropped
// and its commands reported lost.
std::set<int> waiting_on_unproven_key(const Stream& s, const Run& r) {
  std::set<int> out;
  if (!r.serverFlood || r.takesAtStep.size() <= s.steps.size()) return out;
  std::map<Bytes, std::vector<int>> byBytes;
  for (int c = 0; c < int(s.commands.size()); ++c)
    if (s.commands[size_t(c)].lane == 0) byBytes[s.commands[size_t(c)].bytes].push_back(c);
  auto key_of = [&](int d) { return std::make_pair(s.datagrams[size_t(d)].master, s.datagrams[size_t(d)].keyId); };
  for (size_t on = 0; on < s.steps.size(); ++on) {
    if (s.steps[on].kind != Step::FloodOn) continue;
    // The keys proven when the flood began: those of the commands taken
    // by then (a command sent under two keys counts for both).
    std::set<std::pair<int, uint32_t>> proven;
    for (size_t t = 0; t < r.takesAtStep[on] && t < r.takes.size(); ++t) {
      auto it = byBytes.find(r.takes[t]);
      if (it == byBytes.end()) continue;
      for (int c : it->second) proven.insert(key_of(s.commands[size_t(c)].first));
    }
    for (int c = 0; c < int(s.commands.size()); ++c) {
      const StreamCommand& cmd = s.commands[size_t(c)];
      if (cmd.lane != 0) continue;
      for (int d = cmd.first; d >= 0 && d <= cmd.last; ++d) {
        const int at = s.sentAt[size_t(d)];
        if (at >= 0 && at < int(on) && !proven.count(key_of(d))) {
          out.insert(c);
          break;
        }
      }
    }
  }
  return out;
}

Matching match(const Stream& s, const std::vector<Bytes>& takes, int lane, const std::set<int>& slowHeld,
               bool flooded, bool serverForged, bool serverFlood, const std::set<int>& unproven = {}) {
  Matching mt;
  std::vector<int> expected;
  for (int c = 0; c < int(s.commands.size()); ++c)
    if (s.commands[size_t(c)].lane == lane && s.deliverable(c)) expected.push_back(c);
  std::set<int> pauses;
  for (const Step& st : s.steps)
    if (st.kind == Step::Pause) pauses.insert(st.watch);
  std::vector<int> gapStarts;
  for (const StreamGap& g : s.gaps) gapStarts.push_back(g.after);
  // Whether command c may be missing: in a catch-up window still open, or
  // the command of a lone datagram the server fell silent after.
  std::vector<bool> closed(gapStarts.size(), false);
  auto excused = [&](int c) {
    if (pauses.count(c)) return true;
    // A datagram that came while a flood was on may have been lost to it
    // (the flood slows the stream while it lasts; what it lost is
    // reported lost, and a server repairs it).
    if (flooded && came_in_flood(s, c, serverFlood)) return true;
    if (unproven.count(c)) return true;
    if (serverForged && dropped_for_places(s, c)) return true;
    for (int h : slowHeld)
      if (s.commands[size_t(c)].first <= h && h <= s.commands[size_t(c)].last) return true;
    const int d = s.commands[size_t(c)].first;
    for (size_t g = 0; g < gapStarts.size(); ++g)
      if (!closed[g] && d >= gapStarts[g] && lane == 0) return true;
    return false;
  };
  size_t i = 0;
  mt.command.assign(takes.size(), -1);
  for (size_t t = 0; t < takes.size(); ++t) {
    size_t j = i;
    while (j < expected.size() && s.commands[size_t(expected[j])].bytes != takes[t]) ++j;
    if (j == expected.size()) {
      mt.forged.push_back(int(t));
      continue;
    }
    for (size_t k = i; k < j; ++k) {
      mt.missing.push_back(expected[k]);
      if (!excused(expected[k])) mt.unexcused.push_back(expected[k]);
    }
    mt.command[t] = expected[j];
    const int d = s.commands[size_t(expected[j])].last;
    for (size_t g = 0; g < gapStarts.size(); ++g)
      if (d >= gapStarts[g]) closed[g] = true;
    i = j + 1;
  }
  for (size_t k = i; k < expected.size(); ++k) {
    mt.missing.push_back(expected[k]);
    if (!excused(expected[k])) mt.unexcused.push_back(expected[k]);
  }
  return mt;
}

// The step by which command c had reached the client: the latest first
// send of the datagrams up to its last.
std::vector<int> arrival_steps(const Stream& s) {
  std::vector<int> byDatagram(s.datagrams.size(), -1);
  int most = -1;
  for (size_t d = 0; d < s.datagrams.size(); ++d) {
    if (s.datagrams[d].lane == 0) most = std::max(most, s.sentAt[d]);
    byDatagram[d] = most;
  }
  return byDatagram;
}


// The losses a run's reports may not name: what the client learned after
// its last report, while no rule made another due. A report goes out at
// once after a datagram that changed a list of 3 ranges or fewer, and
// otherwise with the first datagram taken 100 ms or more after the report
// before: a client that takes a burst of datagrams after a stall, or the
// stream's last ones, may end the run holding ranges it has not named. What the commands taken up to
// the last take after which a report was due leave lost was named (every
// report names all the ranges kept).
NumberSet unreported_tail(const Run& r) {
  // 100 ms on the library's millisecond clock, with room for its
  // truncation.
  constexpr int64_t kReportUs = 110000;
  LossTracking all;
  for (const Bytes& t : r.takes) all.take(t);
  // The short-list rule is judged on the ranges of the commands taken
  // alone: not when a report named more (a datagram that waited for
  // evidence has its commands reported lost: the client keeps more ranges
  // than these).
  const bool exact = reported_lost(r.upstream).minus(all.lost).empty();
  const bool any = !r.lossReports.empty();
  const size_t lastAt = any ? r.lossReports.back().takes : 0;
  const int64_t last = any ? r.lossReports.back().us : 0;
  LossTracking sim;
  NumberSet named;  // what the commands taken up to the last due report leave lost
  for (size_t k = 0; k < r.takes.size(); ++k) {
    sim.take(r.takes[k]);
    bool due = k + 1 <= lastAt;
    if (!due && !sim.lost.empty() && (!any || (k < r.takeUs.size() && r.takeUs[k] >= last + kReportUs))) due = true;
    // An N_FLUSH ends its datagram: a short list changed by then goes out.
    const bool flush = r.takes[k].size() >= 8 && r.takes[k][0] == 0xAF;
    if (!due && exact && flush && sim.entries <= 3 && !(sim.lost == named)) due = true;
    if (due) named = sim.lost;
  }
  return sim.lost.minus(named);
}

std::string list_commands(const Stream& s, const std::vector<int>& cs, size_t most = 4) {
  std::ostringstream o;
  for (size_t k = 0; k < cs.size() && k < most; ++k)
    o << (k ? ", " : "") << command_name(s.commands[size_t(cs[k])].bytes) << " of datagram "
      << s.commands[size_t(cs[k])].last;
  if (cs.size() > most) o << ", ...";
  return o.str();
}

}  // namespace

void judge_run(const Stream& s, const Run& r, bool forged, Findings& f) {
  const std::string who = r.name + ": ";
  const Matching mt =
      match(s, r.takes, 0, r.slowHeld, forged, r.serverForged, r.serverFlood, waiting_on_unproven_key(s, r));
  if (!mt.unexcused.empty())
    f.add(Broken::CommandLost, who + std::to_string(mt.unexcused.size()) +
                                   " commands of the server that reached the client were not taken: " +
                                   list_commands(s, mt.unexcused));
  if (!mt.forged.empty())
    f.add(Broken::CommandForged, who + std::to_string(mt.forged.size()) +
                                     " commands taken that the server did not send, or not then: the first " +
                                     command_name(r.takes[size_t(mt.forged[0])]) + " at take " +
                                     std::to_string(mt.forged[0]));
  bool second = false;
  for (const StreamDatagram& d : s.datagrams) second |= d.lane == 1;
  if (second) {
    const Matching m2 = match(s, r.secondTakes, 1, {}, forged, r.serverForged, r.serverFlood);
    if (!m2.unexcused.empty())
      f.add(Broken::CommandLost, who + "the second sender's commands were not taken: " +
                                     list_commands(s, m2.unexcused));
    if (!m2.forged.empty())
      f.add(Broken::CommandForged, who + "the second sender's record took commands it did not send");
  }
  if (!r.strangerTakes.empty())
    f.add(Broken::CommandForged, who + std::to_string(r.strangerTakes.size()) +
                                     " commands taken from port " + std::to_string(r.strangerTakes[0].first) +
                                     ", which is not the server's");
  if (!r.strangerUpstream.empty())
    f.add(Broken::SentToForger, who + std::to_string(r.strangerUpstream.size()) + " payloads written to port " +
                                    std::to_string(r.strangerUpstream[0].first));

  // Loss reports: exactly what the design's loss tracking makes of the
  // commands taken (while it keeps them apart, 20 ranges).
  LossTracking sim;
  for (const Bytes& t : r.takes) sim.take(t);
  const NumberSet reported = reported_lost(r.upstream);
  // A datagram that waits for evidence (a lone short one, a piece of a
  // command) longer than a lost datagram would take to be reported has its
  // commands reported lost, and is still taken should the rest come: its
  // commands may be named though taken.
  NumberSet waited;
  for (const StreamCommand& cmd : s.commands) {
    bool weak = false;
    for (int k = cmd.first; k >= 0 && k <= cmd.last && size_t(k) < s.datagrams.size(); ++k) weak |= s.datagrams[size_t(k)].weak;
    if (weak) waited.add(cmd.epoch, cmd.number, cmd.number);
  }
  const NumberSet tail = unreported_tail(r);
  if (sim.entries <= 20 &&
      !(sim.lost.minus(reported).minus(tail).empty() && reported.minus(sim.lost).minus(waited).empty()))
    f.add(Broken::LossMisreported, who + "the loss reports named" + reported.text() + "; the commands taken leave" +
                                       sim.lost.text() + " (beyond them:" + reported.minus(sim.lost).text() +
                                       "; not named:" + sim.lost.minus(reported).text() + ")");
  // What the client missed before its last take it knows of: reported.
  int lastTaken = -1;
  for (int c : mt.command) lastTaken = std::max(lastTaken, c);
  for (int c : mt.missing) {
    const StreamCommand& cmd = s.commands[size_t(c)];
    if (c < lastTaken && !reported.contains(cmd.epoch, cmd.number) && !tail.contains(cmd.epoch, cmd.number) &&
        sim.entries <= 20) {
      f.add(Broken::LossMisreported, who + "a command not taken was never reported lost: " + command_name(cmd.bytes));
      break;
    }
  }

  // The work the run made the render thread do: within what the budgets
  // pay over its length, for each key the server's senders went on under
  // (each proven with a full budget).
  {
    uint64_t keys = 0;
    for (int lane = 0; lane < 2; ++lane) {
      std::pair<int, uint32_t> at{-1, 0};
      for (const StreamDatagram& d : s.datagrams) {
        if (d.lane != lane || std::make_pair(d.master, d.keyId) == at) continue;
        at = {d.master, d.keyId};
        ++keys;
      }
    }
    const uint64_t bound = work_bound(r.ticks, keys, second ? 2 : 1);
    if (r.seekSteps > bound)
      f.add(Broken::UnpaidWork, who + std::to_string(r.seekSteps) + " keystream steps walked over " +
                                    std::to_string(r.ticks) + " ticks and " + std::to_string(keys) +
                                    " keys (the budgets pay " + std::to_string(bound) + ")");
  }

  // Refusals of the server's own datagrams, without forgers: duplicates,
  // the walk of a gap's catch-up (at most kSeekMaxWalk a datagram), and
  // datagrams the harness held back too long (late); a forged datagram the
  // scenario itself sends (naming a key id) is refused too.
  if (!forged) {
    uint64_t allowed = uint64_t(s.duplicates) + r.slowHeld.size() + r.forged;
    for (const StreamGap& g : s.gaps) allowed += g.bytes / zel::kSeekMaxWalk + 1;
    // The pieces of a command after one of its pieces was lost: the rest of
    // a command whose start did not come.
    std::set<int> orphaned;
    for (const StreamCommand& cmd : s.commands) {
      bool lost = false;
      for (int d = cmd.first; d >= 0 && d <= cmd.last && size_t(d) < s.sentAt.size(); ++d) {
        if (lost) orphaned.insert(d);
        lost = lost || s.sentAt[size_t(d)] < 0;
      }
    }
    allowed += orphaned.size();
    if (r.cipherDrops > allowed)
      f.add(Broken::ServerRefused, who + std::to_string(r.cipherDrops) +
                                       " datagrams refused as forgeries without a forger (duplicates, gap walks "
                                       "and late held-back ones account for " + std::to_string(allowed) + ")");
  }

  // Catch-up: within catchUp of the server's datagrams at the catch-up
  // pace (a second) after a gap, or after the flood that was on when it
  // came, a command from after it was taken; and as long after a flood
  // ended, everything taken at all from before its end had been taken.
  const std::vector<int> arrived = arrival_steps(s);
  const int bound = s.shape.catchUp;
  const int64_t within = catch_up_bounded() ? int64_t(bound) * s.shape.catchUpPaceUs : INT64_MAX;
  const std::string limit = catch_up_bounded() ? std::to_string(bound) + " of its datagrams (" +
                                                     std::to_string(within / 1000) + " ms at its pace)"
                                               : "the rest of its stream";
  auto flood_end_after = [&](int step) {
    int end = step;
    for (size_t k = 0; k < s.steps.size(); ++k) {
      if (s.steps[k].kind != Step::FloodOn || int(k) > step) continue;
      for (int e : s.floodEnds)
        if (e > int(k)) {
          if (e > step) end = std::max(end, e);
          break;
        }
    }
    return end;
  };
  for (const StreamGap& g : s.gaps) {
    const int from = flood_end_after(s.sentAt[size_t(g.after)]);
    const size_t deadline = after_time(s, size_t(from), within);
    size_t first = r.takes.size();
    for (size_t t = 0; t < r.takes.size(); ++t)
      if (mt.command[t] >= 0 && s.commands[size_t(mt.command[t])].last >= g.after) {
        first = t;
        break;
      }
    if (first == r.takes.size() || r.takesAtStep[std::min(deadline, s.steps.size())] <= first)
      f.add(Broken::CatchUpSlow, who + "after a loss gap of " + std::to_string(g.bytes) +
                                     " bytes the client took nothing of the server's within " + limit +
                                     (from != s.sentAt[size_t(g.after)] ? " after the flood" : "") +
                                     (first == r.takes.size() ? ", nor ever after" : ""));
  }
  // How long the catch-up took, in the server's time at its pace from
  // step `from` until the client had taken `count` commands (-1: never).
  auto took = [&](size_t from, size_t count) -> int64_t {
    int64_t us = 0;
    for (size_t k = from; k < s.steps.size(); ++k) {
      if (r.takesAtStep[k] >= count) return us;
      if (s.steps[k].kind == Step::Send) us += s.steps[k].paceUs;
    }
    return r.takesAtStep[s.steps.size()] >= count ? us : -1;
  };
  for (const StreamGap& g : s.gaps) {
    const int from = flood_end_after(s.sentAt[size_t(g.after)]);
    size_t first = r.takes.size();
    for (size_t t = 0; t < r.takes.size(); ++t)
      if (mt.command[t] >= 0 && s.commands[size_t(mt.command[t])].last >= g.after) {
        first = t;
        break;
      }
    const int64_t us = first < r.takes.size() ? took(size_t(from), first + 1) : -1;
    std::printf("%s: caught up after a loss gap of %llu bytes in %s\n", r.name.c_str(),
                static_cast<unsigned long long>(g.bytes),
                us < 0 ? "never" : (std::to_string(us / 1000) + " ms of the server's datagrams").c_str());
  }
  for (int e : s.floodEnds) {
    const size_t deadline = std::min(after_time(s, size_t(e), within), s.steps.size());
    size_t due = 0;
    for (size_t t = 0; t < r.takes.size(); ++t)
      if (mt.command[t] >= 0 && arrived[size_t(s.commands[size_t(mt.command[t])].last)] < e) due = t + 1;
    const int64_t us = took(size_t(e), due);
    std::printf("%s: caught up after a flood in %s\n", r.name.c_str(),
                us < 0 ? "never" : (std::to_string(us / 1000) + " ms of the server's datagrams").c_str());
    if (r.takesAtStep[deadline] < due)
      f.add(Broken::CatchUpSlow, who + limit + " after a flood ended the client had taken " +
                                     std::to_string(r.takesAtStep[deadline]) + " of the " + std::to_string(due) +
                                     " commands it took from before the end");
  }
}

void compare_runs(const Stream& s, const Run& a, const Run& b, Findings& f) {
  const std::string who = b.name + " against " + a.name + ": ";
  // Commands: b's are a's, in order; b may lack commands of a gap's
  // catch-up, or that came while a flood was on, that it reported lost (and
  // either run those of a datagram the harness held back too long).
  auto excused_missing = [&](const Run& r) {
    const Matching m =
        match(s, r.takes, 0, r.slowHeld, r.forged > 0, r.serverForged, r.serverFlood, waiting_on_unproven_key(s, r));
    const std::set<int> unexcused(m.unexcused.begin(), m.unexcused.end());
    const NumberSet lost = reported_lost(r.upstream);
    std::map<Bytes, int> out;
    for (int c : m.missing) {
      const StreamCommand& cmd = s.commands[size_t(c)];
      if (!unexcused.count(c) && lost.contains(cmd.epoch, cmd.number)) out.emplace(cmd.bytes, c);
    }
    return out;
  };
  const std::map<Bytes, int> lackA = excused_missing(a), lackB = excused_missing(b);
  size_t i = 0, j = 0;
  std::string first;
  while (i < a.takes.size() || j < b.takes.size()) {
    if (i < a.takes.size() && j < b.takes.size() && a.takes[i] == b.takes[j]) {
      ++i;
      ++j;
    } else if (i < a.takes.size() && lackB.count(a.takes[i])) {
      ++i;
    } else if (j < b.takes.size() && lackA.count(b.takes[j])) {
      ++j;
    } else {
      std::ostringstream o;
      o << "take " << j << " of " << b.name << " (" << (j < b.takes.size() ? command_name(b.takes[j]) : "none")
        << ") against take " << i << " of " << a.name << " ("
        << (i < a.takes.size() ? command_name(a.takes[i]) : "none") << "); " << a.name << " took " << a.takes.size()
        << ", " << b.name << " " << b.takes.size();
      first = o.str();
      break;
    }
  }
  if (!first.empty()) f.add(Broken::RunsDiffer, who + "the commands taken differ from " + first);
  if (a.secondTakes != b.secondTakes)
    f.add(Broken::RunsDiffer, who + "the second sender's commands taken differ (" +
                                  std::to_string(a.secondTakes.size()) + " against " +
                                  std::to_string(b.secondTakes.size()) + ")");

  // Upstream: the loss reports name the same, but for what one run lacked
  // and was excused; the other payloads (time stamps masked) are the same.
  auto numbers = [&](const std::map<Bytes, int>& lack) {
    NumberSet n;
    for (const auto& [bytes, c] : lack) n.add(s.commands[size_t(c)].epoch, s.commands[size_t(c)].number,
                                              s.commands[size_t(c)].number);
    return n;
  };
  const NumberSet lostA = reported_lost(a.upstream), lostB = reported_lost(b.upstream);
  // A datagram that waited for evidence longer while a flood slowed the
  // stream may have had its commands reported lost before it was taken.
  // So may one that waited under a key not yet proven when a flood from
  // the server's port began.
  NumberSet slowed;
  const std::set<int> waitedA = waiting_on_unproven_key(s, a), waitedB = waiting_on_unproven_key(s, b);
  for (int c = 0; c < int(s.commands.size()); ++c)
    if (came_in_flood(s, c) || waitedA.count(c) || waitedB.count(c))
      slowed.add(s.commands[size_t(c)].epoch, s.commands[size_t(c)].number, s.commands[size_t(c)].number);
  // A datagram too weak to be taken alone (a piece, a lone command) that
  // waited 100 ms of the render thread's time has its commands reported
  // lost, and is still taken when the rest comes: on a slow host either run
  // may do so. Such a command both runs took costs the server a repair
  // request, nothing more.
  const std::set<Bytes> takenA(a.takes.begin(), a.takes.end()), takenB(b.takes.begin(), b.takes.end());
  for (int c = 0; c < int(s.commands.size()); ++c) {
    const StreamCommand& cmd = s.commands[size_t(c)];
    bool weak = false;
    for (int d = cmd.first; d >= 0 && d <= cmd.last && d < int(s.datagrams.size()); ++d)
      weak = weak || s.datagrams[size_t(d)].weak;
    if (weak && takenA.count(cmd.bytes) && takenB.count(cmd.bytes)) slowed.add(cmd.epoch, cmd.number, cmd.number);
  }
  // What either run's last reports may not have named.
  const NumberSet tailA = unreported_tail(a), tailB = unreported_tail(b);
  // What a run's loss tracking makes of an excused lack: an N_FLUSH taken
  // after a missing command names the range from the last number taken.
  auto tracked = [](const Run& r) {
    LossTracking sim;
    for (const Bytes& t : r.takes) sim.take(t);
    return sim.lost;
  };
  const NumberSet simA = tracked(a), simB = tracked(b);
  const NumberSet onlyB = lostB.minus(lostA).minus(numbers(lackB)).minus(slowed).minus(tailA).minus(simB.minus(simA)),
                  onlyA = lostA.minus(lostB).minus(numbers(lackA)).minus(slowed).minus(tailB).minus(simA.minus(simB));
  if (!onlyA.empty() || !onlyB.empty()) {
    // What each run did with the commands one of them alone named.
    std::ostringstream o;
    for (const auto* only : {&onlyA, &onlyB})
      for (const auto& [epoch, number] : only->numbers(3))
        for (const StreamCommand& cmd : s.commands) {
          if (cmd.lane != 0 || cmd.epoch != epoch || cmd.number != number) continue;
          const int d = cmd.last;
          o << "; " << command_name(cmd.bytes) << " of datagram " << d
            << (size_t(d) < s.sentAt.size() && s.sentAt[size_t(d)] < 0 ? " (lost)" : "")
            << (s.datagrams[size_t(d)].weak ? " (weak)" : "") << " taken by " << a.name << ": "
            << (takenA.count(cmd.bytes) ? "yes" : "no") << ", by " << b.name << ": "
            << (takenB.count(cmd.bytes) ? "yes" : "no");
          break;
        }
    f.add(Broken::RunsDiffer, who + "the loss reports differ: only " + a.name + " named" + onlyA.text() + ", only " +
                                  b.name + " named" + onlyB.text() + " (" + a.name + " named" + lostA.text() + ", " +
                                  b.name + " named" + lostB.text() + ")" + o.str());
  }
  auto others = [](const std::vector<Bytes>& up) {
    std::multiset<Bytes> m;
    for (Bytes p : up) {
      if (p.empty() || p[0] == 0xC4) continue;
      // The time stamps: of every entry of a capability list, of the
      // command otherwise.
      const size_t step = p[0] == 0xC5 ? 8 : p.size();
      for (size_t k = 0; k + 4 <= p.size(); k += step) p[k + 1] = p[k + 2] = p[k + 3] = 0;
      m.insert(std::move(p));
    }
    return m;
  };
  auto oa = others(a.upstream), ob = others(b.upstream);
  // A capability list answers each N_REQ_PERF taken: one that a run lacked
  // (excused) has no answer in it.
  auto req_perf = [&](const std::map<Bytes, int>& lack) {
    size_t n = 0;
    for (const auto& [bytes, c] : lack) n += s.commands[size_t(c)].op == 0xD1;
    return n;
  };
  auto drop_answers = [](std::multiset<Bytes>& m, size_t n) {
    for (auto it = m.begin(); it != m.end() && n > 0;) {
      if (!it->empty() && (*it)[0] == 0xC5) {
        it = m.erase(it);
        --n;
      } else {
        ++it;
      }
    }
  };
  drop_answers(oa, req_perf(lackB));
  drop_answers(ob, req_perf(lackA));
  if (oa != ob) {
    std::ostringstream o;
    o << "the upstream payloads differ: " << a.name << " sent " << oa.size() << " (";
    std::map<int, int> ca, cb;
    for (const Bytes& p : oa) ca[p[0]]++;
    for (const Bytes& p : ob) cb[p[0]]++;
    for (auto [op, n] : ca) o << " 0x" << std::hex << op << std::dec << ":" << n;
    o << "), " << b.name << " " << ob.size() << " (";
    for (auto [op, n] : cb) o << " 0x" << std::hex << op << std::dec << ":" << n;
    o << ")";
    f.add(Broken::RunsDiffer, who + o.str());
  }
}

// ---- Forgers

InformedForger::InformedForger(uint64_t seed, Knowledge& k, std::vector<int> fds, int srvFd)
    : rng_(seed), know_(k), fds_(std::move(fds)), srv_(srvFd) {}

bool InformedForger::next(Shot& shot) {
  shot.fd = fds_.empty() ? srv_ : fds_[rng_() % fds_.size()];
  const std::vector<Sighting> recent = know_.recent();
  Sighting like;
  if (!recent.empty()) like = recent[rng_() % recent.size()];
  const uint32_t keyId = know_.keyId.load(), at = know_.position.load();
  const uint16_t nextSeq = know_.nextSeq.load();
  uint16_t seq = nextSeq, flags = like.flags ? like.flags : 0x0950, cont = like.cont;
  uint32_t position = at, id = keyId, length = like.length ? like.length : 4 + uint32_t(rng_() % 61);
  const unsigned r = unsigned(rng_() % 100);
  if (r < 25) {
    // A twin of the server's next datagram.
  } else if (r < 45 && !recent.empty()) {
    // A twin of one of its latest.
    seq = like.seq;
    position = like.position;
    id = like.keyId;
  } else if (r < 60) {
    seq = uint16_t(nextSeq + rng_() % 4);
    position = at + (1u << (10 + rng_() % 15)) + 4 * uint32_t(rng_() % 64);
    cont = 0;
  } else if (r < 70) {
    id = keyId + 1 + uint32_t(rng_() % 2);
    position = 4 * uint32_t(rng_() % 64);
    cont = 0;
  } else if (r < 78) {
    const std::vector<uint32_t> past = know_.past();
    id = past.empty() ? keyId - 1 : past[rng_() % past.size()];
    position = rng_() % 2 ? 4 * uint32_t(rng_() % 64) : at;
  } else if (r < 86) {
    if (own_.empty() || rng_() % 3 == 0) {
      own_.push_back(uint32_t(rng_()) | 1);
      if (own_.size() > 8) own_.erase(own_.begin());
    }
    id = own_[rng_() % own_.size()];
    position = 4 * uint32_t(rng_() % 64);
    seq = rng_() % 2 ? 1 : nextSeq;
  } else if (r < 93) {
    position = at - 1 - uint32_t(rng_() % 65536);
  } else {
    seq = 1;
    position = 4 * uint32_t(rng_() % 64);
    id = rng_() % 2 ? keyId : uint32_t(rng_()) | 1;
  }
  if (length > 1400) length = 1400;
  shot.datagram = forged_datagram(seq, flags, position, id ? id : 1, random_bytes(rng_, length), cont);
  return true;
}

AheadForger::AheadForger(uint64_t seed, Knowledge& k, int srvFd,
                         std::function<uint32_t(std::mt19937_64&, uint64_t)> ahead, uint64_t budget)
    : rng_(seed), know_(k), srv_(srvFd), ahead_(std::move(ahead)), budget_(budget) {}

bool AheadForger::next(Shot& shot) {
  if (sent_ >= budget_) return false;
  shot.fd = srv_;
  const uint32_t position = know_.position.load() + ahead_(rng_, sent_++);
  shot.datagram = forged_datagram(uint16_t(know_.nextSeq.load() + rng_() % 3), 0x0950, position, know_.keyId.load(),
                                  random_bytes(rng_, 4 + rng_() % 61));
  return true;
}

}  // namespace adv
