// The SRP-6a client against the local service's server side (written on its own): logins with
// right and wrong passwords, salts and A with leading zero bytes, refused challenges, repeated
// challenges, the fixed values k and x, the hash family, and a group taken from the settings.
#include "updater/srp_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/settings.h"
#include "tests/services/srp_server.h"
#include "tests/support/test_support.h"

namespace {

using services::SrpBytes;

// RFC 5054, appendix A: the 1024-bit group, a smaller safe prime with generator 2.
constexpr char kRfc5054Prime1024[] =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6"
    "E0E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E"
    "57EC68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3";

struct ClientFree {
  void operator()(SrpClient* client) const { DestroySrpClient(client); }
};
using Client = std::unique_ptr<SrpClient, ClientFree>;
// Plain BN_free is enough here: the numbers in these tests are not real secrets.
struct BigNumberFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
using BigNumber = std::unique_ptr<BIGNUM, BigNumberFree>;
struct GroupFree {
  void operator()(SrpGroup* group) const { DestroySrpGroup(group); }
};
using Group = std::unique_ptr<SrpGroup, GroupFree>;

// Holds null when creation fails, so tests check the result before they use it.
Client NewClient(const std::string& username, const std::string& password) {
  return Client(CreateSrpClient(username.c_str(),
                                reinterpret_cast<const std::uint8_t*>(password.data()),
                                static_cast<std::int32_t>(password.size())));
}

SrpBytes RandomBytes(std::size_t length) {
  SrpBytes bytes(length);
  EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(length)), 1);
  return bytes;
}

// Copies the bytes out, because the client's buffers are overwritten by the next challenge. Null
// becomes an empty vector, which is how a refused proof shows up in Login::M1.
SrpBytes Span(const std::uint8_t* data, std::int32_t length) {
  return data == nullptr ? SrpBytes() : SrpBytes(data, data + length);
}

// The prime the settings give now, as a big number.
BigNumber SettingsPrime() {
  // BN_hex2bn allocates the number because it is given a null pointer; the returned BigNumber
  // takes ownership.
  BIGNUM* N = nullptr;
  EXPECT_GT(BN_hex2bn(&N, platform::SrpGroupPrime().c_str()), 0);
  return BigNumber(N);
}

// `n` big-endian, left-padded to `length` bytes (empty when it does not fit).
SrpBytes Padded(const BIGNUM* n, int length) {
  SrpBytes bytes(length);
  // BN_bn2binpad returns -1 when the number needs more than `length` bytes. For example, 0x0102
  // padded to 4 is 00 00 01 02, and padded to 1 gives an empty vector.
  if (BN_bn2binpad(n, bytes.data(), length) != length) return {};
  return bytes;
}

SrpBytes Digest(const EVP_MD* type, const SrpBytes& data) {
  // Starts at OpenSSL's largest digest size and shrinks to the length that EVP_Digest reports. It
  // bypasses the client's hash family, so expected values do not depend on the code under test.
  SrpBytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, type, nullptr), 1);
  digest.resize(length);
  return digest;
}

