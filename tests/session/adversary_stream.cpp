/*
 * Computes a whole server stream before anything is sent, in two passes over one Stream. The first
 * walks the batches, making commands, cutting them into datagrams and enciphering these as if all
 * would arrive, and notes pace, protection and events by datagram index. The second turns those
 * tables into an ordered list of steps, choosing what is lost, held back or sent twice. The passes
 * draw from separate generators, so the impairments never change the content. Numbers, sequence
 * and keystream move on as commands and datagrams are made, so these must be made in wire order.
 */
#include "session/adversary_stream.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include "base/wire.h"
#include "display/commands.h"
#include "session/net.h"
#include "session/packet.h"

namespace adv {

const char* renew_name(Renew r) {
  switch (r) {
    case Renew::Next: return "old id + 1";
    case Renew::Same: return "the same id";
    case Renew::Fresh: return "a fresh id";
    case Renew::Earlier: return "an id used earlier";
    case Renew::ForgerNamed: return "an id a forger named";
  }
  // Reached only for a value outside the enumerators, since every case returns.
  return "?";
}

// Reads sentAt, which is filled at the very end of planning, so the answer holds only for a
// finished stream.
bool Stream::deliverable(int command) const {
  const StreamCommand& c = commands[size_t(command)];
  for (int d = c.first; d <= c.last; ++d)
    if (datagrams[size_t(d)].lane == c.lane && sentAt[size_t(d)] < 0) return false;
  return true;
}

std::string Stream::describe() const {
  std::ostringstream o;
  int sends = 0, renewals = 0;
  for (const Step& s : steps) {
    sends += s.kind == Step::Send;
    renewals += s.kind == Step::Renew;
  }
  // Counts datagrams that were built but have no Send step. Those lost in a gap were never built
  // and do not show here.
  int lost = 0;
  for (int v : sentAt) lost += v < 0;
  o << datagrams.size() << " datagrams (" << lost << " lost, " << duplicates << " twice), " << commands.size()
    << " commands, " << renewals << " master key renewals, " << gaps.size() << " loss gaps, MTU " << shape.mtu;
  return o.str();
}

namespace {

using zeltest::fill;

void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// What happens between datagrams, in the order the server does it.
struct Event {
  // May equal the number of datagrams built so far: the event then precedes the next one made, or
  // ends the stream if none follows.
  int before;  // datagram index
  Step step;
};

// Keeps references to the shape and the Stream, so both must outlive it, and is meant for one
// build() call, as its state only moves forward.
class Builder {
 public:
  Builder(const StreamShape& shape, Stream& out) : shape_(shape), out_(out), rng_(shape.seed ^ 0x73747265616Dull) {
    room_ = payload_room(shape.mtu);
    out_.shape = shape;
    new_master();
    Lane& a = lanes_[0];
    // Holds the number before the first, because number() steps before it returns. With
    // firstNumber 0xFFFFFE the commands run 0xFFFFFE, 0xFFFFFF, then 1 in epoch 2.
    a.last = shape.firstNumber <= 1 ? 0 : (shape.firstNumber - 1) & 0xFFFFFF;
    a.keyId = shape.firstKeyId;
    a.down = std::make_unique<Rc4>(subkeys(out_.masters[0].data(), a.keyId).down);
    usedIds_.push_back(a.keyId);
    Lane& b = lanes_[1];
    b.keyId = shape.firstKeyId;
    // The same key as lane 0 but a cipher object of its own, so each lane's keystream position
    // moves independently.
    b.down = std::make_unique<Rc4>(subkeys(out_.masters[0].data(), b.keyId).down);
  }

  void build();

 private:
  // The running state of one sender. last is the number most recently used, not the next one, and
  // master is an index into out_.masters.
  struct Lane {
    uint16_t seq = 0;
    uint32_t last = 0;
    uint32_t epoch = 1;
    int master = 0;
    uint32_t keyId = 0;
    std::unique_ptr<Rc4> down;
    int batches = 0;
  };

