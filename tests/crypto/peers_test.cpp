// The big-number code against programs outside the process: a Diffie-Hellman
// peer and a DSA verifier in Python integers, and OpenSSL's command-line
// primality check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "crypto/bigarith.h"
#include "crypto/bn_oracle.h"
#include "crypto/dh.h"
#include "crypto/dsa.h"
#include "crypto/dsa_oracle.h"
#include "crypto/dsatables.h"
#include "crypto/random.h"

using namespace bntest;

namespace {

const char* kPython = "/usr/bin/python3";

// Runs cmd through the shell and returns its standard output. popen gives one direction only, so
// the input goes through a file, written and closed before the command starts. The file name holds
// just the process id, so calls within one process must not overlap. The exit status is not
// returned: callers see a failed program by its output.
std::string run(const std::string& cmd, const std::string& input = "") {
  std::string tmp = "/tmp/zel_peer_in_" + std::to_string(getpid());
  FILE* in = std::fopen(tmp.c_str(), "w");
  std::fputs(input.c_str(), in);
  std::fclose(in);
  FILE* p = popen((cmd + " < " + tmp).c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  std::remove(tmp.c_str());
  return out;
}

// FAIL() returns from this function alone, so the calling test goes on after the failure is
// recorded.
void need(const char* path, const char* package) {
  if (access(path, X_OK) != 0) FAIL() << path << " is missing: install the Debian package " << package;
}

// Brings a number to the form the Python side is compared in as text: lower case without leading
// zeros, so "000A1F" becomes "a1f" and zero stays "0".
std::string lower_hex(const Bignum* n) {
  std::string h = to_hex(n);
  for (auto& c : h) c = char(std::tolower(c));
  size_t z = h.find_first_not_of('0');
  return z == std::string::npos ? "0" : h.substr(z);
}

TEST(Peers, DiffieHellmanAgreesWithAPythonPeer) {
  need(kPython, "python3");
  DiffieHellmanSet* set = InitDiffieHellmanSet(bigBits(&g1q), &g1p, &g1q, &g1a);
  for (int i = 0; i < 3; ++i) {
    BigPtr x, gx, shared;
    DiffieHellmanInit(set, x, gx, nullptr);
    // The peer gets our public value as its argument and prints its own public value on the first
    // line and the shared secret on the second; our side then derives the secret from x and the
    // peer's value.
    std::string out = run(std::string(kPython) + " " + ZEL_SOURCE_DIR + "/tests/crypto/dh_peer.py " + lower_hex(gx));
    size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    Bn theirs = hex(out.substr(0, nl).c_str());
    std::string theirs_shared = out.substr(nl + 1);
    while (!theirs_shared.empty() && theirs_shared.back() == '\n') theirs_shared.pop_back();
    BigPtr y(make(theirs.get()));
    ASSERT_EQ(DiffieHellmanGenKey(set, y, x, shared), 1);
    EXPECT_EQ(lower_hex(shared), theirs_shared) << i;
  }
  freeDiffieHellmanSet(set);
}

TEST(Peers, ServerSizeSignaturesVerifyInPython) {
  need(kPython, "python3");
  auto server = read_json_objects(source_path("tests/peer/keys/server_key.json"));
  auto& s = server[0];
  Bn p = hex(s["p"].c_str()), q = hex(s["q"].c_str()), g = hex(s["g"].c_str());
  EGParams params = {make(p.get()), make(q.get()), make(g.get())};
  EGKeySet* k = genEGKeySet(&params, 512, 160, nullptr);
  std::string input;
  // One input line is p, q, g, y, hash, r and s, separated by spaces; the first four are the same
  // for all signatures.
  std::string prefix = s["p"] + " " + s["q"] + " " + s["g"] + " " + lower_hex(k->publicKey->y) + " ";
  for (int i = 0; i < 4; ++i) {
    BigPtr hash, kseed;
    bigRand(20, hash, 1);
    bigRand(20, kseed, 1);
    DSASig* sig = DSASign(hash, k->privateKey, kseed);
    input += prefix + lower_hex(hash) + " " + lower_hex(sig->r) + " " + lower_hex(sig->s) + "\n";
    // The same signature over another hash must fail.
    hash->words[2] ^= 0x100;
    // Only one bit of the hash differs from the line before, while r and s are unchanged.
    input += prefix + lower_hex(hash) + " " + lower_hex(sig->r) + " " + lower_hex(sig->s) + "\n";
    freeDSASig(sig);
  }
  // Four rounds of a good line and a changed one give eight verdicts, 1 and 0 in turn.
  EXPECT_EQ(run(std::string(kPython) + " " + ZEL_SOURCE_DIR + "/tests/crypto/dsa_verify.py", input),
            "1\n0\n1\n0\n1\n0\n1\n0\n");
  freeEGKeys(k);
  freeBignum(params.p);
  freeBignum(params.q);
  freeBignum(params.g);
}

TEST(Peers, PrimalityAgreesWithOpenSSLsCommand) {
  need("/usr/bin/openssl", "openssl");
  std::mt19937_64 rng(70);
  std::vector<Bn> numbers;
  // 0xFD is 253 = 11 * 23, and 0x231 is 561 = 3 * 11 * 17, a Carmichael number; 0xFB (251) and
  // 0x101 (257) are primes.
  for (const char* h : {"FB", "FD", "101", "231", "A0A1", "FFFFFFFB", "FFFFFFFF"}) numbers.push_back(hex(h));
  for (int i = 0; i < 40; ++i) {
    Bn n = random_bn(rng, 1 + int(rng() % 6));
    // An odd number keeps the check from being settled by a factor of 2.
    BN_set_bit(n.get(), 0);
    numbers.push_back(std::move(n));
  }
  BigPtr pr;
  // Random numbers may all turn out composite, so a prime of about 200 bits is added to the list.
  getPrime(200, pr, nullptr);
  numbers.push_back(to_bn(pr));
  for (const auto& n : numbers) {
    std::string out = run("/usr/bin/openssl prime -hex " + to_hex(n.get()));
    // The text " is prime" does not occur within "is not prime", so the two answers cannot be
    // confused; output with neither stops the test.
    bool is_prime = out.find(" is prime") != std::string::npos;
    ASSERT_TRUE(is_prime || out.find("is not prime") != std::string::npos) << out;
    BigPtr b(make(n.get()));
    EXPECT_EQ(primeTest(b), is_prime ? 1 : 0) << to_hex(n.get());
  }
}

TEST(Peers, FingerprintMatchesTheTestServers) {
  need(kPython, "python3");
  EGParams* e = lookupDSAParamsInTable("params_x1", 6, nullptr, nullptr);
  EGKeySet* k = genEGKeySet(e, 1024, 160, nullptr);
  unsigned char fp[16];
  ASSERT_EQ(md5DSAFingerprint(k->publicKey, fp), 1);
  char hexfp[33];
  // Each call writes two digits and a terminator, which the next call overwrites; the last one
  // lands in hexfp[32].
  for (int i = 0; i < 16; ++i) std::snprintf(hexfp + 2 * i, 3, "%02x", fp[i]);
  std::string script = "import sys; sys.path.insert(0, sys.argv[1]); from zelpeer import dsa; "
                       "v = [int(x, 16) for x in sys.argv[2:]]; print(dsa.fingerprint(*v))";
  // The script stands in single quotes for the shell, so it must not contain one itself.
  std::string cmd = std::string(kPython) + " -c '" + script + "' " + ZEL_SOURCE_DIR + "/tests/peer " +
                    lower_hex(e->p) + " " + lower_hex(e->q) + " " + lower_hex(e->g) + " " +
                    lower_hex(k->publicKey->y);
  EXPECT_EQ(run(cmd), std::string(hexfp) + "\n");
  freeEGKeys(k);
  freeEGParams(e);
}

}  // namespace
