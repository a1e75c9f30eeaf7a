// Device-redirection test helpers: a client context whose session looks
// connected to a loopback server, loopback TCP pairs, the device-manager peer
// (tests/peer/dm_peer.py) as a child driven over pipes, and a serial device
// layer backed by a pseudo-terminal pair.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/intr.h"
#include "client/client.h"
#include "rdd/rdd.h"
#include "rdd/rdd_kiru.h"
#include "rdd/rdd_ser.h"
#include "session/session.h"

namespace zeltest {

// Gives two lower-case digits per byte, so "\x61\x10" becomes "6110"; compare with upper-case text
// only after changing case.
inline std::string hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  // Bytes are taken as unsigned: a signed char of 0x80 or more would make c >> 4 negative and
  // index outside the digit table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Inverse of hex() for either case. An odd last digit is dropped ("611" gives one byte, 0x61), and
// a pair that does not start as a hexadecimal number makes std::stoi throw.
inline std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// The port is given in host byte order. Port 0 in a bind lets the kernel choose a free one, which
// TcpPair relies on.
inline sockaddr_in loopback(uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Waits until pred holds or ms pass.
inline bool eventually(const std::function<bool()>& pred, int ms = 5000) {
  // Only the sleeps are counted, 500 of them for the default 5000 ms, so a slow pred stretches the
  // real wait.
  for (int i = 0; i < ms / 10; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the final sleep; it also means pred is tried once when ms is below 10.
  return pred();
}

// A connected loopback TCP pair: client (the library's end) and server.
struct TcpPair {
  int client = -1, server = -1;
  sockaddr_in serverAddr{};  // the address the client connected to
  TcpPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    socklen_t len = sizeof serverAddr;
    // Reads back the port the kernel picked for port 0, so that the connect below has a real
    // address.
    getsockname(l, reinterpret_cast<sockaddr*>(&serverAddr), &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    // One thread can do both ends: the kernel completes the handshake from the listen backlog, so
    // connect returns before accept is called.
    connect(client, reinterpret_cast<sockaddr*>(&serverAddr), sizeof serverAddr);
    server = accept(l, nullptr, nullptr);
    close(l);
  }
  // Closes the server end only; whoever uses client has to close it.
  ~TcpPair() {
    if (server >= 0) close(server);
  }
};

// A client context whose session seems connected to 127.0.0.1.
struct RddCtx {
  KivCtx* ctx = nullptr;
  KivRDD* rdd = nullptr;
  RddCtx() {
    intr_init();
    ctx = kivCtxNew();
    rdd = kivClientGetRDD(ctx);
    KivSession* s = kivClientGetSession(ctx);
    // This socket is never connected. It only gives the session a valid descriptor, while the
    // addresses below are filled in by hand.
    s->fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = loopback(40000), remote = loopback(7009);
    std::memcpy(&s->localAddr, &local, sizeof local);
    std::memcpy(&s->remoteAddr, &remote, sizeof remote);
    std::memcpy(&rdd->server, &remote, sizeof remote);
    rdd->own.family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", rdd->own.addr);
  }
  ~RddCtx() { kivCtxDelete(ctx); }
};

inline rdd_addr addr4(const char* ip) {
  rdd_addr a{};
  a.family = AF_INET;
  inet_pton(AF_INET, ip, a.addr);
  return a;
}

// Reads one device packet from a socket (bounded wait); false on time-out.
struct RawPacket {
  // Numbers are in host byte order after read_packet; len counts the 16 header bytes as well as
  // the payload.
  uint16_t magic = 0, len = 0, cmd = 0, val = 0;
  uint8_t addr = 0, endp = 0;
  uint16_t rfu = 0;
  int32_t status = 0;
  std::string payload;
};

// The limit ms covers all n bytes together, not each read. False means time-out, error or end of
// stream, and bytes already taken from the socket are then lost.
inline bool read_exact(int fd, void* buf, size_t n, int ms) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got < n) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, left) <= 0) return false;
    ssize_t r = read(fd, p + got, n - got);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// Header and payload each get their own ms, and each skipped packet starts the wait anew, so a
// call can last longer than ms.
inline bool read_packet(int fd, RawPacket& p, int ms = 5000, bool skipBeats = true) {
  for (;;) {
    uint8_t h[16];
    if (!read_exact(fd, h, 16, ms)) return false;
    p.magic = uint16_t(h[0] << 8 | h[1]);
    p.len = uint16_t(h[2] << 8 | h[3]);
    p.cmd = uint16_t(h[4] << 8 | h[5]);
    p.val = uint16_t(h[6] << 8 | h[7]);
    p.addr = h[8];
    p.endp = h[9];
    p.rfu = uint16_t(h[10] << 8 | h[11]);
    // Each byte is widened to uint32_t first, because shifting a promoted int of 0x80 or more by
    // 24 would reach the sign bit.
    p.status = int32_t(uint32_t(h[12]) << 24 | uint32_t(h[13]) << 16 | uint32_t(h[14]) << 8 | h[15]);
    // A len of 20 means 4 payload bytes; a len below 16 gives an empty payload instead of a
    // negative size.
    p.payload.assign(p.len > 16 ? p.len - 16 : 0, '\0');
    if (!p.payload.empty() && !read_exact(fd, p.payload.data(), p.payload.size(), ms)) return false;
    // Skipped only after its payload has been read, so the next header starts at the right byte.
    if (skipBeats && p.cmd == 0x34) continue;
    return true;
  }
}