SrpBytes Concat(std::initializer_list<SrpBytes> parts) {
  SrpBytes all;
  for (const SrpBytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

SrpBytes TextBytes(const std::string& text) { return SrpBytes(text.begin(), text.end()); }

// What one side of a password login ends with.
struct Login {
  // Holds copies from both sides, so agreement is checked by comparing vectors after the exchange.
  // The server's fields stay empty when the client gives no proof, as there is nothing to verify.
  bool started = false;
  SrpBytes A;
  SrpBytes M1;  // empty when the client refused the challenge
  SrpBytes clientM2;
  SrpBytes clientK;
  bool accepted = false;  // the server found M1 right
  SrpBytes serverM2;
  SrpBytes serverK;
};

// The client's half of a login against a given challenge.
Login Challenge(SrpClient* client, const SrpBytes& salt, const SrpBytes& B) {
  Login login;
  const std::uint8_t* M1 = nullptr;
  // Starts at -1 so that the check for 0 after a refusal proves that the client wrote the length.
  std::int32_t M1Length = -1;
  SrpProcessChallenge(client, salt.data(), static_cast<std::int32_t>(salt.size()), B.data(),
                      static_cast<std::int32_t>(B.size()), &M1, &M1Length);
  login.M1 = Span(M1, M1Length);
  if (M1 != nullptr) {
    EXPECT_EQ(M1Length, SrpHashLength(client->hashType));
    // M2 and K have no output parameters, so they are read from the client's record. The first
    // M1Length bytes are the value; the arrays are sized for the longest hash.
    login.clientM2 = Span(client->M2, M1Length);
    login.clientK = Span(client->sharedKey, M1Length);
  } else {
    EXPECT_EQ(M1Length, 0);
  }
  return login;
}

SrpBytes Start(SrpClient* client) {
  const char* username = nullptr;
  const std::uint8_t* bytesA = nullptr;
  std::int32_t lengthA = -1;
  SrpStartAuthentication(client, &username, &bytesA, &lengthA);
  EXPECT_NE(bytesA, nullptr);
  EXPECT_GT(lengthA, 0);
  // The expectations above do not stop the function, so a null pointer has to be caught before it
  // is read.
  if (bytesA == nullptr) return {};
  EXPECT_STREQ(username, client->username);
  EXPECT_EQ(bytesA, client->bytesA);
  // Minimal bytes of a nonzero number begin with a nonzero byte. A cannot be 0, because a power of
  // 2 is never divisible by an odd modulus above 1.
  EXPECT_NE(bytesA[0], 0) << "bytes(A) has no leading zero byte";
  return Span(bytesA, lengthA);
}

// The whole exchange: the service knows `account`/`accountPassword` with `salt`; the client logs
// in as `username` with `password`.
Login RunLogin(SrpClient* client, const std::string& account, const std::string& accountPassword,
               const SrpBytes& salt) {
  // The start must come before the challenge, since the client refuses a challenge while it has no
  // A.
  SrpBytes A = Start(client);
  // The verifier is built from the account's name and password, not from the client's, so a
  // mismatch between the two shows up as a rejected M1.
  services::SrpServerSession server(account, services::MakeSrpVerifier(account, accountPassword,
                                                                       salt));
  Login login = Challenge(client, salt, server.B());
  login.started = !A.empty();
  login.A = A;
  if (!login.M1.empty()) {
    login.accepted = server.Verify(A, login.M1, &login.serverM2, &login.serverK);
  }
  return login;
}

void ExpectAgreement(const Login& login) {
  // A failed ASSERT leaves this helper and not the calling test, which continues with its next
  // statement.
  ASSERT_TRUE(login.started);
  ASSERT_EQ(login.M1.size(), 32u);
  EXPECT_TRUE(login.accepted);
  EXPECT_EQ(login.clientM2, login.serverM2);
  EXPECT_EQ(login.clientK, login.serverK);
}

// ---------------------------------------------------------------------------------------------
// Logins against the server

struct LoginCase {
  // The account fields describe what the server knows, and username and password what the client
  // types; they are equal in the cases that must be accepted.
  const char* name;
  std::string account;
  std::string accountPassword;
  std::string username;
  std::string password;
  bool accepted;
};

// A wrong password is not noticed by the client: it computes a well-formed but different proof,
// and the server's comparison decides. Each case gets a fresh client and salt, so no state carries
// over.
TEST(SrpClientTest, ServerAcceptsOnlyTheRightUserAndPassword) {
  const std::string longName(40, 'n');
  const std::vector<LoginCase> cases = {
      {"right password", "alice", "correct horse", "alice", "correct horse", true},
      {"wrong password", "alice", "correct horse", "alice", "correct hors3", false},
      {"password differing in case", "alice", "Secret", "alice", "secret", false},
      {"other user name", "alice", "correct horse", "alicf", "correct horse", false},
      {"empty password", "bob", "", "bob", "", true},
      {"empty password, wrong", "bob", "", "bob", "x", false},
      {"40-byte user name", longName, "pw", longName, "pw", true},
      {"UTF-8 password", "carol", "p\xC3\xA4ss\xE2\x82\xAC", "carol", "p\xC3\xA4ss\xE2\x82\xAC",
       true},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = NewClient(c.username, c.password);
    ASSERT_NE(client, nullptr);
    EXPECT_STREQ(client->username, c.username.c_str());
    EXPECT_EQ(client->hashType, SRP_HASH_SHA3_256);
    EXPECT_EQ(client->authenticated, 0);
    Login login = RunLogin(client.get(), c.account, c.accountPassword, RandomBytes(16));
    ASSERT_TRUE(login.started);
    ASSERT_EQ(login.M1.size(), 32u) << "the client computes a proof whatever the password";
    EXPECT_EQ(login.accepted, c.accepted);
    if (c.accepted) {
      // With M1 accepted, the server's proof must equal the M2 the client computed beforehand, and
      // both sides must hold the same K.
      EXPECT_EQ(login.clientM2, login.serverM2);
      EXPECT_EQ(login.clientK, login.serverK);
    }
  }
}

// The client reads the salt as a number and hashes its minimal bytes. A side that hashed the raw
// salt would still agree on the first shape and fail on those that begin with zero bytes, so the
// shapes cover both situations.
TEST(SrpClientTest, AgreesWithTheServerForEverySaltShape) {
  SrpBytes leadingZero = RandomBytes(16);
  leadingZero[0] = 0;
  SrpBytes twoLeadingZeros = RandomBytes(16);
  twoLeadingZeros[0] = twoLeadingZeros[1] = 0;
  SrpBytes full = RandomBytes(16);
  // Setting the top bit guarantees that all 16 bytes are significant.
  full[0] |= 0x80;
  const std::vector<std::pair<const char*, SrpBytes>> salts = {
      {"16 bytes, top bit set", full},
      {"leading zero byte", leadingZero},
      {"two leading zero bytes", twoLeadingZeros},
      {"one byte", {0x5A}},
      {"all zero", SrpBytes(16, 0)},
  };
  for (const auto& [name, salt] : salts) {
    SCOPED_TRACE(name);
    Client client = NewClient("dave", "hunter2");
    ASSERT_NE(client, nullptr);
    ExpectAgreement(RunLogin(client.get(), "dave", "hunter2", salt));
  }
}

// About one A in 256 has a leading zero byte: u and M1 hash it padded, M2 without the zero byte.
TEST(SrpClientTest, AgreesWithTheServerWhenAHasALeadingZeroByte) {
  Client client;
  SrpBytes A;
  // At about one in 256 per draw, a short A takes some 256 tries on average. The chance that 20000
  // draws give none is about e^-78, so the limit merely stops a broken generator from looping
  // forever. The client that produced the short A is kept, with its a.
  for (int tries = 0; tries < 20000; ++tries) {
    client = NewClient("erin", "pa55word");
    ASSERT_NE(client, nullptr);
    A = Start(client.get());
    ASSERT_FALSE(A.empty());
    // 256 is the byte length of N in the 2048-bit group, so anything shorter has lost at least one
    // leading zero byte.
    if (A.size() < 256) break;
  }
  ASSERT_LT(A.size(), 256u) << "no short A in 20000 draws";

  SrpBytes salt = RandomBytes(16);
  services::SrpServerSession server("erin", services::MakeSrpVerifier("erin", "pa55word", salt));
  Login login = Challenge(client.get(), salt, server.B());
  ASSERT_EQ(login.M1.size(), 32u);
  ASSERT_TRUE(server.Verify(A, login.M1, &login.serverM2, &login.serverK));
  EXPECT_EQ(login.clientM2, login.serverM2);
  EXPECT_EQ(login.clientK, login.serverK);

  // The server is told A as the client sends it (minimal bytes); the zero-padded form is the same
  // number and must be accepted just the same.
  SrpBytes paddedA(256 - A.size(), 0);
  // An A of 255 bytes gets one zero in front, which restores the 256 bytes of N's width.
  paddedA.insert(paddedA.end(), A.begin(), A.end());
  SrpBytes M2, K;
  EXPECT_TRUE(server.Verify(paddedA, login.M1, &M2, &K));
  EXPECT_EQ(M2, login.clientM2);

  // M2 = H(bytes(A) | M1 | K), not H(PAD(A) | M1 | K).
  const EVP_MD* sha3 = EVP_sha3_256();
  // Rebuilds M2 from its parts with OpenSSL directly. The comparison after it shows that the
  // padded form gives another digest, so this A really tells the two rules apart.
  EXPECT_EQ(login.clientM2, Digest(sha3, Concat({A, login.M1, login.clientK})));
  EXPECT_NE(login.clientM2, Digest(sha3, Concat({paddedA, login.M1, login.clientK})));
}

// ---------------------------------------------------------------------------------------------
// Refused challenges

// B values that are multiples of N (0, N, 2N...) as 256-byte challenges: no proof. B = N + 1 and
// B = 1 are not multiples and give one.
void ExpectRefusalsOfMultiplesOfN(int maxMultiple) {
  // Read when the helper runs, so the calling test must have set up its group before the call.
  BigNumber N = SettingsPrime();
  Client client = NewClient("frank", "pw");
  ASSERT_NE(client, nullptr);
  // Without a start each challenge would be refused for want of an A, and the test would pass for
  // the wrong reason.
  Start(client.get());
  SrpBytes salt = RandomBytes(16);

  BigNumber multiple(BN_new());
  BigNumber factor(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), &BN_CTX_free);
  for (int m = 0; m <= maxMultiple; ++m) {
    SCOPED_TRACE("B = " + std::to_string(m) + "N");
    ASSERT_EQ(BN_set_word(factor.get(), m), 1);
    ASSERT_EQ(BN_mul(multiple.get(), N.get(), factor.get(), context.get()), 1);
    SrpBytes B = Padded(multiple.get(), 256);
    ASSERT_EQ(B.size(), 256u);
    // Two rules refuse these values. 0 and N are caught because B mod N is 0. In the 1024-bit
    // group 2N already needs 129 bytes, so it does not fit the 128-byte padding and u cannot be
    // made.
    Login login = Challenge(client.get(), salt, B);
    EXPECT_TRUE(login.M1.empty());
  }

  BigNumber nearN(BN_dup(N.get()));
  ASSERT_EQ(BN_add_word(nearN.get(), 1), 1);
  // N + 1 reduces to 1, so the zero test lets it pass. This shows that B is refused for being a
  // multiple of N and not for being larger than N.
  EXPECT_EQ(Challenge(client.get(), salt, Padded(nearN.get(), 256)).M1.size(), 32u);
  SrpBytes one(256, 0);
  one.back() = 1;
  EXPECT_EQ(Challenge(client.get(), salt, one).M1.size(), 32u);
}

TEST(SrpClientTest, RefusesBThatIsAMultipleOfN) {
  // With the 2048-bit group only 0 and N fit in 256 bytes.
  ExpectRefusalsOfMultiplesOfN(1);
}

TEST(SrpClientTest, RefusesBThatIsAMultipleOfNInASmallGroup) {
  // The modulus has to be in place before the helper reads the prime and creates its client, and
  // must stay until it returns.
  test_support::ScopedEnv prime("ORVIX_SRP_GROUP_PRIME", kRfc5054Prime1024);
  // The 1024-bit N leaves room in the 256-byte challenge: 5N still takes just 129 bytes.
  ExpectRefusalsOfMultiplesOfN(5);
}

TEST(SrpClientTest, RefusedChallengeLeavesNoEarlierProofBehind) {
  Client client = NewClient("grace", "pw");
  ASSERT_NE(client, nullptr);
  // A successful login first, so that M2, K and S hold real values that the refusal has to clear.
  Login login = RunLogin(client.get(), "grace", "pw", RandomBytes(16));
  ExpectAgreement(login);

  // B = 0 passes the argument checks and is refused by the zero test, after the earlier results
  // were wiped.
  Login refused = Challenge(client.get(), RandomBytes(16), SrpBytes(256, 0));
  EXPECT_TRUE(refused.M1.empty());
  EXPECT_EQ(Span(client->M2, 32), SrpBytes(32, 0));
  EXPECT_EQ(Span(client->sharedKey, 32), SrpBytes(32, 0));
  EXPECT_TRUE(BN_is_zero(client->S));
}

TEST(SrpClientTest, NoProofBeforeTheStartOrForMissingValues) {
  Client client = NewClient("heidi", "pw");
  ASSERT_NE(client, nullptr);
  SrpBytes salt = RandomBytes(16);
  SrpBytes B = RandomBytes(256);
  // A first byte of 1 puts B between 2^2040 and 2^2041: it is not 0 and lies below a 2048-bit N,
  // so it cannot be a multiple of N. The first refusal can then come from nothing but the missing
  // start.
  B[0] = 0x01;
  EXPECT_TRUE(Challenge(client.get(), salt, B).M1.empty()) << "no A yet";

  Start(client.get());
  EXPECT_TRUE(Challenge(client.get(), salt, SrpBytes()).M1.empty()) << "B of no bytes is 0";
  // The same salt and B now give a proof. The client cannot tell that no server made this B; that
  // would show when the proofs are compared.
  EXPECT_EQ(Challenge(client.get(), salt, B).M1.size(), 32u);

  const std::uint8_t* M1 = nullptr;
  std::int32_t M1Length = -1;
  SrpProcessChallenge(nullptr, salt.data(), 16, B.data(), 256, &M1, &M1Length);
  EXPECT_EQ(M1, nullptr);
  EXPECT_EQ(M1Length, 0);
  // The outputs start with values other than null and 0, so the checks below prove that a null
  // client still resets them.
  const char* username = "x";
  const std::uint8_t* bytesA = B.data();
  std::int32_t lengthA = -1;
  SrpStartAuthentication(nullptr, &username, &bytesA, &lengthA);
  EXPECT_EQ(username, nullptr);
  EXPECT_EQ(bytesA, nullptr);
  EXPECT_EQ(lengthA, 0);
  DestroySrpClient(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Repeated challenges and new clients

TEST(SrpClientTest, RepeatedChallengeGivesTheSameProofs) {
  Client client = NewClient("ivan", "letmein");
  ASSERT_NE(client, nullptr);
  SrpBytes salt = RandomBytes(16);
  // One start for the whole test: a new one would draw another a and change every proof.
  SrpBytes A = Start(client.get());
  services::SrpServerSession server("ivan", services::MakeSrpVerifier("ivan", "letmein", salt));

  Login first = Challenge(client.get(), salt, server.B());
  Login second = Challenge(client.get(), salt, server.B());
  ASSERT_EQ(first.M1.size(), 32u);
  EXPECT_EQ(second.M1, first.M1);
  EXPECT_EQ(second.clientM2, first.clientM2);
  EXPECT_EQ(second.clientK, first.clientK);

  // Another challenge in between changes everything; the first one's values come back after it.
  SrpBytes otherB = RandomBytes(256);
  // Keeps this B nonzero and below N, so that it is not refused.
  otherB[0] = 0x01;
  Login other = Challenge(client.get(), salt, otherB);
  ASSERT_EQ(other.M1.size(), 32u);
  EXPECT_NE(other.M1, first.M1);
  EXPECT_NE(other.clientM2, first.clientM2);
  EXPECT_NE(other.clientK, first.clientK);
  // B is the same as in the first challenge, so u is unchanged and the difference comes from the
  // salt alone.
  Login otherSalt = Challenge(client.get(), RandomBytes(16), server.B());
  EXPECT_NE(otherSalt.M1, first.M1);
  EXPECT_NE(otherSalt.clientK, first.clientK) << "x, and with it S, depends on the salt";

  // Returning to the first values must give the first proofs again, which shows that the
  // challenges in between left nothing behind that enters the calculation.
  Login third = Challenge(client.get(), salt, server.B());
  EXPECT_EQ(third.M1, first.M1);
  EXPECT_EQ(third.clientM2, first.clientM2);

  SrpBytes M2, K;
  // The server still accepts the repeated proof, because A did not change.
  ASSERT_TRUE(server.Verify(A, third.M1, &M2, &K));
  EXPECT_EQ(M2, third.clientM2);
}

TEST(SrpClientTest, EveryClientDrawsItsOwnA) {
  SrpBytes salt = RandomBytes(16);
  // One server session with a single B serves both clients, so the differences below come from
  // their own a.
  services::SrpServerSession server("judy", services::MakeSrpVerifier("judy", "pw", salt));
  Client first = NewClient("judy", "pw");
  Client second = NewClient("judy", "pw");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  SrpBytes firstA = Start(first.get());
  SrpBytes secondA = Start(second.get());
  EXPECT_NE(firstA, secondA);
  Login firstLogin = Challenge(first.get(), salt, server.B());
  Login secondLogin = Challenge(second.get(), salt, server.B());
  EXPECT_NE(firstLogin.M1, secondLogin.M1);
  EXPECT_NE(firstLogin.clientK, secondLogin.clientK);
  SrpBytes M2, K;
  // Each proof is checked against the A of the client that made it. Swapping in the other A
  // changes u and the hashed A, so the last check has to fail.
  EXPECT_TRUE(server.Verify(firstA, firstLogin.M1, &M2, &K));
  EXPECT_TRUE(server.Verify(secondA, secondLogin.M1, &M2, &K));
  // A proof belongs to its A.
  EXPECT_FALSE(server.Verify(secondA, firstLogin.M1, &M2, &K));
}

// ---------------------------------------------------------------------------------------------
// The values every login shares

TEST(SrpClientTest, MultiplierDependsOnTheGroupOnly) {
  Group owner(CreateSrpGroup());
  ASSERT_NE(owner, nullptr);
  const SrpGroup* group = owner.get();
  EXPECT_EQ(BN_cmp(group->N, SettingsPrime().get()), 0);
  EXPECT_TRUE(BN_is_word(group->g, 2));
  // The width is 256 because N has 2048 bits; it equals the padLength that SrpProcessChallenge
  // uses in this group.
  BigNumber first(SrpHashPaddedPair(SRP_HASH_SHA3_256, group->N, group->g, 256));
  BigNumber second(SrpHashPaddedPair(SRP_HASH_SHA3_256, group->N, group->g, 256));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(BN_cmp(first.get(), second.get()), 0);

  // k = H(N | 255 zero bytes | 02), as a number.
  SrpBytes g(256, 0);
  // PAD(g) for g = 2: 255 zero bytes and then 02.
  g.back() = 2;
  SrpBytes expected = Digest(EVP_sha3_256(), Concat({Padded(group->N, 256), g}));
  // The hash comes back as a number and may have lost leading zero bytes, so it is padded to 32
  // before the comparison.
  EXPECT_EQ(Padded(first.get(), 32), expected);
}

TEST(SrpClientTest, XHashesTheSaltWithoutItsLeadingZeroBytes) {
  const std::string password = "tr0ub4dor";
  const auto* passwordBytes = reinterpret_cast<const std::uint8_t*>(password.data());
  const auto length = static_cast<std::int32_t>(password.size());
  SrpBytes s = RandomBytes(15);
  // Makes the first byte nonzero, so the minimal form of s is all 15 bytes and can be hashed
  // directly in the expected value below.
  s[0] |= 0x01;
  // The same salt with a zero byte in front: 16 bytes that stand for the same number.
  SrpBytes zeroS = Concat({{0x00}, s});
  BigNumber salt(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  BigNumber zeroSalt(BN_bin2bn(zeroS.data(), static_cast<int>(zeroS.size()), nullptr));

  BigNumber x(SrpCalculateX(SRP_HASH_SHA3_256, salt.get(), "mallory", passwordBytes, length));
  BigNumber zeroX(
      SrpCalculateX(SRP_HASH_SHA3_256, zeroSalt.get(), "mallory", passwordBytes, length));
  ASSERT_NE(x, nullptr);
  ASSERT_NE(zeroX, nullptr);
  EXPECT_EQ(BN_cmp(x.get(), zeroX.get()), 0);

  // x = H(s | H("mallory:tr0ub4dor")).
  const EVP_MD* sha3 = EVP_sha3_256();
  SrpBytes inner = Digest(sha3, TextBytes("mallory:" + password));
  EXPECT_EQ(Padded(x.get(), 32), Digest(sha3, Concat({s, inner})));

  BigNumber otherUser(
      SrpCalculateX(SRP_HASH_SHA3_256, salt.get(), "mallorz", passwordBytes, length));
  // Passing length - 1 cuts the password to "tr0ub4do", so a change of one character must already
  // give another x.
  BigNumber otherPassword(
      SrpCalculateX(SRP_HASH_SHA3_256, salt.get(), "mallory", passwordBytes, length - 1));
  EXPECT_NE(BN_cmp(x.get(), otherUser.get()), 0);
  EXPECT_NE(BN_cmp(x.get(), otherPassword.get()), 0);
}

// ---------------------------------------------------------------------------------------------
// The hash family

struct HashCase {
  // Pairs each type of the family with its expected length and with the OpenSSL function that
  // supplies the reference digest.
  std::int32_t type;
  int length;
  const EVP_MD* (*digest)();
};

const HashCase kHashCases[] = {
    {SRP_HASH_SHA1, 20, EVP_sha1},         {SRP_HASH_SHA224, 28, EVP_sha224},
    {SRP_HASH_SHA256, 32, EVP_sha256},     {SRP_HASH_SHA384, 48, EVP_sha384},
    {SRP_HASH_SHA512, 64, EVP_sha512},     {SRP_HASH_SHA3_256, 32, EVP_sha3_256},
};

TEST(SrpHashTest, EveryTypeMatchesOpenSslsDigest) {
  const SrpBytes abc = TextBytes("abc");
  const SrpBytes longer = RandomBytes(1000);
  for (const HashCase& c : kHashCases) {
    SCOPED_TRACE("hash type " + std::to_string(c.type));
    EXPECT_EQ(SrpHashLength(c.type), c.length);
    for (const SrpBytes* data : {&abc, &longer}) {
      const SrpBytes expected = Digest(c.digest(), *data);
      SrpBytes oneShot(c.length);
      ASSERT_TRUE(SrpHash(c.type, data->data(), data->size(), oneShot.data()));
      EXPECT_EQ(oneShot, expected);

      SrpBytes pieces(c.length);
      SrpHashContext* context = SrpHashInit(c.type);
      ASSERT_NE(context, nullptr);
      // Splits the input after its first byte, "a" and "bc" for "abc"; the digest must not depend
      // on where the pieces are cut.
      ASSERT_TRUE(SrpHashUpdate(context, data->data(), 1));
      ASSERT_TRUE(SrpHashUpdate(context, data->data() + 1, data->size() - 1));
      ASSERT_TRUE(SrpHashFinal(context, pieces.data()));
      EXPECT_EQ(pieces, expected);
    }
    SrpBytes empty(c.length);
    // Null data with length 0 is valid input and must give the digest of the empty message.
    ASSERT_TRUE(SrpHash(c.type, nullptr, 0, empty.data()));
    EXPECT_EQ(empty, Digest(c.digest(), {}));
  }

  // SHA3-256("abc"), FIPS 202 example.
  SrpBytes sha3(32);
  // A fixed published value, so that this check does not rest on comparing OpenSSL with itself.
  ASSERT_TRUE(SrpHash(SRP_HASH_SHA3_256, "abc", 3, sha3.data()));
  SrpBytes known(32);
  BigNumber value;
  BIGNUM* parsed = nullptr;
  ASSERT_GT(BN_hex2bn(&parsed,
                      "3A985DA74FE225B2045C172D6BD390BD855F086E3E9D525B46BFE24511431532"),
            0);
  value.reset(parsed);
  EXPECT_EQ(sha3, Padded(value.get(), 32));
}

TEST(SrpHashTest, UnknownTypesHaveNoLengthAndNoDigest) {
  // The known types run from 0 to 5, so -1 and 6 are the values just outside the range.
  for (std::int32_t type : {-1, 6, 100}) {
    SCOPED_TRACE("hash type " + std::to_string(type));
    EXPECT_EQ(SrpHashLength(type), -1);
    EXPECT_EQ(SrpHashInit(type), nullptr);
    std::uint8_t digest[kSrpMaxHashLength];
    EXPECT_FALSE(SrpHash(type, "abc", 3, digest));
    // This is what a caller does that goes on after SrpHashInit returned null: it gets a failure
    // and no crash.
    EXPECT_FALSE(SrpHashUpdate(nullptr, "abc", 3));
    EXPECT_FALSE(SrpHashFinal(nullptr, digest));
  }
}

TEST(SrpHashTest, NumbersAreHashedMinimalOrLeftPadded) {
  BigNumber n(BN_new());
  // The minimal form is 01 02, so each padded length below shows as a different number of zeros in
  // front.
  ASSERT_EQ(BN_set_word(n.get(), 0x0102), 1);
  const EVP_MD* sha3 = EVP_sha3_256();
  SrpBytes digest(32);

  ASSERT_TRUE(SrpHashNumber(SRP_HASH_SHA3_256, n.get(), digest.data()));
  EXPECT_EQ(digest, Digest(sha3, {0x01, 0x02}));
  ASSERT_TRUE(SrpHashPaddedNumber(SRP_HASH_SHA3_256, n.get(), 4, digest.data()));
  EXPECT_EQ(digest, Digest(sha3, {0x00, 0x00, 0x01, 0x02}));
  // Two significant bytes do not fit in one, and the helper fails instead of hashing a shortened
  // number.
  EXPECT_FALSE(SrpHashPaddedNumber(SRP_HASH_SHA3_256, n.get(), 1, digest.data()))
      << "a number longer than the padded length";

  BigNumber zero(BN_new());
  // Zero has no significant bytes, so its minimal form is empty, unlike the three zero bytes it
  // gives in the padded pair below.
  ASSERT_TRUE(SrpHashNumber(SRP_HASH_SHA3_256, zero.get(), digest.data()));
  EXPECT_EQ(digest, Digest(sha3, {}));

  SrpHashContext* context = SrpHashInit(SRP_HASH_SHA3_256);
  ASSERT_TRUE(SrpHashUpdateNumber(context, n.get()));
  // Both forms go into one context: the pieces are 01 02 and 00 01 02, joined without a separator.
  ASSERT_TRUE(SrpHashUpdatePaddedNumber(context, n.get(), 3));
  ASSERT_TRUE(SrpHashFinal(context, digest.data()));
  EXPECT_EQ(digest, Digest(sha3, {0x01, 0x02, 0x00, 0x01, 0x02}));

  BigNumber pair(SrpHashPaddedPair(SRP_HASH_SHA3_256, n.get(), zero.get(), 3));
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(Padded(pair.get(), 32), Digest(sha3, {0x00, 0x01, 0x02, 0x00, 0x00, 0x00}));
}

// ---------------------------------------------------------------------------------------------
// A group from the settings

TEST(SrpClientTest, ClientAndServerAgreeInTheConfiguredGroup) {
  // Must precede the client and the server session, so that both work in the smaller group.
  test_support::ScopedEnv prime("ORVIX_SRP_GROUP_PRIME", kRfc5054Prime1024);
  Client client = NewClient("oscar", "pw");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(BN_num_bits(client->group->N), 1024);
  Login login = RunLogin(client.get(), "oscar", "pw", RandomBytes(16));
  ExpectAgreement(login);
  // A is below N and N takes 128 bytes, so a longer A would mean that another group was used.
  EXPECT_LE(login.A.size(), 128u);

  // The password differs in the case of one letter, so the smaller group must still tell right
  // from wrong.
  Client wrong = NewClient("oscar", "pW");
  ASSERT_NE(wrong, nullptr);
  EXPECT_FALSE(RunLogin(wrong.get(), "oscar", "pw", RandomBytes(16)).accepted);
}

TEST(SrpClientTest, NoGroupFromAnUnusableModulus) {
  // Even, or not above g: a group the exchange cannot use.
  for (const char* modulus : {"1", "2", "FFFFFFFE"}) {
    SCOPED_TRACE(modulus);
    test_support::ScopedEnv prime("ORVIX_SRP_GROUP_PRIME", modulus);
    // "1" is odd but not above g = 2, while "2" and "FFFFFFFE" are even. Creating the client below
    // fails too, because CreateSrpClient gives up when it gets no group.
    EXPECT_EQ(Group(CreateSrpGroup()), nullptr);
    EXPECT_EQ(NewClient("peggy", "pw"), nullptr);
  }
}

}  // namespace
