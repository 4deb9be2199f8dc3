/*
 * Runs the client's half of an SRP-6a login, from the random secret to both proofs.
 * SrpStartAuthentication draws a and yields A, then SrpProcessChallenge turns the salt and B into
 * S, K, M1 and M2; it refuses to run while bytesA is null. Results are handed out as pointers into
 * the client record, so they last until a later call rewrites them or DestroySrpClient runs. The
 * hash helpers below turn numbers into minimal or padded bytes and feed them to a digest context,
 * and a null context passes through them as an ordinary failure.
 */
#include "updater/srp_client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "platform/settings.h"

// An incremental digest: the family's type and OpenSSL's digest context.
struct SrpHashContext {
  std::int32_t hashType;
  // Owned by this record: AbandonHash frees both together.
  EVP_MD_CTX* digest;
};

namespace {

// Temporaries of the exchange hold secrets (x, g^x, the exponent): every one is cleared on release.
struct BigNumberClearFree {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
struct BigNumberContextFree {
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using BigNumber = std::unique_ptr<BIGNUM, BigNumberClearFree>;
using BigNumberContext = std::unique_ptr<BN_CTX, BigNumberContextFree>;

constexpr int kSeedLength = 64;
constexpr int kSecretBits = 256;

// Null for an unknown type, which SrpHashInit passes on as its own failure.
const EVP_MD* DigestOf(std::int32_t hashType) {
  switch (hashType) {
    case SRP_HASH_SHA1:
      return EVP_sha1();
    case SRP_HASH_SHA224:
      return EVP_sha224();
    case SRP_HASH_SHA256:
      return EVP_sha256();
    case SRP_HASH_SHA384:
      return EVP_sha384();
    case SRP_HASH_SHA512:
      return EVP_sha512();
    case SRP_HASH_SHA3_256:
      return EVP_sha3_256();
  }
  return nullptr;
}

// n big-endian in a malloc'd buffer: minimal (bytes(n)) when `padLength` is 0, otherwise
// left-padded with zero bytes to `padLength` (PAD(n)). Null when n does not fit or memory runs
// out. The buffer has at least one byte, so that bytes(0) is a valid empty input.
std::uint8_t* NumberToBytes(const BIGNUM* n, int padLength, int* length) {
  int minimal = BN_num_bytes(n);
  int size = padLength > 0 ? padLength : minimal;
  // A number is refused rather than cut: dropping high bytes would hash a different number.
  if (minimal > size) return nullptr;
  // At least one byte is requested because malloc(0) may return null, which would look like
  // running out of memory.
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(size > 0 ? size : 1));
  if (buffer == nullptr) return nullptr;
  std::memset(buffer, 0, size > 0 ? size : 1);
  // BN_bn2bin writes exactly `minimal` bytes, so the offset right-aligns them behind the zeros.
  // With n = 0x0102 and padLength 4, minimal is 2 and the buffer becomes 00 00 01 02.
  BN_bn2bin(n, buffer + (size - minimal));
  *length = size;
  return buffer;
}

// The buffers may hold S or other secrets: wiped before they go back.
void FreeNumberBytes(std::uint8_t* buffer, int length) {
  // The size matches the one-byte minimum of NumberToBytes. OPENSSL_cleanse is used because a
  // compiler may drop a plain memset on memory that is about to be freed.
  OPENSSL_cleanse(buffer, length > 0 ? length : 1);
  std::free(buffer);
}

// Goes through a temporary buffer that is wiped whether or not the update worked. The context
// stays with the caller on failure, who must still abandon it.
bool HashUpdateNumberBytes(SrpHashContext* context, const BIGNUM* n, int padLength) {
  if (context == nullptr || n == nullptr) return false;
  int length = 0;
  std::uint8_t* buffer = NumberToBytes(n, padLength, &length);
  if (buffer == nullptr) return false;
  bool updated = SrpHashUpdate(context, buffer, length);
  FreeNumberBytes(buffer, length);
  return updated;
}

bool HashNumberBytes(std::int32_t hashType, const BIGNUM* n, int padLength, std::uint8_t* digest) {
  if (n == nullptr) return false;
  int length = 0;
  std::uint8_t* buffer = NumberToBytes(n, padLength, &length);
  if (buffer == nullptr) return false;
  bool hashed = SrpHash(hashType, buffer, length, digest);
  FreeNumberBytes(buffer, length);
  return hashed;
}

// Releases a context that never reaches SrpHashFinal.
void AbandonHash(SrpHashContext* context) {
  // Null is accepted so that a caller whose SrpHashInit failed can use the same cleanup path as
  // one whose update failed.
  if (context == nullptr) return;
  EVP_MD_CTX_free(context->digest);
  std::free(context);
}

char* CopyString(const char* text) {
  // The count includes the terminator, so the memcpy copies it too. The copy is released with
  // std::free.
  std::size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(length));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

}  // namespace

void SeedSrpRandom() {
  // call_once makes concurrent first callers wait for one seeding. If std::random_device throws,
  // the flag stays unset and the next call tries again.
  static std::once_flag seeded;
  std::call_once(seeded, [] {
    std::uint8_t seed[kSeedLength];
    std::random_device device;
    // Takes one device value per byte and keeps bits 24 to 31: 0xAB12CD34 gives 0xAB.
    for (std::uint8_t& byte : seed) byte = static_cast<std::uint8_t>(device() >> 24);
    RAND_seed(seed, sizeof seed);
    OPENSSL_cleanse(seed, sizeof seed);
  });
}

SrpGroup* CreateSrpGroup() {
  auto* group = static_cast<SrpGroup*>(std::malloc(sizeof(SrpGroup)));
  if (group == nullptr) return nullptr;
  // Both pointers must be null before parsing: BN_hex2bn allocates a number when it finds null,
  // and DestroySrpGroup may have to release a half-made group.
  group->N = nullptr;
  group->g = nullptr;
  std::string prime = platform::SrpGroupPrime();
  // BN_hex2bn returns how many characters it consumed and stops at the first one that is not a hex
  // digit. Comparing that with the string's size refuses trailing text: "17G5" gives 2 against 4.
  // The digit checks come first in the condition below, so BN_is_odd and BN_cmp run on numbers
  // that exist.
  int primeDigits = BN_hex2bn(&group->N, prime.c_str());
  int generatorDigits = BN_hex2bn(&group->g, "02");
  // A modulus that is even or not above g would make every exchange degenerate.
  if (primeDigits <= 0 || static_cast<std::size_t>(primeDigits) != prime.size() ||
      generatorDigits != 2 || !BN_is_odd(group->N) || BN_cmp(group->N, group->g) <= 0) {
    DestroySrpGroup(group);
    return nullptr;
  }
  return group;
}

void DestroySrpGroup(SrpGroup* group) {
  if (group == nullptr) return;
  BN_free(group->N);
  BN_free(group->g);
  std::free(group);
}

SrpClient* CreateSrpClient(const char* username, const std::uint8_t* password,
                           std::int32_t passwordLength) {
  // A null password is accepted with length 0 and is then an empty password.
  if (username == nullptr || passwordLength < 0 || (password == nullptr && passwordLength > 0)) {
    return nullptr;
  }
  SeedSrpRandom();
  auto* client = static_cast<SrpClient*>(std::malloc(sizeof(SrpClient)));
  if (client == nullptr) return nullptr;
  // The pointers must be zero before the first allocation can fail, since DestroySrpClient
  // releases whatever it finds in them.
  std::memset(client, 0, sizeof(SrpClient));
  client->hashType = SRP_HASH_SHA3_256;
  client->group = CreateSrpGroup();
  client->a = BN_new();
  client->A = BN_new();
  client->S = BN_new();
  client->username = CopyString(username);
  // One byte is allocated for an empty password, so that null below means out of memory and
  // nothing else.
  client->password =
      static_cast<std::uint8_t*>(std::malloc(passwordLength > 0 ? passwordLength : 1));
  client->passwordLength = passwordLength;
  if (client->group == nullptr || client->a == nullptr || client->A == nullptr ||
      client->S == nullptr || client->username == nullptr || client->password == nullptr) {
    DestroySrpClient(client);
    return nullptr;
  }
  if (passwordLength > 0) std::memcpy(client->password, password, passwordLength);
  // The secret exponents go through the constant-time exponentiation.
  BN_set_flags(client->a, BN_FLG_CONSTTIME);
  return client;
}

void DestroySrpClient(SrpClient* client) {
  if (client == nullptr) return;
  // The secrets a and S are cleared as they are freed; A is sent to the server and needs no
  // wiping.
  BN_clear_free(client->a);
  BN_free(client->A);
  BN_clear_free(client->S);
  DestroySrpGroup(client->group);
  if (client->password != nullptr) {
    OPENSSL_cleanse(client->password, client->passwordLength > 0 ? client->passwordLength : 1);
  }
  std::free(client->username);
  std::free(client->password);
  std::free(client->bytesA);
  // The record goes last: it holds the proofs and K inline, and wiping it also erases the pointers
  // that the calls above still needed.
  OPENSSL_cleanse(client, sizeof(SrpClient));
  std::free(client);
}

void SrpStartAuthentication(SrpClient* client, const char** username, const std::uint8_t** bytesA,
                            std::int32_t* lengthA) {
  *username = nullptr;
  *bytesA = nullptr;
  *lengthA = 0;
  if (client == nullptr) return;
  // Frees the buffer an earlier start handed out, so that pointer dies here. The field stays null
  // until the new A is complete, and a failure further down therefore makes SrpProcessChallenge
  // refuse instead of pairing a new a with an old A.
  std::free(client->bytesA);
  client->bytesA = nullptr;
  client->lengthA = 0;

  // The top bits are left free, so a is any value below 2^256 and can be shorter than 256 bits.
  if (BN_rand(client->a, kSecretBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return;
  BigNumberContext context(BN_CTX_new());
  if (context == nullptr ||
      BN_mod_exp(client->A, client->group->g, client->a, client->group->N, context.get()) != 1) {
    return;
  }
  int length = 0;
  // Minimal form: in a 2048-bit group an A below 2^2040 is sent as 255 bytes or fewer.
  // SrpCalculateServerProof hashes the same form.
  client->bytesA = NumberToBytes(client->A, 0, &length);
  if (client->bytesA == nullptr) return;
  client->lengthA = length;
  *username = client->username;
  *bytesA = client->bytesA;
  *lengthA = length;
}

void SrpProcessChallenge(SrpClient* client, const std::uint8_t* salt, std::int32_t saltLength,
                         const std::uint8_t* bytesB, std::int32_t lengthB,
                         const std::uint8_t** M1, std::int32_t* M1Length) {
  *M1 = nullptr;
  *M1Length = 0;
  // A null bytesA means that no start has succeeded since the client was made or last restarted.
  if (client == nullptr || client->bytesA == nullptr || saltLength < 0 || lengthB < 0 ||
      (salt == nullptr && saltLength > 0) || (bytesB == nullptr && lengthB > 0)) {
    return;
  }
  const std::int32_t hashType = client->hashType;
  const int hashLength = SrpHashLength(hashType);
  if (hashLength <= 0) return;
  // A refused or failed challenge leaves no proof from an earlier one behind.
  OPENSSL_cleanse(client->M1, sizeof client->M1);
  OPENSSL_cleanse(client->M2, sizeof client->M2);
  OPENSSL_cleanse(client->sharedKey, sizeof client->sharedKey);
  BN_zero(client->S);

  const BIGNUM* N = client->group->N;
  const BIGNUM* g = client->group->g;
  // L of the header's notation: 256 for a 2048-bit N, 128 for a 1024-bit one.
  const int padLength = BN_num_bytes(N);
  static const std::uint8_t kNoBytes[1] = {0};
  // The salt is held as a number, so its leading zero bytes vanish here: 00 5A and 5A give the
  // same s, and hence the same x and M1.
  BigNumber s(BN_bin2bn(saltLength > 0 ? salt : kNoBytes, saltLength, nullptr));
  // A B of no bytes becomes 0 and is refused by the zero test below.
  BigNumber B(BN_bin2bn(lengthB > 0 ? bytesB : kNoBytes, lengthB, nullptr));
  if (s == nullptr || B == nullptr) return;

  // This also bounds B: a value that needs more than padLength bytes cannot be padded, u stays
  // null and the challenge is refused. Leading zero bytes in bytesB do not count, since the
  // number's size is what matters.
  BigNumber u(SrpHashPaddedPair(hashType, client->A, B.get(), padLength));
  BigNumber x(SrpCalculateX(hashType, s.get(), client->username, client->password,
                            client->passwordLength));
  BigNumber k(SrpHashPaddedPair(hashType, N, g, padLength));
  BigNumberContext context(BN_CTX_new());
  // Serves the zero test alone. The hashes and the base take B as it was received, so a B above N
  // is hashed unreduced.
  BigNumber reducedB(BN_new());
  if (u == nullptr || x == nullptr || k == nullptr || context == nullptr || reducedB == nullptr ||
      BN_nnmod(reducedB.get(), B.get(), N, context.get()) != 1) {
    return;
  }
  // B = 0 mod N (0, N, 2N...) would make S = 0 whatever the password.
  if (BN_is_zero(reducedB.get()) || BN_is_zero(u.get())) return;

  // S = (B - k * g^x)^(a + u * x) mod N, the base reduced into [0, N).
  BigNumber gx(BN_new());
  BigNumber base(BN_new());
  BigNumber exponent(BN_new());
  if (gx == nullptr || base == nullptr || exponent == nullptr) return;
  // BN_mod_exp looks for this flag on its exponent argument, so x needs it for g^x and the sum
  // needs it for S.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
  // With N = 23, g = 2, k = 3, x = 4, B = 10, u = 2 and a = 5: g^x is 16, k * g^x is 48, and 10 -
  // 48 = -38 becomes 8. BN_nnmod is needed because the difference is often negative. The exponent
  // is 5 + 2 * 4 = 13 and S = 8^13 mod 23 = 18. The exponent is not reduced mod N, which would
  // change the power.
  if (BN_mod_exp(gx.get(), g, x.get(), N, context.get()) != 1 ||
      BN_mul(base.get(), k.get(), gx.get(), context.get()) != 1 ||
      BN_sub(base.get(), B.get(), base.get()) != 1 ||
      BN_nnmod(base.get(), base.get(), N, context.get()) != 1 ||
      BN_mul(exponent.get(), u.get(), x.get(), context.get()) != 1 ||
      BN_add(exponent.get(), exponent.get(), client->a) != 1 ||
      BN_mod_exp(client->S, base.get(), exponent.get(), N, context.get()) != 1) {
    BN_zero(client->S);
    return;
  }

  // The order matters: K comes from S, M1 hashes K, and M2 hashes M1 and K. The chain stops at the
  // first failure, and the block below then clears what the earlier steps had already written.
  if (!SrpHashPaddedNumber(hashType, client->S, padLength, client->sharedKey) ||
      !SrpCalculateClientProof(hashType, client->group, client->username, s.get(), client->A,
                               B.get(), client->sharedKey, client->M1) ||
      !SrpCalculateServerProof(hashType, client->A, client->M1, client->sharedKey, client->M2)) {
    BN_zero(client->S);
    OPENSSL_cleanse(client->M1, sizeof client->M1);
    OPENSSL_cleanse(client->M2, sizeof client->M2);
    OPENSSL_cleanse(client->sharedKey, sizeof client->sharedKey);
    return;
  }
  *M1 = client->M1;
  *M1Length = hashLength;
}

// ---------------------------------------------------------------------------------------------
// The hash family

int SrpHashLength(std::int32_t hashType) {
  switch (hashType) {
    case SRP_HASH_SHA1:
      return SHA_DIGEST_LENGTH;
    case SRP_HASH_SHA224:
      return SHA224_DIGEST_LENGTH;
    case SRP_HASH_SHA256:
      return SHA256_DIGEST_LENGTH;
    case SRP_HASH_SHA384:
      return SHA384_DIGEST_LENGTH;
    case SRP_HASH_SHA512:
      return SHA512_DIGEST_LENGTH;
    case SRP_HASH_SHA3_256:
      // SHA3-256 yields 256 bits, which is 32 bytes.
      return 32;
  }
  return -1;
}

// The caller owns the context and must end it exactly once, with SrpHashFinal or AbandonHash.
SrpHashContext* SrpHashInit(std::int32_t hashType) {
  const EVP_MD* type = DigestOf(hashType);
  if (type == nullptr) return nullptr;
  auto* context = static_cast<SrpHashContext*>(std::malloc(sizeof(SrpHashContext)));
  if (context == nullptr) return nullptr;
  context->hashType = hashType;
  context->digest = EVP_MD_CTX_new();
  // AbandonHash copes with both failures, since EVP_MD_CTX_free accepts null.
  if (context->digest == nullptr || EVP_DigestInit_ex(context->digest, type, nullptr) != 1) {
    AbandonHash(context);
    return nullptr;
  }
  return context;
}

bool SrpHashUpdate(SrpHashContext* context, const void* data, std::size_t length) {
  if (context == nullptr) return false;
  // Null data with length 0 is a valid empty piece; SrpCalculateX relies on this for an empty
  // password.
  if (length == 0) return true;
  return data != nullptr && EVP_DigestUpdate(context->digest, data, length) == 1;
}

bool SrpHashFinal(SrpHashContext* context, std::uint8_t* digest) {
  if (context == nullptr) return false;
  // A null digest fails without finishing the hash, but the context is still released below, so
  // the caller must drop its pointer in every case.
  bool finished = digest != nullptr && EVP_DigestFinal_ex(context->digest, digest, nullptr) == 1;
  AbandonHash(context);
  return finished;
}

bool SrpHash(std::int32_t hashType, const void* data, std::size_t length, std::uint8_t* digest) {
  if (digest == nullptr || (data == nullptr && length > 0)) return false;
  // Gives the one-shot functions a readable pointer for empty input, even when `data` is null.
  static const std::uint8_t kNoBytes[1] = {0};
  const auto* bytes = length > 0 ? static_cast<const unsigned char*>(data) : kNoBytes;
  switch (hashType) {
    case SRP_HASH_SHA1:
      return SHA1(bytes, length, digest) != nullptr;
    case SRP_HASH_SHA224:
      return SHA224(bytes, length, digest) != nullptr;
    case SRP_HASH_SHA256:
      return SHA256(bytes, length, digest) != nullptr;
    case SRP_HASH_SHA384:
      return SHA384(bytes, length, digest) != nullptr;
    case SRP_HASH_SHA512:
      return SHA512(bytes, length, digest) != nullptr;
    case SRP_HASH_SHA3_256: {
      // SHA3-256 goes through the incremental path. If SrpHashInit returns null, the update
      // reports failure and AbandonHash accepts the null.
      SrpHashContext* context = SrpHashInit(hashType);
      if (!SrpHashUpdate(context, bytes, length)) {
        AbandonHash(context);
        return false;
      }
      return SrpHashFinal(context, digest);
    }
  }
  return false;
}

bool SrpHashNumber(std::int32_t hashType, const BIGNUM* n, std::uint8_t* digest) {
  return HashNumberBytes(hashType, n, 0, digest);
}

bool SrpHashPaddedNumber(std::int32_t hashType, const BIGNUM* n, int padLength,
                         std::uint8_t* digest) {
  // A padLength of 0 must be refused here because HashNumberBytes would take it as a request for
  // the minimal form.
  return padLength > 0 && HashNumberBytes(hashType, n, padLength, digest);
}

bool SrpHashUpdateNumber(SrpHashContext* context, const BIGNUM* n) {
  return HashUpdateNumberBytes(context, n, 0);
}

bool SrpHashUpdatePaddedNumber(SrpHashContext* context, const BIGNUM* n, int padLength) {
  return padLength > 0 && HashUpdateNumberBytes(context, n, padLength);
}

BIGNUM* SrpHashPaddedPair(std::int32_t hashType, const BIGNUM* first, const BIGNUM* second,
                          int padLength) {
  if (padLength <= 0) return nullptr;
  std::uint8_t digest[kSrpMaxHashLength];
  SrpHashContext* context = SrpHashInit(hashType);
  // The fixed width keeps the border between the numbers visible. At width 2, the pair 1 and
  // 0x0203 is 00 01 02 03 while 0x0102 and 3 is 01 02 00 03; in minimal form both would be 01 02
  // 03.
  if (!SrpHashUpdatePaddedNumber(context, first, padLength) ||
      !SrpHashUpdatePaddedNumber(context, second, padLength)) {
    AbandonHash(context);
    return nullptr;
  }
  if (!SrpHashFinal(context, digest)) return nullptr;
  BIGNUM* hash = BN_bin2bn(digest, SrpHashLength(hashType), nullptr);
  OPENSSL_cleanse(digest, sizeof digest);
  return hash;
}

BIGNUM* SrpCalculateX(std::int32_t hashType, const BIGNUM* salt, const char* username,
                      const std::uint8_t* password, std::int32_t passwordLength) {
  if (salt == nullptr || username == nullptr || passwordLength < 0) return nullptr;
  const int hashLength = SrpHashLength(hashType);
  std::uint8_t inner[kSrpMaxHashLength];
  std::uint8_t outer[kSrpMaxHashLength];
  BIGNUM* x = nullptr;

  // h = H(username | ":" | password), x = H(bytes(s) | h).
  SrpHashContext* context = SrpHashInit(hashType);
  // The colon separates name and password: "ab" with "c" and "a" with "bc" would otherwise hash
  // alike.
  if (SrpHashUpdate(context, username, std::strlen(username)) &&
      SrpHashUpdate(context, ":", 1) && SrpHashUpdate(context, password, passwordLength)) {
    bool innerDone = SrpHashFinal(context, inner);
    // SrpHashFinal has freed the context, so the pointer is cleared at once; the AbandonHash at
    // the end then sees either null or a context that is still live.
    context = nullptr;
    if (innerDone) {
      context = SrpHashInit(hashType);
      if (SrpHashUpdateNumber(context, salt) && SrpHashUpdate(context, inner, hashLength)) {
        bool outerDone = SrpHashFinal(context, outer);
        context = nullptr;
        if (outerDone) x = BN_bin2bn(outer, hashLength, nullptr);
      }
    }
  }
  AbandonHash(context);
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(outer, sizeof outer);
  return x;
}

bool SrpCalculateClientProof(std::int32_t hashType, const SrpGroup* group, const char* username,
                             const BIGNUM* salt, const BIGNUM* A, const BIGNUM* B,
                             const std::uint8_t* K, std::uint8_t* digest) {
  if (group == nullptr || username == nullptr || K == nullptr) return false;
  const int hashLength = SrpHashLength(hashType);
  const int padLength = BN_num_bytes(group->N);
  std::uint8_t hashN[kSrpMaxHashLength];
  std::uint8_t hashG[kSrpMaxHashLength];
  std::uint8_t hashI[kSrpMaxHashLength];
  // These hashes fail for an unknown type, so the loop and updates below run with a positive
  // hashLength.
  if (!SrpHashNumber(hashType, group->N, hashN) || !SrpHashNumber(hashType, group->g, hashG) ||
      !SrpHash(hashType, username, std::strlen(username), hashI)) {
    return false;
  }
  // The xor is done in place: from here on hashN holds H(N) xor H(g).
  for (int i = 0; i < hashLength; ++i) hashN[i] ^= hashG[i];

  // M1 = H((H(N) xor H(g)) | H(I) | bytes(s) | PAD(A) | PAD(B) | K)
  SrpHashContext* context = SrpHashInit(hashType);
  if (!SrpHashUpdate(context, hashN, hashLength) || !SrpHashUpdate(context, hashI, hashLength) ||
      !SrpHashUpdateNumber(context, salt) || !SrpHashUpdatePaddedNumber(context, A, padLength) ||
      !SrpHashUpdatePaddedNumber(context, B, padLength) ||
      !SrpHashUpdate(context, K, hashLength)) {
    AbandonHash(context);
    return false;
  }
  return SrpHashFinal(context, digest);
}

bool SrpCalculateServerProof(std::int32_t hashType, const BIGNUM* A, const std::uint8_t* M1,
                             const std::uint8_t* K, std::uint8_t* digest) {
  if (M1 == nullptr || K == nullptr) return false;
  const int hashLength = SrpHashLength(hashType);
  // M2 = H(bytes(A) | M1 | K): A without padding here.
  SrpHashContext* context = SrpHashInit(hashType);
  // The server must hash the same form of A: if A takes 255 bytes in a 256-byte group, 255 bytes
  // go in here, while M1 used 256.
  if (!SrpHashUpdateNumber(context, A) || !SrpHashUpdate(context, M1, hashLength) ||
      !SrpHashUpdate(context, K, hashLength)) {
    AbandonHash(context);
    return false;
  }
  return SrpHashFinal(context, digest);
}
