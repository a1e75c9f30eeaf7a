#include "crypto/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "crypto/bigarith.h"
#include "crypto/prf.h"
#include "crypto/sha1.h"
#include "crypto/wipe.h"

namespace {

struct Pool {
  bool seeded = false;
  unsigned char secret[64];
  unsigned char seed[64];
  unsigned char chainMD5[20];
  unsigned char chainSHA1[20];
  unsigned char pool[80];
  int remaining = 0;
};

std::mutex poolLock;
Pool pool;

int readUrandom(unsigned char* p, size_t n) {
  int fd;
  do {
    fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fd);
      return -1;
    }
    p += got;
    n -= size_t(got);
  }
  return close(fd) == 0 ? 0 : -1;
}

void refill(Pool& s) {
  P_hash(5 | PHASH_CHAIN_IN | PHASH_CHAIN_OUT, s.secret, 32, s.seed, 64, s.pool, 80, s.chainMD5);
  P_hash(1 | PHASH_XOR | PHASH_CHAIN_IN | PHASH_CHAIN_OUT, s.secret + 32, 32, s.seed, 64, s.pool, 80, s.chainSHA1);
  s.remaining = 80;
}

// Bytes of a number's little-endian image that randomize can change while
// the number keeps its length: every whole 20-byte chunk, and the first byte
// of a shorter last chunk.
size_t mutableBytes(size_t size) { return size >= 20 ? size - size % 20 + (size % 20 ? 1 : 0) : (size ? 1 : 0); }

// True when no number that randomize can reach from e is at or above bound:
// randomize never lengthens a number, and at its length it changes only the
// bytes above, so setting those to 0xFF gives the largest reachable value.
bool boundUnreachable(const Bignum* e, const Bignum* bound) {
  const int len = zel::big_len(e);
  const size_t size = size_t(4 * len);
  std::vector<unsigned char> buf(size);
  bigToBuf(e, int(size), buf.data());
  std::fill(buf.begin(), buf.begin() + long(mutableBytes(size)), 0xFF);
  zel::BigPtr top;
  bufToBig(buf.data(), int(size), top);
  return bigCompare(top, bound) < 0;
}

}  // namespace

extern "C" {

int truerand(void* buf, int n) {
  if (n <= 0) return 0;
  unsigned char* p = static_cast<unsigned char*>(buf);
  size_t want = size_t(n);
  while (want > 0) {
    ssize_t got = getrandom(p, want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return readUrandom(p, want);
    p += got;
    want -= size_t(got);
  }
  return 0;
}

void PRFbytes(unsigned char* out, int n) {
  std::lock_guard<std::mutex> guard(poolLock);
  if (!pool.seeded) {
    if (truerand(pool.secret, 64) < 0 || truerand(pool.seed, 64) < 0 || truerand(pool.chainMD5, 20) < 0 ||
        truerand(pool.chainSHA1, 20) < 0)
      handle_exception(1, "PRFbytes: the system random source failed\n");
    pool.seeded = true;
    pool.remaining = 0;
  }
  while (n > 0) {
    if (pool.remaining == 0) refill(pool);
    const int take = std::min(n, pool.remaining);
    std::memcpy(out, pool.pool + 80 - pool.remaining, size_t(take));
    pool.remaining -= take;
    out += take;
    n -= take;
  }
}

int randomBytes(unsigned char* buf, int n, int kind) {
  if (kind == 1) PRFbytes(buf, n);
  return 1;
}

void bigRand(int nbytes, Bignum* n, int /*kind*/) {
  if (nbytes < 0) nbytes = 0;
  std::vector<unsigned char> buf(size_t(nbytes) + 1);
  PRFbytes(buf.data(), nbytes);
  bufToBig(buf.data(), nbytes, n);
  zel::secure_zero(buf.data(), buf.size());
}

void randomize(Bignum* n) {
  const size_t size = size_t(4 * n->length);
  std::vector<unsigned char> buf(size);
  bigToBuf(n, int(size), buf.data());
  unsigned char digest[20];
  size_t at = 0;
  while (size - at >= 20) {
    sha1(buf.data() + at, 20, digest);
    std::memcpy(buf.data() + at, digest, 20);
    at += 20;
  }
  if (at < size) {
    sha1(buf.data() + at, 1, digest);
    buf[at] = digest[0];
  }
  bufToBig(buf.data(), int(size), n);
  zel::secure_zero(buf.data(), buf.size());
  zel::secure_zero(digest, sizeof digest);
}

int getRandBetween(const Bignum* a, const Bignum* b, Bignum* out, int /*kind*/, const Bignum* seed) {
  const Bignum* lo = b;
  const Bignum* hi = a;
  if (bigCompare(a, b) < 0) {
    lo = a;
    hi = b;
  }
  zel::BigPtr range, c, bound, e, t;
  bigsub(hi, lo, range);
  range->sign = 1;
  if (bigCompare(range, two) < 0) handle_exception(1, "getRandBetween Error: numbers must differ by at least 2\n");
  bigLeftShift(one, bigBits(range), c);
  bigMod(c, range, bound);

  if (seed) {
    bigCopy(seed, e);
    // Below 20 bytes randomize changes only the lowest byte: 256 steps visit
    // every value it can reach.
    int shortSteps = 0;
    while (bigCompare(e, bound) < 0) {
      if (boundUnreachable(e, bound) || (zel::big_len(e) < 5 && ++shortSteps > 256)) {
        handle_exception(0, "getRandBetween: the seed never reaches the bound\n");
        return -1;
      }
      randomize(e);
    }
  } else {
    const int nbytes = 4 * c->length;
    std::vector<unsigned char> buf(static_cast<size_t>(nbytes));
    do {
      PRFbytes(buf.data(), nbytes);
      bufToBig(buf.data(), nbytes, e);
    } while (bigCompare(e, bound) < 0);
    zel::secure_zero(buf.data(), buf.size());
  }
  e->sign = 1;
  bigMod(e, range, t);
  bigAdd(t, lo, out);
  return 0;
}

}  // extern "C"

namespace zel {

void prf_pool_set_for_test(const unsigned char* secret, const unsigned char* seedBytes, const unsigned char* chainMD5,
                           const unsigned char* chainSHA1) {
  std::lock_guard<std::mutex> guard(poolLock);
  std::memcpy(pool.secret, secret, 64);
  std::memcpy(pool.seed, seedBytes, 64);
  std::memcpy(pool.chainMD5, chainMD5, 20);
  std::memcpy(pool.chainSHA1, chainSHA1, 20);
  pool.seeded = true;
  pool.remaining = 0;
}

}  // namespace zel
