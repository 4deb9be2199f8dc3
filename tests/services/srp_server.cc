#include "tests/services/srp_server.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>

#include "platform/settings.h"

namespace services {

namespace {

struct BnFree {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnContext = std::unique_ptr<BN_CTX, BnFree>;

constexpr int kSecretBits = 256;
constexpr std::size_t kHashLength = 32;

Bn NewBn() { return Bn(BN_new()); }

Bn FromBytes(const SrpBytes& bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Minimal big-endian bytes (none for zero).
SrpBytes Bytes(const BIGNUM* number) {
  SrpBytes bytes(static_cast<std::size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, bytes.data());
  return bytes;
}

// Big-endian bytes left-padded with zeros to `length`; `number` must fit.
SrpBytes Pad(const BIGNUM* number, std::size_t length) {
  SrpBytes bytes(length);
  BN_bn2binpad(number, bytes.data(), static_cast<int>(length));
  return bytes;
}

// SHA3-256 of the parts one after the other.
SrpBytes Hash(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, BnFree> context(EVP_MD_CTX_new());
  SrpBytes digest(kHashLength);
  unsigned int length = 0;
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha3_256(), nullptr) == 1;
  for (std::span<const std::uint8_t> part : parts) {
    ok = ok && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1;
  if (!ok || length != kHashLength) return {};
  return digest;
}

std::span<const std::uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The group (N, g = 2) and L, the byte length of N.
struct Group {
  Bn N;
  Bn g;
  std::size_t length = 0;

  Group() : N(NewBn()), g(NewBn()) {
    BIGNUM* prime = nullptr;
    const std::string hex = platform::SrpGroupPrime();
    if (BN_hex2bn(&prime, hex.c_str()) == 0) return;
    N.reset(prime);
    BN_set_word(g.get(), 2);
    length = static_cast<std::size_t>(BN_num_bytes(N.get()));
  }
};

// k = H(PAD(N) | PAD(g)).
Bn Multiplier(const Group& group) {
  return FromBytes(Hash({Pad(group.N.get(), group.length), Pad(group.g.get(), group.length)}));
}

}  // namespace

SrpVerifier MakeSrpVerifier(const std::string& username, const std::string& password,
                            const SrpBytes& salt) {
  Group group;
  BnContext context(BN_CTX_new());
  Bn s = FromBytes(salt);
  // The salt as a number: its leading zero bytes are not hashed.
  const SrpBytes identity = Hash({AsBytes(username), AsBytes(":"), AsBytes(password)});
  Bn x = FromBytes(Hash({Bytes(s.get()), identity}));
  Bn v = NewBn();
  BN_mod_exp(v.get(), group.g.get(), x.get(), group.N.get(), context.get());
  return SrpVerifier{salt, Bytes(v.get())};
}

SrpServerSession::SrpServerSession(const std::string& username, const SrpVerifier& verifier,
                                   std::optional<SrpBytes> b)
    : username_(username), verifier_(verifier) {
  Group group;
  BnContext context(BN_CTX_new());
  Bn k = Multiplier(group);
  Bn v = FromBytes(verifier_.verifier);
  Bn secret = NewBn();
  Bn publicB = NewBn();
  Bn kv = NewBn();
  Bn gb = NewBn();
  BN_mod_mul(kv.get(), k.get(), v.get(), group.N.get(), context.get());
  // A drawn b whose B comes out as 0 would leave the client nothing to work with: draw again.
  do {
    if (b) {
      secret = FromBytes(*b);
    } else {
      BN_rand(secret.get(), kSecretBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    }
    BN_mod_exp(gb.get(), group.g.get(), secret.get(), group.N.get(), context.get());
    BN_mod_add(publicB.get(), kv.get(), gb.get(), group.N.get(), context.get());
  } while (!b && BN_is_zero(publicB.get()));
  b_ = Bytes(secret.get());
  B_ = Pad(publicB.get(), group.length);
}

bool SrpServerSession::Verify(const SrpBytes& A, const SrpBytes& M1, SrpBytes* M2,
                              SrpBytes* K) const {
  Group group;
  BnContext context(BN_CTX_new());
  Bn a = FromBytes(A);
  Bn reduced = NewBn();
  BN_mod(reduced.get(), a.get(), group.N.get(), context.get());
  // A mod N == 0 would force S = 0; an A of N or more is outside the group.
  if (BN_is_zero(reduced.get()) || BN_cmp(a.get(), group.N.get()) >= 0) return false;

  Bn publicB = FromBytes(B_);
  const SrpBytes paddedA = Pad(a.get(), group.length);
  Bn u = FromBytes(Hash({paddedA, B_}));
  if (BN_is_zero(u.get())) return false;

  // S = (A * v^u)^b mod N, K = H(PAD(S)).
  Bn v = FromBytes(verifier_.verifier);
  Bn secret = FromBytes(b_);
  Bn vu = NewBn();
  Bn base = NewBn();
  Bn S = NewBn();
  BN_mod_exp(vu.get(), v.get(), u.get(), group.N.get(), context.get());
  BN_mod_mul(base.get(), a.get(), vu.get(), group.N.get(), context.get());
  BN_mod_exp(S.get(), base.get(), secret.get(), group.N.get(), context.get());
  const SrpBytes key = Hash({Pad(S.get(), group.length)});

  // M1 = H((H(N) xor H(g)) | H(I) | bytes(s) | PAD(A) | PAD(B) | K).
  SrpBytes groupHash = Hash({Bytes(group.N.get())});
  const SrpBytes generatorHash = Hash({Bytes(group.g.get())});
  for (std::size_t i = 0; i < groupHash.size(); ++i) groupHash[i] ^= generatorHash[i];
  Bn s = FromBytes(verifier_.salt);
  const SrpBytes expected =
      Hash({groupHash, Hash({AsBytes(username_)}), Bytes(s.get()), paddedA, B_, key});
  if (key.size() != kHashLength || expected.size() != kHashLength || M1.size() != expected.size() ||
      CRYPTO_memcmp(M1.data(), expected.data(), expected.size()) != 0) {
    return false;
  }
  // M2 = H(bytes(A) | M1 | K), A without padding.
  if (M2 != nullptr) *M2 = Hash({Bytes(a.get()), expected, key});
  if (K != nullptr) *K = key;
  return true;
}

}  // namespace services