  int new_master() {
    std::array<uint8_t, 48> m;
    for (auto& b : m) b = uint8_t(rng_());
    out_.masters.push_back(m);
    return int(out_.masters.size()) - 1;
  }
  // Takes the next 24-bit number. 0 is skipped at the wrap and the epoch rises there, so a
  // command's epoch must be read after its number is taken.
  uint32_t number(Lane& l) {
    if (l.last >= 0xFFFFFF) {
      l.last = 1;
      l.epoch++;
    } else {
      l.last++;
    }
    return l.last;
  }
  // Registers an encoded command and returns its index. Op and number are read back from the first
  // word: 0xAF00000A gives op 0xAF and number 10. Its datagram range stays -1 until emit() places
  // it.
  int command(int lane, Bytes bytes) {
    StreamCommand c;
    c.lane = lane;
    const uint32_t w0 = zel::load_be32(bytes.data());
    c.op = uint8_t(w0 >> 24);
    c.number = w0 & 0xFFFFFF;
    // N_FLUSH carries its epoch in its second word; any other command belongs to the epoch its
    // lane is in now.
    c.epoch = c.op == 0xAF ? zel::load_be32(bytes.data() + 4) : lanes_[lane].epoch;
    c.bytes = std::move(bytes);
    out_.commands.push_back(std::move(c));
    return int(out_.commands.size()) - 1;
  }
  int filler(int lane) {
    Lane& l = lanes_[lane];
    const uint32_t n = number(l);
    return command(lane, fill(n, int(rng_() % kWidth), int(rng_() % kLedgerRow), uint32_t(rng_()) & 0xFFFFFF));
  }
  // Position and colour must come from the same ledger index, so the index moves on only with the
  // second call. The command goes to lane 0, so l must be that lane.
  int ledger(Lane& l) {
    int x, y;
    Server::ledger_pixel(ledger_, &x, &y);
    const uint32_t colour = Server::ledger_colour(ledger_++);
    return command(0, fill(number(l), x, y, colour));
  }
  // Takes no number of its own but names the last one used, so it has to be made after the
  // commands it closes.
  int flush(int lane) {
    Lane& l = lanes_[lane];
    return command(lane, zeltest::flush(l.last, l.epoch));
  }
  // One of the longest commands the design allows, in the filler rows.
  int longest(Lane& l) {
    const uint32_t n = number(l);
    const unsigned kind = unsigned(rng_() % 3);
    if (kind == 2) {
      // N_SPANS of 8,192 bytes: a 1x1 span, then the same span again and
      // again (short form, no change).
      Bytes list = {0x0F, 0x00, uint8_t(rng_() % kWidth), uint8_t(rng_() % kLedgerRow), 1, 1};
      // The 20 bytes in front of the list leave 8,172 for it: 6 for the full span, then 8,166
      // repeats of one byte.
      list.resize(8192 - 20, 0x61);
      return command(0, zel::test::spans(n, 0, 0, kWidth, kLedgerRow, uint32_t(rng_()) & 0xFFFFFF, list));
    }
    // N_LINESEGS of 7,620 bytes (950 segments) or 8,188 (1,021, the most
    // that fit 8,192 bytes).
    std::vector<zel::test::Seg> segs(kind == 0 ? 950 : 1021);
    // Each segment adds 8 bytes to the 20 in front: 950 give 7,620 and 1,021 give 8,188, while one
    // more would make 8,196.
    for (auto& s : segs) {
      s.x1 = int(rng_() % kWidth);
      s.y1 = int(rng_() % kLedgerRow);
      s.x2 = int(rng_() % kWidth);
      s.y2 = s.y1;
    }
    return command(0, zel::test::linesegs(n, 0, 0, uint32_t(rng_()) & 0xFFFFFF, segs));
  }

  // Cuts the batch (command indices) into datagrams at the payload room,
  // or at splitAt bytes; the first goes after paceUs, the rest at once.
  void emit(int lane, const std::vector<int>& cmds, int paceUs, int splitAt = -1);
  void transmit(int lane, const Bytes& clear, uint16_t cont, bool weak, std::vector<int> ends, int paceUs);
  void renew(const StreamShape::Renewal& r);
  void gap(const StreamShape::Gap& g);
  void advance(uint64_t bytes);
  void second_sender_batch();
  void plan();