// Builds what read_packet parses. plen and magic let a test send a header that disagrees with the
// payload: by default 4 payload bytes give a length field of 20 (00 14), while plen=100 writes 100
// and still appends just those 4 bytes. Byte 9, the endp field, stays zero.
inline std::string packet(uint16_t cmd, uint16_t val, uint8_t addr, const std::string& payload = "",
                          uint16_t rfu = 0, int32_t status = 0, int plen = -1, uint16_t magic = 0x4B57) {
  const uint16_t len = uint16_t(plen >= 0 ? plen : int(16 + payload.size()));
  std::string s(16, '\0');
  auto put16 = [&](int o, uint16_t v) { s[o] = char(v >> 8); s[o + 1] = char(v); };
  put16(0, magic);
  put16(2, len);
  put16(4, cmd);
  put16(6, val);
  s[8] = char(addr);
  put16(10, rfu);
  const uint32_t st = uint32_t(status);
  s[12] = char(st >> 24);
  s[13] = char(st >> 16);
  s[14] = char(st >> 8);
  s[15] = char(st);
  return s + payload;
}

inline void send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of a SIGPIPE that would end the test program; the caller is not
    // told of the failure.
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// The device-manager peer as a child process: one command line in, one
// answer line out.
class DmPeer {
 public:
  DmPeer() {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child drops the parent's ends; if it kept in[1] open it would never see end of input
      // when the parent closes to_.
      close(in[1]);
      close(out[0]);
      std::string script = std::string(ZEL_SOURCE_DIR) + "/tests/peer/dm_peer.py";
      execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the test program by fork.
      _exit(127);
    }
    // The parent drops the child's ends. With out[1] still open here, read_line could not see end
    // of file when the child dies and would wait for its full time-out.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // Commands may be sent only after this greeting. A failed fork or exec also ends here, as "err
    // peer-gone", and leaves ok() false.
    ok_ = read_line(15000) == "ready";
  }
  ~DmPeer() {
    if (pid_ > 0) {
      const char q[] = "quit\n";
      if (write(to_, q, sizeof q - 1) < 0) {
      }
      // Gives the child about 3 s (300 times 10 ms) to end by itself; after that it is killed and
      // reaped.
      for (int i = 0; i < 300; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          // Marks the child as reaped, so the kill below cannot hit a process that has since been
          // given the same number.
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
  }
  bool ok() const { return ok_; }

  // Sends a command; the answer's words as key=value (the first word as
  // "status").
  std::map<std::string, std::string> cmd(const std::string& c, int ms = 30000) {
    std::string line = c + "\n";
    if (write(to_, line.data(), line.size()) != ssize_t(line.size())) return {{"status", "err write"}};
    std::string answer = read_line(ms);
    std::map<std::string, std::string> m;
    std::istringstream is(answer);
    std::string w;
    is >> w;
    // For an error such as "err peer-timeout" the status is "err" and the second word becomes a
    // key with an empty value. If a key repeats, the last value wins.
    m["status"] = w;
    while (is >> w) {
      auto eq = w.find('=');
      if (eq == std::string::npos)
        m[w] = "";
      else
        m[w.substr(0, eq)] = w.substr(eq + 1);
    }
    m["raw"] = answer;
    return m;
  }
  bool ok_cmd(const std::string& c, int ms = 30000) { return cmd(c, ms)["status"] == "ok"; }

  // Received lines with this word, as texts.
  std::vector<std::string> lines(const std::string& word, int count = 1, int timeoutS = 10, int start = 0,
                                 const std::string& match = "") {
    std::string c = "lines word=" + word + " count=" + std::to_string(count) + " timeout=" +
                    std::to_string(timeoutS) + " start=" + std::to_string(start);
    // Sent as hexadecimal because the command line is split at spaces and a match text may contain
    // them.
    if (!match.empty()) c += " match=" + hex(match);
    // Waits 20 s longer than the peer was told to, so that the peer's own time-out answer arrives
    // before this side gives up.
    auto m = cmd(c, (timeoutS + 20) * 1000);
    std::vector<std::string> out;
    // A failed command has no n, which reads as 0 and gives an empty vector.
    const int n = std::atoi(m["n"].c_str());
    for (int i = 0; i < n; i++) out.push_back(unhex(m["l" + std::to_string(i)]));
    return out;
  }

 private:
  // Returns one line without its newline, or a text starting with "err". Bytes after the newline
  // stay in buf_ for the next call, and a line already buffered is returned even if no time is
  // left.
  std::string read_line(int ms) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      int left =
          int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return "err peer-timeout";
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return "err peer-timeout";
      char b[4096];
      ssize_t n = read(from_, b, sizeof b);
      if (n <= 0) return "err peer-gone";
      buf_.append(b, size_t(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool ok_ = false;
  std::string buf_;
};

// The key=value tokens of a line (the first token is the word).
inline std::map<std::string, std::string> keys_of(const std::string& line) {
  std::map<std::string, std::string> m;
  std::istringstream is(line);
  std::string w;
  bool first = true;
  while (is >> w) {
    auto eq = w.find('=');
    std::string k = eq == std::string::npos ? w : w.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : w.substr(eq + 1);
    if (first) {
      m["__word__"] = k;
      first = false;
      continue;
    }
    // The first value of a repeated key is kept, unlike in DmPeer::cmd, where the last one wins.
    if (!m.count(k)) m[k] = v;
  }
  return m;
}

// A serial device layer with port 0 only: the port is the slave side of a
// pseudo-terminal pair in raw mode; the test holds the master as the wire.
struct PtyPort {
  int master = -1, slave = -1;
  // Atomic because stop must come from another thread to end a read that is still looping on this
  // flag.
  std::atomic<int> running{0};
  std::atomic<int> speed{0};
  std::atomic<int> flushes{0};
  KivSerDev dev{};
};

// The factory receives only a port number, so it finds the current PtyPort here; the reference
// lets PtyLayer set and clear it. Only one layer can be installed at a time.
inline PtyPort*& pty_port() {
  static PtyPort* p = nullptr;
  return p;
}

inline PtyPort* pty_of(KivSerDev* d) { return static_cast<PtyPort*>(d->user); }

inline KivSerDev* pty_factory(int port) {
  if (port != 0 || !pty_port()) return nullptr;
  PtyPort* p = pty_port();
  KivSerDev* d = &p->dev;
  kivSerInit(d);
  d->port = 0;
  // Lets each callback get back from the device to its PtyPort through pty_of.
  d->user = p;
  d->start = [](KivSerDev* x) -> int32_t { pty_of(x)->running = 1; return 1; };
  d->stop = [](KivSerDev* x) -> int32_t { pty_of(x)->running = 0; return 1; };
  d->write = [](KivSerDev* x, const uint8_t* data, int32_t len) -> int32_t {
    return int32_t(write(pty_of(x)->slave, data, size_t(len)));
  };
  d->read = [](KivSerDev* x, uint8_t* buf, int32_t len, int32_t* err, int32_t) -> int32_t {
    PtyPort* p = pty_of(x);
    // Waits for data while the port runs.
    while (p->running) {
      pollfd pf{p->slave, POLLIN, 0};
      // The wait is cut into 50 ms pieces so that a stop is noticed soon; read then returns 0. A
      // failed read returns -1 with errno in *err, which is otherwise left alone.
      if (poll(&pf, 1, 50) > 0) {
        ssize_t n = read(p->slave, buf, size_t(len));
        if (n < 0) *err = errno;
        return int32_t(n);
      }
    }
    return 0;
  };
  d->speed = [](KivSerDev* x, int32_t bps) -> int32_t { pty_of(x)->speed = bps; return 1; };
  // Only counts the calls; data waiting in the pair is not discarded.
  d->flush = [](KivSerDev* x, int32_t) -> int32_t { pty_of(x)->flushes++; return 1; };
  d->getModem = [](KivSerDev*, int32_t* lines) -> int32_t { *lines = 0x1234; return 1; };
  return d;
}

// Installs the pseudo-terminal layer for the life of the object.
struct PtyLayer {
  PtyPort port;
  PtyLayer() {
    port.master = posix_openpt(O_RDWR | O_NOCTTY);
    // grantpt and unlockpt have to come before the slave side is opened.
    grantpt(port.master);
    unlockpt(port.master);
    port.slave = open(ptsname(port.master), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(port.slave, &t);
    // Raw mode stops echo, line buffering and newline or control-character handling, so bytes pass
    // through unchanged both ways.
    cfmakeraw(&t);
    tcsetattr(port.slave, TCSANOW, &t);
    tcgetattr(port.master, &t);
    cfmakeraw(&t);
    tcsetattr(port.master, TCSANOW, &t);
    pty_port() = &port;
    // The release callback does nothing because the device is a member of port and lives as long
    // as this object.
    zel::rdd_ser_set_device_layer(pty_factory, [](KivSerDev*) {});
  }
  ~PtyLayer() {
    // The layer goes first, so that no new device is made on descriptors about to be closed.
    // Devices handed out earlier point into port and must be out of use by now.
    zel::rdd_ser_set_device_layer(nullptr, nullptr);
    pty_port() = nullptr;
    close(port.slave);
    close(port.master);
  }
};

}  // namespace zeltest
