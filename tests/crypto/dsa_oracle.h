// Test helpers for DSA: the generator's JSON files (flat objects of
// hexadecimal strings), and a plain DSA signer and verifier on OpenSSL's BN
// arithmetic, independent of the library.
#pragma once

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/bn_oracle.h"
#include "crypto/dsa.h"

namespace bntest {

using JsonObject = std::map<std::string, std::string>;

// The objects of a JSON file holding one flat object or a list of them.
inline std::vector<JsonObject> read_json_objects(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  std::vector<JsonObject> out;
  std::regex obj(R"(\{[^{}]*\})"), kv(R"re("(\w+)"\s*:\s*("([^"]*)"|(-?\d+)))re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), obj); it != std::sregex_iterator(); ++it) {
    JsonObject o;
    std::string body = it->str();
    for (auto k = std::sregex_iterator(body.begin(), body.end(), kv); k != std::sregex_iterator(); ++k)
      o[(*k)[1]] = (*k)[3].matched ? (*k)[3].str() : (*k)[4].str();
    out.push_back(o);
  }
  return out;
}

inline std::string source_path(const std::string& rel) { return std::string(ZEL_SOURCE_DIR) + "/" + rel; }

// r = (g^k mod p) mod q, s = k^-1 (h + x r) mod q.
inline void bn_dsa_sign(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* x, const BIGNUM* h,
                        const BIGNUM* k, BIGNUM* r, BIGNUM* s) {
  Ctx ctx(BN_CTX_new());
  Bn t = new_bn(), kinv(BN_mod_inverse(nullptr, k, q, ctx.get()));
  BN_mod_exp(t.get(), g, k, p, ctx.get());
  BN_nnmod(r, t.get(), q, ctx.get());
  BN_mod_mul(t.get(), x, r, q, ctx.get());
  BN_mod_add(t.get(), t.get(), h, q, ctx.get());
  BN_mod_mul(s, kinv.get(), t.get(), q, ctx.get());
}

inline bool bn_dsa_verify(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* y, const BIGNUM* h,
                          const BIGNUM* r, const BIGNUM* s) {
  if (BN_is_zero(r) || BN_is_zero(s) || BN_cmp(r, q) >= 0 || BN_cmp(s, q) >= 0) return false;
  Ctx ctx(BN_CTX_new());
  Bn w(BN_mod_inverse(nullptr, s, q, ctx.get())), u1 = new_bn(), u2 = new_bn(), a = new_bn(), b = new_bn();
  BN_mod_mul(u1.get(), h, w.get(), q, ctx.get());
  BN_mod_mul(u2.get(), r, w.get(), q, ctx.get());
  BN_mod_exp(a.get(), g, u1.get(), p, ctx.get());
  BN_mod_exp(b.get(), y, u2.get(), p, ctx.get());
  BN_mod_mul(a.get(), a.get(), b.get(), p, ctx.get());
  BN_nnmod(a.get(), a.get(), q, ctx.get());
  return BN_cmp(a.get(), r) == 0;
}

// A public key record over copies of the four numbers (freed with
// freeEGPublicKey).
inline EGPublicKey* make_public(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* y) {
  auto* k = static_cast<EGPublicKey*>(clib_malloc(sizeof(EGPublicKey)));
  k->p = make(p);
  k->q = make(q);
  k->g = make(g);
  k->y = make(y);
  return k;
}

}  // namespace bntest