  const StreamShape& shape_;
  Stream& out_;
  std::mt19937_64 rng_;
  int room_ = 0;
  Lane lanes_[2];
  int64_t ledger_ = 0;
  // Lane 0's key ids in the order taken, repeats included; Renew::Earlier depends on that order.
  std::vector<uint32_t> usedIds_;
  // Not sorted: a forger's Name step is filed at an earlier index than events already here may
  // have.
  std::vector<Event> events_;
  // Runs parallel to out_.datagrams, as does protect_; transmit() extends all three together.
  std::vector<int> pace_;        // per datagram
  std::vector<bool> protect_;    // per datagram: never impaired
  // Batches still to go at the catch-up pace, and below it the datagram the client must have taken
  // before that pace may be dropped.
  int catchUpLeft_ = 0;
  int catchUpFor_ = -1;
  int tailFrom_ = 0;
  std::set<int> boundary_;       // datagrams with an event or a gap just before them
};

// Frames and enciphers one piece and appends it as the lane's next datagram, moving its sequence
// and keystream on.
void Builder::transmit(int lane, const Bytes& clear, uint16_t cont, bool weak, std::vector<int> ends, int paceUs) {
  Lane& l = lanes_[lane];
  Bytes payload = clear;
  uint16_t flags = 0x0950;
  if (shape_.compress && rng_() % 3 == 0) {
    Bytes packed = zeltest::lz_literals(clear);
    // The packed form can be longer than the clear one, so it is used only if it still fits the
    // payload room.
    if (int(packed.size()) <= room_) {
      payload = std::move(packed);
      flags |= 0x0080;
    }
  }
  StreamDatagram d;
  d.lane = lane;
  d.seq = ++l.seq;
  d.cont = cont;
  // Read before crypt() moves the keystream, so that the header names the position at which this
  // payload begins.
  d.position = uint32_t(l.down->position());
  d.keyId = l.keyId;
  d.master = l.master;
  d.weak = weak;
  d.commands = std::move(ends);
  d.wire.assign(KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE, 0);
  zel::store_be16(d.wire.data(), d.seq);
  zel::store_be16(d.wire.data() + 2, cont);
  zel::store_be16(d.wire.data() + 8, 20);
  d.wire[11] = 16;
  zel::store_be16(d.wire.data() + 14, flags);
  zel::store_be32(d.wire.data() + 16, d.position);
  zel::store_be32(d.wire.data() + 20, d.keyId);
  l.down->crypt(payload.data(), payload.size());
  append(d.wire, payload);
  out_.datagrams.push_back(std::move(d));
  pace_.push_back(paceUs);
  protect_.push_back(lane != 0);
}

// Lays the commands end to end and cuts the result. At a room of 1,448, a batch of 3,000 bytes
// gives pieces 0 to 1,448, 1,448 to 2,896 and 2,896 to 3,000. A given splitAt must lie inside the
// batch, with both parts within the room, as nothing cuts them further.
void Builder::emit(int lane, const std::vector<int>& cmds, int paceUs, int splitAt) {
  Bytes all;
  std::vector<int> starts;
  for (int c : cmds) {
    starts.push_back(int(all.size()));
    append(all, out_.commands[size_t(c)].bytes);
  }
  const int total = int(all.size());
  std::vector<std::pair<int, int>> pieces;
  if (splitAt > 0) {
    pieces = {{0, splitAt}, {splitAt, total}};
  } else {
    for (int a = 0; a < total; a += room_) pieces.push_back({a, std::min(total, a + room_)});
  }
  const bool flushed = !cmds.empty() && out_.commands[size_t(cmds.back())].op == 0xAF;
  for (size_t p = 0; p < pieces.size(); ++p) {
    const auto [a, b] = pieces[p];
    uint16_t cont = 0;
    std::vector<int> ends;
    // The index transmit() will append at, so it is taken before the call.
    const int index = int(out_.datagrams.size());
    for (size_t k = 0; k < cmds.size(); ++k) {
      const int s = starts[k], e = s + int(out_.commands[size_t(cmds[k])].bytes.size());
      StreamCommand& c = out_.commands[size_t(cmds[k])];
      // For a command from byte 1,000 to 4,000 at a room of 1,448, the second piece carries 0xFFFF
      // and the third 4,000 - 2,896 = 1,104. A command ending exactly at a cut leaves the next
      // piece at 0.
      if (s < a && e > a) cont = e <= b ? uint16_t(e - a) : 0xFFFF;
      if (s >= a && s < b) c.first = index;
      if (e > a && e <= b) {
        c.last = index;
        ends.push_back(cmds[k]);
      }
    }
    const Bytes clear(all.begin() + a, all.begin() + b);
    // Only the piece that holds the closing N_FLUSH counts as strong evidence; earlier pieces, and
    // batches without one, are weak.
    const bool weak = !(flushed && p + 1 == pieces.size());
    transmit(lane, clear, cont, weak, std::move(ends), p == 0 ? paceUs : 0);
  }
}

// Switches lane 0 to a new master key and id with a new cipher, leaving sequence, numbers and
// epoch as they are. Lane 1 stays on the first master.
void Builder::renew(const StreamShape::Renewal& r) {
  Lane& a = lanes_[0];
  const int m = new_master();
  uint32_t id = a.keyId;
  switch (r.how) {
    case Renew::Next: id = a.keyId + 1; break;
    case Renew::Same: break;
    case Renew::Fresh:
    case Renew::ForgerNamed:
      // Bit 8 is forced on, so the id is at least 0x100 and never 0; the draw repeats until it is
      // not among the ids used.
      do id = uint32_t(rng_()) | 0x100; while (std::find(usedIds_.begin(), usedIds_.end(), id) != usedIds_.end());
      break;
    case Renew::Earlier:
      // The latest id before the one it has now (the scenarios change the
      // id before they ask for this; without one, the id below).
      id = a.keyId - 1;
      // The last differing entry wins: with ids 0x51, 0x52, 0x53 used and 0x53 current, the result
      // is 0x52.
      for (uint32_t u : usedIds_)
        if (u != a.keyId) id = u;
      break;
  }
  const int before = int(out_.datagrams.size());
  if (r.how == Renew::ForgerNamed) {
    // Named a few datagrams before the renewal (or at once, at the start).
    Step name;
    name.kind = Step::Name;
    name.keyId = id;
    // Filed before the Renew step on purpose of order: at before 1 both land on index 1, and the
    // stable sort keeps the name first. At before 40 it lands on 36.
    events_.push_back({std::max(1, before - 4), name});
  }
  Step s;
  s.kind = Step::Renew;
  s.master = m;
  events_.push_back({before, s});
  boundary_.insert(before);
  a.master = m;
  a.keyId = id;
  a.down = std::make_unique<Rc4>(subkeys(out_.masters[size_t(m)].data(), id).down);
  usedIds_.push_back(id);
}

// Moves sequence, numbers and keystream on together without building datagrams. A gap of 100,000
// bytes at a room of 1,448 counts as 69 datagrams, hence 138 commands.
void Builder::gap(const StreamShape::Gap& g) {
  Lane& a = lanes_[0];
  const uint64_t datagrams = std::max<uint64_t>(1, g.bytes / uint64_t(room_));
  a.seq = uint16_t(a.seq + datagrams);
  // Steps through number() so that a wrap on the way raises the epoch: from 0xFFFFF0 to a wanted
  // 5, it ends with last at 4, one epoch on. After a wrap last starts at 1, so the wanted number
  // must be at least 2.
  if (g.number != 0) {
    while (a.last + 1 != g.number) number(a);
  } else {
    for (uint64_t k = 0; k < 2 * datagrams; ++k) number(a);
  }
  a.down->skip(g.bytes);
  const int before = int(out_.datagrams.size());
  out_.gaps.push_back({before, g.bytes});
  boundary_.insert(before);
  catchUpLeft_ = shape_.catchUp;
  catchUpFor_ = before;
}

// Loops on the keystream position rather than a datagram count, because compression changes
// payload lengths. The last round may overshoot the target.
void Builder::advance(uint64_t bytes) {
  Lane& a = lanes_[0];
  const uint64_t target = a.down->position() + bytes;
  const int from = int(out_.datagrams.size());
  while (a.down->position() < target) {
    // 64 x 5 pixels in the filler rows (1,292 bytes) and N_FLUSH.
    std::vector<uint32_t> pixels(320);
    for (auto& v : pixels) v = uint32_t(rng_()) & 0xFFFFFF;
    const int c = command(0, zel::test::set32(number(a), 0, int(rng_() % 3), 64, 5, pixels));
    emit(0, {c, flush(0)}, 0);
  }
  for (int d = from; d < int(out_.datagrams.size()); ++d) protect_[size_t(d)] = true;
}

void Builder::second_sender_batch() {
  Lane& b = lanes_[1];
  // Happens once, after three batches. With lose at 3, the sequence skips 3, the numbers 6 and the
  // keystream 120 bytes.
  if (b.batches == 3 && shape_.second.lose > 0) {
    // A few datagrams of its own lost: the client reports them.
    const int lose = shape_.second.lose;
    b.seq = uint16_t(b.seq + lose);
    for (int k = 0; k < 2 * lose; ++k) number(b);
    b.down->skip(uint64_t(lose) * 40);
  }
  b.batches++;
  // A braced list is evaluated left to right, so the drawing takes its number before the N_FLUSH
  // reads it.
  std::vector<int> cmds = {filler(1), flush(1)};
  emit(1, cmds, 0);
}

// Within a batch the order is fixed: advances, gaps, renewals, rekeying, floods, the second
// sender, then lane 0's drawing. Each step reads the lane state and datagram count the earlier
// ones left.
void Builder::build() {
  Lane& a = lanes_[0];
  std::vector<StreamShape::Renewal> renewals = shape_.renewals;
  for (int i = 0; i < shape_.batches; ++i) {
    for (const auto& v : shape_.advances)
      if (v.at == i) advance(v.bytes);
    for (const auto& g : shape_.gaps)
      if (g.at == i) gap(g);
    bool renewed = false;
    for (const auto& r : renewals)
      if (r.at == i) {
        renew(r);
        renewed = true;
      }
    // Follows any renewal of the same batch, so the id then rises from the renewed one, under the
    // new master key.
    if (shape_.rekeyEvery > 0 && i > 0 && i % shape_.rekeyEvery == 0) {
      a.keyId++;
      a.down = std::make_unique<Rc4>(subkeys(out_.masters[size_t(a.master)].data(), a.keyId).down);
      usedIds_.push_back(a.keyId);
    }
    for (const auto& f : shape_.floods) {
      Step s;
      if (f.from == i) s.kind = Step::FloodOn;
      else if (f.to == i) s.kind = Step::FloodOff;
      else continue;
      events_.push_back({int(out_.datagrams.size()), s});
      boundary_.insert(int(out_.datagrams.size()));
      if (s.kind == Step::FloodOff) {
        catchUpLeft_ = shape_.catchUp;
        // The last datagram built before the flood ends, whereas a gap waits for the first one
        // after it.
        catchUpFor_ = int(out_.datagrams.size()) - 1;
      }
    }
    if (shape_.second.from >= 0 && i >= shape_.second.from && (i - shape_.second.from) % shape_.second.every == 0)
      second_sender_batch();

    int pace = shape_.paceUs;
    for (const auto& f : shape_.floods)
      if (shape_.floodPaceUs > 0 && i >= f.from && i < f.to) pace = shape_.floodPaceUs;
    const int firstOfBatch = int(out_.datagrams.size());
    // Read before the countdown, so the last catch-up batch is still marked. The catch-up pace
    // also overrides a flood's.
    const int catchUpFor = catchUpLeft_ > 0 ? catchUpFor_ : -1;
    if (catchUpLeft_ > 0) {
      pace = shape_.catchUpPaceUs;
      catchUpLeft_--;
    }
    std::vector<int> cmds;
    if (i == 0) cmds.push_back(command(0, zel::test::kbd_ack(number(a), 0, 0)));
    if (i == 0 || renewed) cmds.push_back(command(0, zel::test::req_perf(number(a), 0)));
    const unsigned r = unsigned(rng_() % 1000);
    // Both rates test the same draw r, and the long one comes first. With longEvery 50 and
    // shortEvery 10, r below 20 makes a long batch and 20 to 99 a short one. An n above 1,000
    // never hits.
    auto every = [&](int n) { return n > 0 && i > 0 && r < unsigned(1000 / n); };
    if (every(shape_.longEvery)) {
      cmds.push_back(longest(a));
      cmds.push_back(ledger(a));
      cmds.push_back(flush(0));
      emit(0, cmds, pace);
    } else if ((!renewed && every(shape_.shortEvery)) || shape_.pauseAfter == i) {
      // A lone short datagram, its idle N_FLUSH right behind (or after the
      // pause).
      cmds.push_back(ledger(a));
      emit(0, cmds, pace);
      out_.datagrams.back().weak = true;
      if (shape_.pauseAfter == i) {
        Step s;
        s.kind = Step::Pause;
        s.ms = shape_.pauseMs;
        s.watch = cmds.back();
        // Filed at the index the N_FLUSH is about to take, so the pause falls between the drawing
        // and its flush.
        events_.push_back({int(out_.datagrams.size()), s});
        boundary_.insert(int(out_.datagrams.size()));
      }
      emit(0, {flush(0)}, 0);
    } else if (!renewed && shape_.splitEvery > 0 && i > 0 && rng_() % unsigned(shape_.splitEvery) == 0) {
      // A drawing that begins in one datagram (8 of its 16 bytes, after a
      // complete command) and ends in the next.
      cmds.push_back(filler(0));
      cmds.push_back(ledger(a));
      cmds.push_back(flush(0));
      int at = 0;
      // Sums all but the last two commands, which gives the start of the ledger drawing. One
      // 16-byte filler puts it at 16 and the cut at 24.
      for (size_t k = 0; k + 2 < cmds.size(); ++k) at += int(out_.commands[size_t(cmds[k])].bytes.size());
      emit(0, cmds, pace, at + 8);
    } else {
      for (unsigned k = unsigned(rng_() % 4); k > 0; --k) cmds.push_back(filler(0));
      cmds.push_back(ledger(a));
      cmds.push_back(flush(0));
      emit(0, cmds, pace);
    }
    for (int d = firstOfBatch; d < int(out_.datagrams.size()); ++d)
      if (out_.datagrams[size_t(d)].lane == 0) out_.datagrams[size_t(d)].catchUpFor = catchUpFor;
  }
  // The tail: idle N_FLUSH, so that the last losses are reported.
  tailFrom_ = int(out_.datagrams.size());
  for (int k = 0; k < shape_.tail; ++k) emit(0, {flush(0)}, 20000);
  for (int d = tailFrom_; d < int(out_.datagrams.size()); ++d) protect_[size_t(d)] = true;
  plan();
}

// Turns the finished tables into steps. It changes no datagram content, only what is sent, when
// and how often.
void Builder::plan() {
  const int n = int(out_.datagrams.size());
  // Lane 0's datagrams in order, and which may be impaired.
  std::vector<int> lane0;
  for (int d = 0; d < n; ++d)
    if (out_.datagrams[size_t(d)].lane == 0) lane0.push_back(d);
  // Protects the lane 0 datagrams on both sides of each event or gap, so neither is lost or moved
  // across it. An index equal to n has only the earlier neighbour.
  for (int b : boundary_) {
    if (b < n) protect_[size_t(b)] = true;
    auto it = std::lower_bound(lane0.begin(), lane0.end(), b);
    if (it != lane0.begin()) protect_[size_t(*std::prev(it))] = true;
    if (it != lane0.end()) protect_[size_t(*it)] = true;
  }
  const Impairments& im = shape_.impair;
  if (!im.fromFirst)
    for (size_t k = 0; k < lane0.size() && k < 8; ++k) protect_[size_t(lane0[k])] = true;

  std::mt19937_64 rng(shape_.seed ^ 0x6E6574776F726Bull);
  size_t ev = 0;
  std::vector<Event> events = events_;
  // Must be stable: events at the same index keep the order in which the batches filed them.
  std::stable_sort(events.begin(), events.end(), [](const Event& x, const Event& y) { return x.before < y.before; });
  auto send = [&](int d, bool dup, int pace) {
    Step s;
    s.kind = Step::Send;
    s.datagram = d;
    s.dup = dup;
    s.paceUs = pace;
    s.catchUpFor = out_.datagrams[size_t(d)].catchUpFor;
    out_.steps.push_back(s);
    if (dup) out_.duplicates++;
  };
  // Emits the events due up to and including this index, ahead of its datagram. The cursor only
  // moves forward.
  auto flush_events = [&](int before) {
    while (ev < events.size() && events[ev].before <= before) out_.steps.push_back(events[ev++].step);
  };
  // The first datagrams in the order asked (all of the server's: the
  // second sender and the events come later), at once.
  size_t next = 0;
  if (!im.firstOrder.empty()) {
    flush_events(0);
    for (size_t k = 0; k < im.firstOrder.size(); ++k) {
      const int d = im.firstOrder[k];
      bool again = false;
      for (size_t j = 0; j < k; ++j) again |= im.firstOrder[j] == d;
      send(d, again, k == 0 ? pace_[size_t(d)] : 0);
      // The main loop resumes after the highest index named. An order of 1, 0, 0 sends the second
      // 0 as a duplicate and resumes at 2; a lower index left out is never sent.
      next = std::max(next, size_t(d) + 1);
    }
  }
  std::vector<std::pair<int, int>> dups;  // (datagram, sends to wait)
  std::vector<bool> prevWeak(size_t(n), false);
  {
    int prev = -1;
    for (int d : lane0) {
      prevWeak[size_t(d)] = prev >= 0 && out_.datagrams[size_t(prev)].weak;
      prev = d;
    }
  }
  for (size_t d = next; d < size_t(n); ++d) {
    flush_events(int(d));
    const StreamDatagram& dg = out_.datagrams[d];
    const bool free = dg.lane == 0 && !protect_[d];
    // One draw decides everything, in separate bands: losses from 0, duplicates from 300,
    // reordering from 500. The limits on the rates keep the bands apart, so a datagram meets at
    // most one of them.
    const unsigned r = unsigned(rng() % 1000);
    if (free && !prevWeak[d] && r < unsigned(im.lossPermille)) continue;  // lost
    if (free && r >= 500 && r < 500u + unsigned(im.reorderPermille)) {
      // Held back behind the next h datagrams of lane 0, all of which are
      // free, follow without an event and are not lost.
      const int h = 1 + int(rng() % unsigned(std::max(1, im.maxHold)));
      std::vector<size_t> ahead;
      for (size_t e = d + 1; e < size_t(n) && int(ahead.size()) < h; ++e) {
        if (out_.datagrams[e].lane != 0) break;
        if (protect_[e] || boundary_.count(int(e))) break;
        ahead.push_back(e);
      }
      // With d at 20 and h at 2 the order becomes 21, 22, 20, and the loop goes on at 23. The
      // datagrams moved ahead get no draw of their own. If too few qualify, d is sent in its
      // normal place.
      if (int(ahead.size()) == h) {
        const int since = int(out_.steps.size());
        send(int(ahead[0]), false, pace_[d]);
        for (size_t k = 1; k < ahead.size(); ++k) send(int(ahead[k]), false, 0);
        send(int(d), false, 0);
        out_.steps.back().heldSince = since;
        d = ahead.back();
        continue;
      }
    }
    send(int(d), false, pace_[d]);
    if (free && r >= 300 && r < 300u + unsigned(im.dupPermille)) dups.push_back({int(d), int(rng() % 4)});
    // Duplicates a few datagrams later, and before the next event.
    const bool eventNext = boundary_.count(int(d) + 1) || d + 1 == size_t(n);
    for (auto it = dups.begin(); it != dups.end();) {
      // A wait of 0 sends the copy right after the original, a wait of 2 after two more ordinary
      // sends. Before an event or the end, every waiting copy goes out.
      if (it->second-- <= 0 || eventNext) {
        send(it->first, true, 0);
        it = dups.erase(it);
      } else {
        ++it;
      }
    }
  }
  flush_events(n);
  for (Step& st : out_.steps)
    if (st.kind == Step::Send && st.datagram >= tailFrom_) st.tail = true;
  // Filled once the step list is final, since it stores step indices. The first Send of a datagram
  // sets its entry, duplicates leave it alone, and lost ones stay at -1.
  out_.sentAt.assign(size_t(n), -1);
  for (size_t k = 0; k < out_.steps.size(); ++k) {
    const Step& s = out_.steps[k];
    if (s.kind == Step::Send && out_.sentAt[size_t(s.datagram)] < 0) out_.sentAt[size_t(s.datagram)] = int(k);
    if (s.kind == Step::FloodOff) out_.floodEnds.push_back(int(k));
  }
}

}  // namespace

// The builder writes straight into s through its reference, so s is complete only when build()
// returns.
Stream build_stream(const StreamShape& shape) {
  Stream s;
  Builder b(shape, s);
  b.build();
  return s;
}

}  // namespace adv
