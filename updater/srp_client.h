// The client side of the SRP-6a password login: plain records and free functions on OpenSSL big
// numbers, with a hash family of its own. The group is the settings' prime N with g = 2; every
// client hashes with SHA3-256.
//
// Notation: H() is the client's hash; bytes(n) is n's minimal big-endian form; PAD(n) is n
// big-endian, left-padded with zero bytes to L bytes (L = byte length of N unless stated).
//   k = H(PAD(N) | PAD(g))            u = H(PAD(A) | PAD(B))
//   x = H(bytes(s) | H(I | ":" | P))  S = (B - k * g^x)^(a + u * x) mod N     K = H(PAD(S))
//   M1 = H((H(bytes(N)) xor H(bytes(g))) | H(I) | bytes(s) | PAD(A) | PAD(B) | K)
//   M2 = H(bytes(A) | M1 | K)
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>

// Hash types of the hash family, with their digest lengths.
enum SrpHashType : std::int32_t {
  SRP_HASH_SHA1 = 0,      // 20
  SRP_HASH_SHA224 = 1,    // 28
  SRP_HASH_SHA256 = 2,    // 32
  SRP_HASH_SHA384 = 3,    // 48
  SRP_HASH_SHA512 = 4,    // 64
  SRP_HASH_SHA3_256 = 5,  // 32
};

constexpr int kSrpMaxHashLength = 64;
// The byte length of B that SrpProcessChallenge takes.
constexpr int kSrpPublicValueLength = 256;

struct SrpGroup {
  BIGNUM* N;
  BIGNUM* g;
};

// One password login attempt, allocated with malloc.
struct SrpClient {
  std::int32_t hashType;
  SrpGroup* group;
  BIGNUM* a;  // the secret exponent
  BIGNUM* A;  // g^a mod N
  BIGNUM* S;  // the shared secret
  std::uint8_t* bytesA;  // bytes(A), after SrpStartAuthentication
  std::int32_t lengthA;
  std::int32_t authenticated;  // set by the caller once the server's proof equals M2
  char* username;              // terminated copy
  std::uint8_t* password;      // copy of the password's bytes
  std::int32_t passwordLength;
  std::uint8_t M1[kSrpMaxHashLength];         // the client proof
  std::uint8_t M2[kSrpMaxHashLength];         // the server proof expected
  std::uint8_t sharedKey[kSrpMaxHashLength];  // K
};

// Incremental hashing state of the family.
struct SrpHashContext;

// Seeds OpenSSL's generator once per process with 64 bytes from std::random_device (in addition
// to OpenSSL's own seeding).
void SeedSrpRandom();

// N from the settings (platform::SrpGroupPrime) and g = 2. Null when memory runs out or the
// prime cannot be read or cannot serve (even, or not above g).
SrpGroup* CreateSrpGroup();
void DestroySrpGroup(SrpGroup* group);

// Seeds the generator, sets hash type SHA3-256, creates the group and a, A, S, copies the user
// name and the password. Null on any failure, after releasing what was made.
SrpClient* CreateSrpClient(const char* username, const std::uint8_t* password,
                           std::int32_t passwordLength);
// Accepts null. Wipes the password copy and the whole record before freeing them.
void DestroySrpClient(SrpClient* client);

// Draws a (256 random bits) and computes A = g^a mod N; gives the user name, bytes(A) and its
// length (owned by the client). Null pointers and length 0 when a big number cannot be made.
void SrpStartAuthentication(SrpClient* client, const char** username, const std::uint8_t** bytesA,
                            std::int32_t* lengthA);

// Computes u, x, k, S, K, M1 and M2 from the salt and B (`lengthB` bytes, big-endian). Gives the
// client's M1 and the hash length, or null and 0 when the challenge is refused (B mod N is 0 or u
// is 0), the client has no A yet, or a big number cannot be made; M1, M2 and K of an earlier
// challenge are cleared first, so a refusal leaves none behind. Can be called again with the same
// values: the same M1 and M2.
void SrpProcessChallenge(SrpClient* client, const std::uint8_t* salt, std::int32_t saltLength,
                         const std::uint8_t* bytesB, std::int32_t lengthB,
                         const std::uint8_t** M1, std::int32_t* M1Length);

// The hash family. Lengths are -1 and operations fail (false, null) for an unknown type.
int SrpHashLength(std::int32_t hashType);
SrpHashContext* SrpHashInit(std::int32_t hashType);
bool SrpHashUpdate(SrpHashContext* context, const void* data, std::size_t length);
// Writes the digest and frees the context (also on failure).
bool SrpHashFinal(SrpHashContext* context, std::uint8_t* digest);
bool SrpHash(std::int32_t hashType, const void* data, std::size_t length, std::uint8_t* digest);

// On numbers: H(bytes(n)); H(PAD(n)) to `padLength`; feed bytes(n); feed PAD(n);
// H(PAD(first) | PAD(second)) as a new big number (null on failure).
bool SrpHashNumber(std::int32_t hashType, const BIGNUM* n, std::uint8_t* digest);
bool SrpHashPaddedNumber(std::int32_t hashType, const BIGNUM* n, int padLength,
                         std::uint8_t* digest);
bool SrpHashUpdateNumber(SrpHashContext* context, const BIGNUM* n);
bool SrpHashUpdatePaddedNumber(SrpHashContext* context, const BIGNUM* n, int padLength);
BIGNUM* SrpHashPaddedPair(std::int32_t hashType, const BIGNUM* first, const BIGNUM* second,
                          int padLength);

// x = H(bytes(s) | H(username | ":" | password)), as a new big number (null on failure).
BIGNUM* SrpCalculateX(std::int32_t hashType, const BIGNUM* salt, const char* username,
                      const std::uint8_t* password, std::int32_t passwordLength);
// The client proof M1 and the server proof M2 into `digest` (hash length bytes).
bool SrpCalculateClientProof(std::int32_t hashType, const SrpGroup* group, const char* username,
                             const BIGNUM* salt, const BIGNUM* A, const BIGNUM* B,
                             const std::uint8_t* K, std::uint8_t* digest);
bool SrpCalculateServerProof(std::int32_t hashType, const BIGNUM* A, const std::uint8_t* M1,
                             const std::uint8_t* K, std::uint8_t* digest);
