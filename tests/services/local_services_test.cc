// The local services themselves: their certificates, the SRP server, the sign-ins of the
// authentication service, the update service's sign-in gate, the recording, failing and holding
// of the logging service, and their servers' ports.
#include "tests/services/local_services.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings.h"
#include "tests/services/srp_server.h"
#include "tests/services/test_support.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using proto::auth::AuthService;

// ---------------------------------------------------------------------------------------------
// Certificates

struct X509Free {
  // The overloads let one deleter type serve four kinds of OpenSSL object; the pointer type picks
  // the right free function. unique_ptr skips the deleter for null, so a failed parse needs no
  // care here.
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};

// Empty when `pem` holds no readable certificate, which the caller has to check. The BIO reads
// straight from the string's memory without a copy, so `pem` must stay alive and unchanged until
// the parse is done; the certificate returned does not depend on it.
std::unique_ptr<X509, X509Free> ParseCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509, X509Free>(certificate);
}

// Works like ParseCertificate, but for a private key. No passphrase is supplied, so the key is
// expected to be stored unencrypted.
std::unique_ptr<EVP_PKEY, X509Free> ParseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<EVP_PKEY, X509Free>(key);
}

// Whether `server` chains to `ca` for a TLS server.
bool Verifies(X509* server, X509* ca) {
  // The store starts empty and gets `ca` as its only root, so the system's own certificate
  // authorities cannot make a chain succeed.
  std::unique_ptr<X509_STORE, X509Free> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, X509Free> context(X509_STORE_CTX_new());
  // The store takes a reference of its own, so the caller keeps ownership of `ca` and both sides
  // can free theirs.
  X509_STORE_add_cert(store.get(), ca);
  // The last argument would carry intermediate certificates. With none given, `server` must be
  // signed by `ca` directly.
  X509_STORE_CTX_init(context.get(), store.get(), server, nullptr);
  // Without a purpose, the chain would be judged without asking whether the certificate may be
  // used by a TLS server.
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  // OpenSSL answers 1 for a good chain, 0 for a bad one and a negative number for an error.
  // Comparing with 1 keeps an error from counting as success.
  return X509_verify_cert(context.get()) == 1;
}

// Two separate authorities are made so that the chain check can fail as well as pass: the first
// server certificate must verify against its own CA and not against the second.
TEST(TestCertificatesTest, ServerCertificateChainsToItsOwnAuthorityForLoopbackNames) {
  services::TestCertificates first;
  services::TestCertificates second;
  ASSERT_TRUE(services::MakeTestCertificates("First test CA", &first));
  ASSERT_TRUE(services::MakeTestCertificates("Second test CA", &second));

  auto ca = ParseCertificate(first.caCertificatePem);
  auto server = ParseCertificate(first.serverCertificatePem);
  auto key = ParseKey(first.serverKeyPem);
  auto otherCa = ParseCertificate(second.caCertificatePem);
  ASSERT_TRUE(ca && server && key && otherCa);

  // The buffer is zeroed, so if the certificate has no common name the comparison below sees an
  // empty string and fails plainly instead of reading unset bytes.
  char name[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca.get()), NID_commonName, name, sizeof name);
  EXPECT_STREQ(name, "First test CA");
  // X509_check_ca has other nonzero answers for older or looser forms of CA certificate. Exactly 1
  // means a version 3 certificate whose basic constraints mark it as a CA; 0 means it is none.
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_check_ca(server.get()), 0);
  // Shows that the key and the certificate are a pair; a server given a mismatched pair could not
  // complete a TLS handshake.
  EXPECT_EQ(X509_check_private_key(server.get(), key.get()), 1);

  EXPECT_TRUE(Verifies(server.get(), ca.get()));
  EXPECT_FALSE(Verifies(server.get(), otherCa.get()));

  // A length of 0 makes OpenSSL measure the name itself. The servers' targets use the numeric
  // address, so the IP entries matter as much as the host name.
  EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "::1", 0), 1);
  EXPECT_NE(X509_check_host(server.get(), "update.orvix.games", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(server.get(), "127.0.0.2", 0), 1);
}

// ---------------------------------------------------------------------------------------------
// SRP-6a server side. A whole exchange needs the client, which has tests of its own against this
// server; here only what the server shows by itself.

struct BnFree {
  // Ownership through this deleter also frees the numbers when a failed ASSERT returns from a test
  // halfway.
  void operator()(BIGNUM* number) const { BN_free(number); }
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads the bytes as a big-endian number. Leading zero bytes do not change the value and an empty
// vector gives 0, so padded and unpadded forms can be compared as numbers.
Bn ToBn(const services::SrpBytes& bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// The reverse of ToBn without padding: the result has no leading zero bytes, and 0 becomes an
// empty vector. Where a hash needs a fixed width the caller has to pad; N needs none, since its
// first byte is not zero and it fills 256 bytes.
services::SrpBytes ToBytes(const BIGNUM* number) {
  services::SrpBytes bytes(static_cast<std::size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, bytes.data());
  return bytes;
}

// BN_hex2bn allocates the number itself because it is handed a null pointer; Bn then takes over
// ownership.
Bn GroupPrime() {
  BIGNUM* prime = nullptr;
  BN_hex2bn(&prime, platform::SrpGroupPrime().c_str());
  return Bn(prime);
}

// SHA3-256 over the parts joined end to end. No lengths or separators go in, so {1, 2} with {3}
// hashes the same as {1} with {2, 3}; fixed widths have to come from the caller.
services::SrpBytes Sha3(std::initializer_list<services::SrpBytes> parts) {
  services::SrpBytes all;
  for (const services::SrpBytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  services::SrpBytes digest(32);
  EVP_Digest(all.data(), all.size(), digest.data(), nullptr, EVP_sha3_256(), nullptr);
  return digest;
}

// Repeatable test bytes: each is 37 more than the one before, modulo 256. Filled(16, 0x5a) starts
// 0x5a, 0x7f, 0xa4. As 37 is odd, no value repeats within 256 bytes.
services::SrpBytes Filled(std::size_t size, std::uint8_t first) {
  services::SrpBytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + 37 * i);
  return bytes;
}

// Each check compares against `base`, so only the changed input can explain a different or an
// equal verifier.
TEST(SrpServerTest, VerifierHashesTheSaltAsANumberAndChangesWithEveryInput) {
  const services::SrpBytes salt = Filled(16, 0x5a);
  const services::SrpVerifier base = services::MakeSrpVerifier("player", "secret", salt);
  ASSERT_FALSE(base.verifier.empty());
  // The verifier is a number modulo the 256-byte N. Its length is bounded but not fixed, since a
  // small value may need fewer bytes.
  EXPECT_LE(base.verifier.size(), 256u);
  EXPECT_EQ(base.salt, salt);

  // A salt with a leading zero byte stands for the same number as the salt without it.
  services::SrpBytes zeroLed = salt;
  // Only the first byte is cleared. The next one is 0x7f, so `stripped`, with 15 bytes, has lost
  // every leading zero and is the shortest form of the same number.
  zeroLed[0] = 0;
  const services::SrpBytes stripped(zeroLed.begin() + 1, zeroLed.end());
  const services::SrpVerifier withZero = services::MakeSrpVerifier("player", "secret", zeroLed);
  EXPECT_EQ(withZero.salt, zeroLed);  // kept as given: the client gets all 16 bytes
  EXPECT_EQ(withZero.verifier, services::MakeSrpVerifier("player", "secret", stripped).verifier);

  struct Case {
    const char* what;
    std::string username;
    std::string password;
    services::SrpBytes salt;
  };
  // The first two rows change the salt alone, the others the user name or password alone or
  // together. Letter case counts in both, so "Secret" and "Player" must give verifiers of their
  // own.
  const std::vector<Case> cases = {
      {"other salt", "player", "secret", Filled(16, 0x5b)},
      {"salt with a zero byte added at the end", "player", "secret",
       [&] {
         // A zero at the end multiplies the number by 256, unlike a zero at the front, which
         // leaves it as it was. The verifier therefore has to change.
         services::SrpBytes longer = salt;
         longer.push_back(0);
         return longer;
       }()},
      {"other password", "player", "Secret", salt},
      {"other user", "Player", "secret", salt},
      {"colon moved between user and password", "player:", "ecret", salt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(services::MakeSrpVerifier(c.username, c.password, c.salt).verifier, base.verifier);
  }
}

// B = k*v + g^b mod N: with one b, B - B' = k * (v - v') for any two verifiers, with the same k
// for every session.
TEST(SrpServerTest, PublicValueUsesOneMultiplierAndAFreshSecretPerSession) {
  // The multiplier is worked out from public values: k = (B[i] - B[0]) / (v[i] - v[0]) mod N. Two
  // secrets with two pairs of verifiers each give four results, which must agree with one another
  // and with the expected hash.
  const services::SrpBytes salt = Filled(16, 0x11);
  const std::vector<services::SrpVerifier> verifiers = {
      services::MakeSrpVerifier("player", "one", salt),
      services::MakeSrpVerifier("player", "two", salt),
      services::MakeSrpVerifier("other", "three", Filled(16, 0x22)),
  };
  Bn N = GroupPrime();
  std::unique_ptr<BN_CTX, BnFree> context(BN_CTX_new());
  std::vector<services::SrpBytes> multipliers;
  // The secret b is passed in, because g^b cancels out of the subtraction only if the sessions
  // being compared share it.
  for (const services::SrpBytes& b : {Filled(32, 0x01), Filled(32, 0x77)}) {
    std::vector<Bn> publicB;
    for (const services::SrpVerifier& verifier : verifiers) {
      services::SrpServerSession session("player", verifier, b);
      // B has the full width of N even when the number itself is shorter. The service's 512
      // hexadecimal digits depend on that.
      ASSERT_EQ(session.B().size(), 256u);
      // The same verifier and secret must give the same B again; a hidden random part would spoil
      // the subtraction below.
      EXPECT_EQ(services::SrpServerSession("player", verifier, b).B(), session.B());
      publicB.push_back(ToBn(session.B()));
    }
    for (std::size_t i = 1; i < verifiers.size(); ++i) {
      Bn dB(BN_new()), dv(BN_new()), k(BN_new());
      // BN_mod_sub returns a result from 0 to N - 1, so it does not matter which of the two values
      // is larger.
      ASSERT_EQ(BN_mod_sub(dB.get(), publicB[i].get(), publicB[0].get(), N.get(), context.get()),
                1);
      ASSERT_EQ(BN_mod_sub(dv.get(), ToBn(verifiers[i].verifier).get(),
                           ToBn(verifiers[0].verifier).get(), N.get(), context.get()),
                1);
      // Division modulo N means multiplying by the inverse. N is prime, so an inverse exists
      // unless the two verifiers are equal, and the null result then stops the test. The inverse
      // replaces dv in place.
      ASSERT_NE(BN_mod_inverse(dv.get(), dv.get(), N.get(), context.get()), nullptr);
      ASSERT_EQ(BN_mod_mul(k.get(), dB.get(), dv.get(), N.get(), context.get()), 1);
      // Rules out a multiplier of 0 or 1, which have zero bits and one bit. With either, all four
      // results could agree although v was not scaled at all.
      EXPECT_GT(BN_num_bits(k.get()), 1);
      multipliers.push_back(ToBytes(k.get()));
    }
  }
  for (const services::SrpBytes& k : multipliers) EXPECT_EQ(k, multipliers[0]);
  // The generator 2 is widened to the length of N: 255 zero bytes and then 2. Hashing the single
  // byte 2 would give another k.
  services::SrpBytes paddedG(256, 0);
  paddedG.back() = 2;
  EXPECT_EQ(multipliers[0], Sha3({ToBytes(N.get()), paddedG}));  // H(PAD(N) | PAD(g))

  // Drawn secrets: every session has a B of its own.
  std::set<services::SrpBytes> drawn;
  for (int i = 0; i < 4; ++i) {
    // Without the third argument the session draws its own secret, so four sessions for one
    // verifier should give four values of B.
    services::SrpServerSession session("player", verifiers[0]);
    EXPECT_EQ(session.B().size(), 256u);
    drawn.insert(session.B());
  }
  EXPECT_EQ(drawn.size(), 4u);
}

// Every row must be refused. The first rows fail on the value of A whatever proof comes with it;
// the last three use an A within range, so there the proof alone decides.
TEST(SrpServerTest, RefusesAOutsideTheGroupAndAWrongProof) {
  const services::SrpVerifier verifier =
      services::MakeSrpVerifier("player", "secret", Filled(16, 0x5a));
  // Verify is called on a const session, so one session can serve all the rows and their order
  // does not matter.
  const services::SrpServerSession session("player", verifier);
  Bn N = GroupPrime();
  Bn twoN(BN_new());
  // 2N is 0 modulo N, just like A = 0. As the first byte of N is 0xac, doubling carries into a new
  // byte and the value is 257 bytes long.
  BN_lshift1(twoN.get(), N.get());
  Bn nPlusOne(BN_dup(N.get()));
  // N + 1 is 1 modulo N, so a test for zero alone would let it through. It is refused because A
  // has to be below N, not just nonzero.
  BN_add_word(nPlusOne.get(), 1);
  const services::SrpBytes A = Filled(256, 0x3c);  // below N, whose first byte is 0xac
  const services::SrpBytes proof = Filled(32, 0x42);
  // With A = 0 or N the shared secret S is 0 whatever the password: the proof that anyone can
  // make for it must not pass.
  services::SrpBytes groupHash = Sha3({ToBytes(N.get())});
  // Here the generator is hashed as one byte with the value 2, not in the padded form that the
  // multiplier uses.
  const services::SrpBytes generatorHash = Sha3({{2}});
  for (std::size_t i = 0; i < groupHash.size(); ++i) groupHash[i] ^= generatorHash[i];
  // K is the hash of S, and S = 0 enters that hash as 256 zero bytes, the width of N.
  const services::SrpBytes zeroKey = Sha3({services::SrpBytes(256, 0)});
  // Builds M1 = H(H(N) xor H(g) | H(user) | salt | A | B | K). With K known from S = 0, nothing in
  // it needs the password. The form has to match the server's exactly, or these rows would be
  // refused merely for a wrong hash. A must come in already padded.
  auto forged = [&](const services::SrpBytes& paddedA) {
    return Sha3({groupHash, Sha3({{'p', 'l', 'a', 'y', 'e', 'r'}}), verifier.salt, paddedA,
                 session.B(), zeroKey});
  };

  struct Case {
    const char* what;
    services::SrpBytes A;
    services::SrpBytes M1;
  };
  const std::vector<Case> cases = {
      {"A = 0, no bytes", {}, proof},
      {"A = 0", services::SrpBytes(256, 0), proof},
      {"A = 0, proof for S = 0", services::SrpBytes(256, 0), forged(services::SrpBytes(256, 0))},
      {"A = N", ToBytes(N.get()), proof},
      {"A = N, proof for S = 0", ToBytes(N.get()), forged(ToBytes(N.get()))},
      {"A = 2N", ToBytes(twoN.get()), proof},
      {"A = N + 1", ToBytes(nPlusOne.get()), proof},
      {"wrong proof", A, proof},
      {"proof one byte short", A, services::SrpBytes(proof.begin() + 1, proof.end())},
      {"no proof", A, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    services::SrpBytes M2;
    services::SrpBytes K;
    // A refusal must also leave both outputs untouched, so that a caller who overlooks the result
    // has no server proof or session key to pass on.
    EXPECT_FALSE(session.Verify(c.A, c.M1, &M2, &K));
    EXPECT_TRUE(M2.empty());
    EXPECT_TRUE(K.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Services on their servers

class LocalServicesTest : public ::testing::Test {
 protected:
  // The certificates are made once and shared by the tests of this fixture. They are only read
  // afterwards, so the tests stay independent.
  static void SetUpTestSuite() {
    certificates_ = new services::TestCertificates;
    ASSERT_TRUE(services::MakeTestCertificates("Orvix test CA", certificates_));
  }
  static void TearDownTestSuite() { delete certificates_; }

  // A fatal failure in SetUp makes the framework skip the test body, so tests may rely on
  // services_ being set and started.
  void SetUp() override { ASSERT_TRUE(Restart()); }

  // Fresh services on fresh ports.
  bool Restart() {
    // The new object is built before the assignment destroys the old one. References from Auth()
    // or Logging() and stubs made for the old servers are of no use afterwards, so tests fetch
    // them after calling this.
    services_ = std::make_unique<services::LocalServices>(*certificates_);
    return services_->Start();
  }

  std::shared_ptr<grpc::Channel> Channel(services::LocalServer& server) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = certificates_->caCertificatePem;
    return grpc::CreateChannel(server.Target(), grpc::SslCredentials(options));
  }

  // Must be applied before the call starts. The limit turns a call that is never answered into a
  // failed status instead of a hanging test.
  static void SetDeadline(grpc::ClientContext* context) {
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  }

  static services::TestCertificates* certificates_;
  // Replaced for each test by SetUp, so recorded calls, tokens and planned failures do not carry
  // over from one test to the next.
  std::unique_ptr<services::LocalServices> services_;
};

services::TestCertificates* LocalServicesTest::certificates_ = nullptr;

// A pointer to one of the generated Async methods. Rpc deduces both types from the method and from
// its arguments, so pairing an rpc with the wrong request or reply does not compile.
template <class Request, class Reply>
using AsyncRpc = std::unique_ptr<grpc::ClientAsyncResponseReader<Reply>> (AuthService::Stub::*)(
    grpc::ClientContext*, const Request&, grpc::CompletionQueue*);

// One call in the launcher's shape: asynchronous start, Finish with a tag, no metadata.
template <class Request, class Reply>
grpc::Status Rpc(AuthService::Stub& stub, AsyncRpc<Request, Reply> rpc, const Request& request,
                 Reply* reply) {
  return services::testing::AsyncUnary(stub, rpc, request, reply);
}

// Sends `a` exactly as given, so that tests can pass upper-case, out-of-range or malformed text.
// The status is returned unchecked, since many callers expect a refusal.
grpc::Status PreAuth(AuthService::Stub& stub, const std::string& username, const std::string& a,
                     proto::auth::SrpPreAuthResponse* reply) {
  proto::auth::SrpPreAuthRequest request;
  request.set_username(username);
  request.set_a(a);
  request.add_projects("vtx");
  return Rpc(stub, &AuthService::Stub::AsyncSrpPreAuth, request, reply);
}

// The request names no session. The service finds it by user name, so this must follow a PreAuth
// for the same name if the proof itself is to be judged.
grpc::Status Prove(AuthService::Stub& stub, const std::string& username, const std::string& proof,
                   proto::auth::AuthResponse* reply) {
  proto::auth::SrpAuthRequest request;
  request.set_username(username);
  request.set_clientproof(proof);
  request.set_clientname("Launcher");
  return Rpc(stub, &AuthService::Stub::AsyncSrpAuth, request, reply);
}

grpc::Status Refresh(AuthService::Stub& stub, const std::string& token,
                     proto::auth::AuthResponse* reply) {
  proto::auth::LoginWithRefreshTokenRequest request;
  request.set_refreshtoken(token);
  request.add_projects("vtx");
  return Rpc(stub, &AuthService::Stub::AsyncLoginWithRefreshToken, request, reply);
}

enum class OtpChannel { kEmail, kPhone };

// Picks the e-mail or the phone rpc and nothing more. The address is not checked against the
// channel, which lets a test send an e-mail address to the phone rpc.
grpc::Status SendOtp(AuthService::Stub& stub, OtpChannel channel, const std::string& address) {
  google::protobuf::Empty reply;
  if (channel == OtpChannel::kEmail) {
    proto::auth::SendEmailOTPRequest request;
    request.set_email(address);
    return Rpc(stub, &AuthService::Stub::AsyncSendEmailOTP, request, &reply);
  }
  proto::auth::SendPhoneOTPRequest request;
  request.set_phonenumber(address);
  return Rpc(stub, &AuthService::Stub::AsyncSendPhoneOTP, request, &reply);
}

grpc::Status LoginWithOtp(AuthService::Stub& stub, OtpChannel channel, const std::string& address,
                          const std::string& otp, proto::auth::AuthResponse* reply) {
  if (channel == OtpChannel::kEmail) {
    proto::auth::LoginWithEmailOTPRequest request;
    request.set_email(address);
    request.set_otp(otp);
    return Rpc(stub, &AuthService::Stub::AsyncLoginWithEmailOTP, request, reply);
  }
  proto::auth::LoginWithPhoneOTPRequest request;
  request.set_phonenumber(address);
  request.set_otp(otp);
  return Rpc(stub, &AuthService::Stub::AsyncLoginWithPhoneOTP, request, reply);
}

// Checks the exact length as well as the alphabet, so a dropped leading zero or a single
// upper-case digit is noticed.
bool IsLowerHex(const std::string& text, std::size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Letters, digits, "-" and "_" pass; "+", "/" and "=" do not. An empty text passes too, which is
// why callers check the size or emptiness separately.
bool IsUrlSafe(const std::string& text) {
  return text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

// A client's A: 512 digits of a number below N.
std::string SomeA(char first = '3') { return std::string(1, first) + std::string(511, '7'); }

// Despite its name it gives the same 64 digits every time, starting 9dc2e7. The shape is right and
// only the value is wrong, so a refusal is not about length or alphabet.
std::string RandomProof() {
  std::string proof;
  for (std::uint8_t byte : Filled(32, 0x9d)) {
    // The high half of the byte comes first: 0x9d becomes "9d".
    proof += "0123456789abcdef"[byte >> 4];
    proof += "0123456789abcdef"[byte & 0xf];
  }
  return proof;
}

// What a successful sign-in answers: the account and fresh tokens of the right shapes, and
// the access token known to the service.
void ExpectSignedIn(const proto::auth::AuthResponse& reply, const services::TestAccount& account,
                    services::LocalAuthService& auth) {
  EXPECT_EQ(reply.account().username(), account.username);
  EXPECT_EQ(reply.account().email(), account.email);
  EXPECT_EQ(reply.account().phonenumber(), account.phone);
  EXPECT_EQ(reply.refreshtoken().size(), 200u);
  EXPECT_TRUE(IsUrlSafe(reply.refreshtoken())) << reply.refreshtoken();
  EXPECT_FALSE(reply.authtoken().empty());
  EXPECT_TRUE(IsUrlSafe(reply.authtoken())) << reply.authtoken();
  EXPECT_NE(reply.authtoken(), reply.refreshtoken());
  // Asks the service itself, since a token of the right shape need not be one that it issued.
  EXPECT_TRUE(auth.IsValidAccessToken(reply.authtoken()));
  // The callers sign in with refresh tokens, one-time passwords or IssueTokens. None of these runs
  // the SRP exchange, so there is no server proof to return.
  EXPECT_FALSE(reply.has_serverproof());
}

// Many tests spell the name "player" out and take the rest of the account from here, so this
// account has to stay first in the list.
const services::TestAccount& Player() { return services::kBuiltInAccounts[0]; }

TEST_F(LocalServicesTest, AuthServiceRecordsEveryCallWithTheRequestSent) {
  using namespace proto::auth;
  auto stub = AuthService::NewStub(Channel(services_->AuthServer()));
  const std::string email(Player().email);

  struct Case {
    const char* method;  // nullptr: not offered
    std::function<grpc::Status(std::string* sent)> call;
    grpc::StatusCode code;
  };
  // Each call in the launcher's shape with the request it sent, serialized.
  auto send = [&](auto rpc, auto request, auto reply) {
    // The closure owns copies of the request and the reply, and is mutable because the reply is
    // written into. The stub is held by reference and must outlive the cases. The request is
    // serialized before the call, so the record is compared with what was meant to be sent.
    return [&stub, rpc, request, reply](std::string* sent) mutable {
      *sent = request.SerializeAsString();
      return Rpc(*stub, rpc, request, &reply);
    };
  };
  SrpPreAuthRequest preAuth;
  preAuth.set_username("player");
  preAuth.set_a(SomeA());
  preAuth.add_projects("vtx");
  SrpAuthRequest srpAuth;
  srpAuth.set_username("player");
  srpAuth.set_clientproof(RandomProof());
  srpAuth.set_devicename("DESKTOP-1");
  srpAuth.set_clientname("Launcher");
  LoginWithRefreshTokenRequest refresh;
  // A token that was really issued is needed for this row to succeed. IssueTokens is no rpc and
  // leaves no record, so the count below can still start at 0.
  refresh.set_refreshtoken(services_->Auth().IssueTokens("player")->refreshtoken());
  refresh.set_devicename("DESKTOP-1");
  SendEmailOTPRequest sendEmail;
  sendEmail.set_email(email);
  SendPhoneOTPRequest sendPhone;
  sendPhone.set_phonenumber(std::string(Player().phone));
  LoginWithEmailOTPRequest emailLogin;
  emailLogin.set_email(email);
  // Codes are six digits, so neither this text nor the empty one below can match by chance, even
  // though real codes have been sent by the time these rows run.
  emailLogin.set_otp("not a code");
  LoginWithPhoneOTPRequest phoneLogin;
  phoneLogin.set_phonenumber(std::string(Player().phone));
  phoneLogin.set_otp("");
  const grpc::StatusCode OK = grpc::StatusCode::OK;
  const grpc::StatusCode DENIED = grpc::StatusCode::UNAUTHENTICATED;
  const std::vector<Case> cases = {
      {"SrpPreAuth", send(&AuthService::Stub::AsyncSrpPreAuth, preAuth, SrpPreAuthResponse()), OK},
      {"SrpAuth", send(&AuthService::Stub::AsyncSrpAuth, srpAuth, AuthResponse()), DENIED},
      {"LoginWithRefreshToken",
       send(&AuthService::Stub::AsyncLoginWithRefreshToken, refresh, AuthResponse()), OK},
      {"SendEmailOTP",
       send(&AuthService::Stub::AsyncSendEmailOTP, sendEmail, google::protobuf::Empty()), OK},
      {"SendPhoneOTP",
       send(&AuthService::Stub::AsyncSendPhoneOTP, sendPhone, google::protobuf::Empty()), OK},
      {"LoginWithEmailOTP",
       send(&AuthService::Stub::AsyncLoginWithEmailOTP, emailLogin, AuthResponse()), DENIED},
      {"LoginWithPhoneOTP",
       send(&AuthService::Stub::AsyncLoginWithPhoneOTP, phoneLogin, AuthResponse()), DENIED},
      {nullptr, send(&AuthService::Stub::AsyncPlainAuth, PlainAuthRequest(), AuthResponse()),
       grpc::StatusCode::UNIMPLEMENTED},
  };

  // How many records there should be so far. It grows by one with each offered rpc, whether that
  // was accepted or refused.
  std::size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method ? c.method : "not offered");
    std::string sent;
    grpc::Status status = c.call(&sent);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    std::vector<services::ReceivedCall> calls = services_->Auth().Calls();
    if (c.method == nullptr) {
      // An rpc the service does not implement is answered by the generated base class and never
      // reaches the recording code, so the list stays as it was.
      EXPECT_EQ(calls.size(), recorded);
      continue;
    }
    ASSERT_EQ(calls.size(), ++recorded);
    EXPECT_EQ(calls.back().method, std::string("/proto.auth.AuthService/") + c.method);
    EXPECT_EQ(calls.back().request, sent);
    EXPECT_EQ(calls.back().metadata.count("authorization"), 0u);
  }
}

TEST_F(LocalServicesTest, SrpPreAuthAnswersBAndTheSaltInLowerCaseHexadecimal) {
  auto stub = AuthService::NewStub(Channel(services_->AuthServer()));
  for (const services::TestAccount& account : services::kBuiltInAccounts) {
    const std::string username(account.username);
    SCOPED_TRACE(username);
    proto::auth::SrpPreAuthResponse first;
    proto::auth::SrpPreAuthResponse second;
    // Digits of either case are taken.
    ASSERT_TRUE(PreAuth(*stub, username, SomeA('a'), &first).ok());
    // SomeA('a') and SomeA('A') write the same number. The second request also replaces the
    // session of the first.
    ASSERT_TRUE(PreAuth(*stub, username, SomeA('A'), &second).ok());
    for (const proto::auth::SrpPreAuthResponse& reply : {first, second}) {
      EXPECT_TRUE(IsLowerHex(reply.b(), 512)) << reply.b();
      EXPECT_TRUE(IsLowerHex(reply.salt(), 32)) << reply.salt();
    }
    // B is drawn anew for every session, while the salt belongs to the account and must stay the
    // same, or the client would derive a different verifier.
    EXPECT_NE(first.b(), second.b());
    EXPECT_EQ(first.salt(), second.salt());
    // Works both ways: the zero-salt account must show its leading "00", and no other account may
    // have it by chance.
    EXPECT_EQ(first.salt().starts_with("00"), account.saltStartsWithZero);
  }
  // Every service draws its own salts.
  services::LocalAuthService other;
  // Declared after the service, so it is destroyed first and the server is gone before the service
  // it calls into.
  services::LocalServer otherServer;
  ASSERT_TRUE(otherServer.Start(&other, *certificates_));
  auto otherStub = AuthService::NewStub(Channel(otherServer));
  proto::auth::SrpPreAuthResponse mine;
  proto::auth::SrpPreAuthResponse theirs;
  ASSERT_TRUE(PreAuth(*stub, "player", SomeA(), &mine).ok());
  ASSERT_TRUE(PreAuth(*otherStub, "player", SomeA(), &theirs).ok());
  EXPECT_NE(mine.salt(), theirs.salt());

  struct Case {
    const char* what;
    std::string username;
    std::string a;
    grpc::StatusCode code;
  };
  // The two kinds of refusal have different codes: an unknown name is UNAUTHENTICATED, a text that
  // is not a number is INVALID_ARGUMENT. User names are compared with their case.
  const std::vector<Case> cases = {
      {"unknown user", "nobody", SomeA(), grpc::StatusCode::UNAUTHENTICATED},
      {"user name in another case", "Player", SomeA(), grpc::StatusCode::UNAUTHENTICATED},
      {"a not hexadecimal", "player", "xyz", grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proto::auth::SrpPreAuthResponse reply;
    grpc::Status status = PreAuth(*stub, c.username, c.a, &reply);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_FALSE(status.error_message().empty());
  }
}

// Without the client's secret no proof is right; what shows here is which refusal comes when.
TEST_F(LocalServicesTest, SrpAuthNeedsAFreshPreAuthAndTakesOneProofPerSession) {
  auto stub = AuthService::NewStub(Channel(services_->AuthServer()));
  services::LocalAuthService& auth = services_->Auth();
  proto::auth::SrpPreAuthResponse preAuth;
  proto::auth::AuthResponse reply;
  // All refusals here share one status code, so the message is what tells "no session", "wrong
  // proof" and "expired" apart. The helper checks the code and returns the message for comparison.
  auto prove = [&](const std::string& username) {
    grpc::Status status = Prove(*stub, username, RandomProof(), &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    return status.error_message();
  };

  const std::string noSession = prove("player");
  EXPECT_FALSE(noSession.empty());

  ASSERT_TRUE(PreAuth(*stub, "player", SomeA(), &preAuth).ok());
  const std::string wrong = prove("player");
  EXPECT_NE(wrong, noSession);
  EXPECT_EQ(prove("player"), noSession);  // the session took its one proof

  // Sessions are per user.
  ASSERT_TRUE(PreAuth(*stub, "zerosalt", SomeA(), &preAuth).ok());
  // Starting a session for another user must not bring back the one that "player" has used up.
  EXPECT_EQ(prove("player"), noSession);
  EXPECT_EQ(prove("zerosalt"), wrong);

  // A = 0 and A = N never sign in.
  for (const std::string& a : {std::string(512, '0'), platform::SrpGroupPrime()}) {
    // SrpPreAuth still answers OK for these values. The refusal comes with the proof, and with the
    // same message as for any wrong proof.
    ASSERT_TRUE(PreAuth(*stub, "player", a, &preAuth).ok());
    EXPECT_EQ(prove("player"), wrong);
  }

  // A session left for longer than a few minutes expires.
  ASSERT_TRUE(PreAuth(*stub, "player", SomeA(), &preAuth).ok());
  // Ten minutes is well past the session's limit of five. Only the service's clock moves, so
  // nothing has to sleep.
  auth.AdvanceClock(std::chrono::minutes(10));
  const std::string expired = prove("player");
  EXPECT_NE(expired, wrong);
  EXPECT_NE(expired, noSession);

  // None of the refusals above may have issued a token on the way.
  EXPECT_TRUE(auth.IssuedAccessTokens().empty());
  EXPECT_FALSE(reply.has_serverproof());
}

TEST_F(LocalServicesTest, RefreshTokensRotate) {
  auto stub = AuthService::NewStub(Channel(services_->AuthServer()));
  services::LocalAuthService& auth = services_->Auth();
  EXPECT_FALSE(auth.IssueTokens("nobody"));
  std::optional<proto::auth::AuthResponse> issued = auth.IssueTokens("player");
  ASSERT_TRUE(issued);
  ExpectSignedIn(*issued, Player(), auth);

  std::string token = issued->refreshtoken();
  // The sets hold every token seen so far. insert().second is false for a repeat, so each round
  // also proves that its tokens are new.
  std::set<std::string> refreshTokens = {token};
  std::set<std::string> accessTokens = {issued->authtoken()};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    proto::auth::AuthResponse reply;
    grpc::Status status = Refresh(*stub, token, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ExpectSignedIn(reply, Player(), auth);
    EXPECT_TRUE(refreshTokens.insert(reply.refreshtoken()).second);
    EXPECT_TRUE(accessTokens.insert(reply.authtoken()).second);
    // The token used is spent; its successor is not.
    proto::auth::AuthResponse refused;
    // Trying a spent token again is refused but must not harm its successor, which the next round
    // signs in with.
    EXPECT_EQ(Refresh(*stub, token, &refused).error_code(), grpc::StatusCode::UNAUTHENTICATED);
    token = reply.refreshtoken();
  }
  proto::auth::AuthResponse reply;
  EXPECT_TRUE(Refresh(*stub, token, &reply).ok());

  // An empty token, one of the right length that was never issued, and the one just spent by the
  // call above.
  for (const std::string& unknown : {std::string(), std::string(200, 'A'), token}) {
    EXPECT_EQ(Refresh(*stub, unknown, &reply).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  // Every access token issued is still valid: a new one does not end the old ones.
  const std::vector<std::string> all = auth.IssuedAccessTokens();
  // Five sign-ins succeeded: one by IssueTokens, three in the loop and one after it. The refused
  // tries add nothing.
  EXPECT_EQ(all.size(), 5u);
  for (const std::string& access : all) EXPECT_TRUE(auth.IsValidAccessToken(access));
}

TEST_F(LocalServicesTest, OneTimePasswordsSignInOnceWithTheLatestCode) {
  struct Case {
    OtpChannel channel;
    const char* name;
    std::string address;
  };
  const std::vector<Case> cases = {
      {OtpChannel::kEmail, "email", std::string(Player().email)},
      {OtpChannel::kPhone, "phone", std::string(Player().phone)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each channel starts with an empty outbox, so the delivery counts below can be absolute.
    ASSERT_TRUE(Restart());
    auto stub = AuthService::NewStub(Channel(services_->AuthServer()));
    services::LocalAuthService& auth = services_->Auth();
    std::vector<services::OtpDelivery> heard;
    // The listener writes to `heard` by reference, so no code may be sent after this pass of the
    // loop has ended. It only stores the delivery, as it runs with the service's lock held.
    auth.SetOtpListener([&](const services::OtpDelivery& delivery) { heard.push_back(delivery); });
    proto::auth::AuthResponse reply;
    auto login = [&](const std::string& code) {
      return LoginWithOtp(*stub, c.channel, c.address, code, &reply).error_code();
    };
    const grpc::StatusCode DENIED = grpc::StatusCode::UNAUTHENTICATED;

    EXPECT_EQ(login("000000"), DENIED);  // nothing sent yet
    ASSERT_TRUE(SendOtp(*stub, c.channel, c.address).ok());
    std::vector<services::OtpDelivery> outbox = auth.Outbox();
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(outbox[0].channel, c.name);
    EXPECT_EQ(outbox[0].address, c.address);
    const std::string code = outbox[0].code;
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    // The code is already in the outbox, so this returns at once; the 20 seconds are only an upper
    // limit.
    EXPECT_EQ(auth.WaitForOtp(c.address, std::chrono::seconds(20)), code);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].code, code);

    // A wrong code leaves the right one valid; the right one signs in once.
    const std::string wrong = code == "123456" ? "654321" : "123456";
    EXPECT_EQ(login(wrong), DENIED);
    // A longer text that begins with the right code is refused as well: the whole text has to
    // match.
    EXPECT_EQ(login(code + "0"), DENIED);
    EXPECT_EQ(login(""), DENIED);
    ASSERT_EQ(login(code), grpc::StatusCode::OK);
    ExpectSignedIn(reply, Player(), auth);
    EXPECT_EQ(login(code), DENIED);

    // Only the latest code counts (two codes may come out equal: send until they differ).
    std::string first;
    std::string latest;
    // One code went out before, so the first pass waits for totals of 2 and 3, the next for 4 and
    // 5. Both strings start empty and therefore equal, which makes the loop run at least once.
    for (std::size_t sent = 2; first == latest; sent += 2) {
      ASSERT_TRUE(SendOtp(*stub, c.channel, c.address).ok());
      first = *auth.WaitForOtp(c.address, std::chrono::seconds(20), sent);
      ASSERT_TRUE(SendOtp(*stub, c.channel, c.address).ok());
      latest = *auth.WaitForOtp(c.address, std::chrono::seconds(20), sent + 1);
    }
    EXPECT_EQ(login(first), DENIED);
    EXPECT_EQ(login(latest), grpc::StatusCode::OK);

    // A code older than 5 minutes is refused.
    ASSERT_TRUE(SendOtp(*stub, c.channel, c.address).ok());
    const std::string late = auth.Outbox().back().code;
    auth.AdvanceClock(std::chrono::minutes(6));
    EXPECT_EQ(login(late), DENIED);
    // The listener must have heard every delivery, and none of them twice.
    EXPECT_EQ(heard.size(), auth.Outbox().size());

    // An address of no account: nothing is sent.
    const std::size_t delivered = auth.Outbox().size();
    grpc::Status status = SendOtp(*stub, c.channel, "unknown" + c.address);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_FALSE(status.error_message().empty());
    EXPECT_EQ(auth.Outbox().size(), delivered);
    // No code can arrive for this address, so a short wait is enough to see the time-out answered
    // with nullopt.
    EXPECT_FALSE(auth.WaitForOtp("unknown" + c.address, std::chrono::milliseconds(10)));
  }
}

// The other channel's address is no address of this channel.
TEST_F(LocalServicesTest, OneTimePasswordChannelsAreApart) {
  auto stub = AuthService::NewStub(Channel(services_->AuthServer()));
  const std::string email(Player().email);
  const std::string phone(Player().phone);
  EXPECT_EQ(SendOtp(*stub, OtpChannel::kPhone, email).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(SendOtp(*stub, OtpChannel::kEmail, phone).error_code(), grpc::StatusCode::NOT_FOUND);
  ASSERT_TRUE(SendOtp(*stub, OtpChannel::kEmail, email).ok());
  const std::string code = services_->Auth().Outbox().back().code;
  proto::auth::AuthResponse reply;
  // The code is right but was sent by e-mail, and codes are kept per channel and address. The
  // sign-in below shows that this try did not use it up.
  EXPECT_EQ(LoginWithOtp(*stub, OtpChannel::kPhone, phone, code, &reply).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(LoginWithOtp(*stub, OtpChannel::kEmail, email, code, &reply).ok());
}

TEST_F(LocalServicesTest, FailNextCallsFailsTheNamedRpcBeforeItDoesAnything) {
  using Code = grpc::StatusCode;
  auto stub = AuthService::NewStub(Channel(services_->AuthServer()));
  services::LocalAuthService& auth = services_->Auth();
  const std::string email(Player().email);
  auto send = [&] { return SendOtp(*stub, OtpChannel::kEmail, email).error_code(); };
  auto preAuth = [&] {
    proto::auth::SrpPreAuthResponse reply;
    return PreAuth(*stub, "player", SomeA(), &reply).error_code();
  };

  auth.FailNextCalls("SendEmailOTP", Code::UNAVAILABLE, 2);
  // Besides showing that other rpcs still work, this opens the SRP session that the proof attempts
  // further down rely on.
  EXPECT_EQ(preAuth(), Code::OK);  // other rpcs go on
  EXPECT_EQ(send(), Code::UNAVAILABLE);
  EXPECT_EQ(send(), Code::UNAVAILABLE);
  // The planned failure comes before any work, so the two failed calls have delivered nothing.
  EXPECT_TRUE(auth.Outbox().empty());
  EXPECT_EQ(send(), Code::OK);
  EXPECT_EQ(auth.Outbox().size(), 1u);

  // A failed proof step leaves the session for the next try.
  auth.FailNextCalls("SrpAuth", Code::UNAVAILABLE, 1);
  proto::auth::AuthResponse reply;
  EXPECT_EQ(Prove(*stub, "player", RandomProof(), &reply).error_code(), Code::UNAVAILABLE);
  const grpc::Status second = Prove(*stub, "player", RandomProof(), &reply);
  const grpc::Status third = Prove(*stub, "player", RandomProof(), &reply);
  EXPECT_EQ(second.error_code(), Code::UNAUTHENTICATED);
  EXPECT_EQ(third.error_code(), Code::UNAUTHENTICATED);
  // The second try met the session (wrong proof), the third none.
  EXPECT_NE(second.error_message(), third.error_message());

  // A negative count fails until cleared.
  auth.FailNextCalls("SrpPreAuth", Code::INTERNAL, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(preAuth(), Code::INTERNAL);
  // A count of 0 ends the planned failure; the code passed with it has no effect.
  auth.FailNextCalls("SrpPreAuth", Code::INTERNAL, 0);
  EXPECT_EQ(preAuth(), Code::OK);

  // Failed calls are recorded too.
  std::size_t preAuths = 0;
  for (const services::ReceivedCall& call : auth.Calls()) {
    if (call.method == "/proto.auth.AuthService/SrpPreAuth") ++preAuths;
  }
  // One call before the failures, three that failed and one after clearing make five.
  EXPECT_EQ(preAuths, 5u);
}

TEST_F(LocalServicesTest, SrpReplyFaultsChangeThePreAuthAnswersShape) {
  using Fault = services::SrpReplyFault;
  auto stub = AuthService::NewStub(Channel(services_->AuthServer()));
  proto::auth::SrpPreAuthResponse normal;
  // The unaltered answer is kept so that the salts below can be compared with it.
  ASSERT_TRUE(PreAuth(*stub, "player", SomeA(), &normal).ok());
  struct Case {
    const char* what;
    Fault fault;
    std::size_t bDigits;
    std::size_t saltDigits;
  };
  // An overlong salt has one byte more, 34 digits instead of 32, and a short b one byte less, 510
  // instead of 512. A fault of the server proof must not show in this step. The last row proves
  // that kNone restores the normal shape.
  const std::vector<Case> cases = {
      {"overlong salt", Fault::kOverlongSalt, 512, 34},
      {"short b", Fault::kShortB, 510, 32},
      {"server proof changed only", Fault::kWrongServerProof, 512, 32},
      {"none", Fault::kNone, 512, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    services_->Auth().SetSrpReplyFault(c.fault);
    proto::auth::SrpPreAuthResponse reply;
    ASSERT_TRUE(PreAuth(*stub, "player", SomeA(), &reply).ok());
    EXPECT_EQ(reply.b().size(), c.bDigits);
    EXPECT_EQ(reply.salt().size(), c.saltDigits);
    // The extra digits of the overlong salt come at its end. For the other rows this, together
    // with the length, means that the salt is unchanged.
    EXPECT_TRUE(reply.salt().starts_with(normal.salt()));
  }
}

// GetVersion hands out the build variants only to a caller signed in to the auth service.
TEST_F(LocalServicesTest, UpdateServiceOffersVariantsOnlyWithAnIssuedAccessToken) {
  GetVersionResponse configured;
  BuildVariant* live = configured.add_build_variants();
  live->set_name("Vantorix");
  live->set_version("1.4.2");
  configured.set_launcher_url("https://localhost/launcher/orvix.exe.zst");
  configured.set_launcher_hash(0xc2b2ae3d27d4eb4f);
  // The launcher's address and hash are meant for everyone; only the variants are taken out for
  // callers who are not signed in.
  GetVersionResponse anonymous = configured;
  anonymous.clear_build_variants();
  services_->Update().SetResponse(configured);

  services::LocalAuthService& auth = services_->Auth();
  // The order matters: ExpireAccessTokens ends every token issued so far, so this one has to come
  // before it and the valid one after it.
  const std::string expired = auth.IssueTokens("player")->authtoken();
  auth.ExpireAccessTokens();
  EXPECT_FALSE(auth.IsValidAccessToken(expired));
  const std::string token = auth.IssueTokens("player")->authtoken();
  // Issuing tokens always makes an access token too, which is why three are counted below although
  // only two are used.
  const std::string refresh = auth.IssueTokens("zerosalt")->refreshtoken();
  const std::vector<std::string> issued = auth.IssuedAccessTokens();
  ASSERT_EQ(issued.size(), 3u);
  EXPECT_EQ(issued[0], expired);
  EXPECT_EQ(issued[1], token);

  struct Case {
    const char* what;
    std::optional<std::string> authorization;
    bool variants;  // with the gate on
  };
  const std::vector<Case> cases = {
      {"anonymous", std::nullopt, false},
      {"issued token", "Bearer " + token, true},
      {"unknown token", "Bearer " + std::string(43, 'x'), false},
      {"expired token", "Bearer " + expired, false},
      {"refresh token", "Bearer " + refresh, false},
      {"no Bearer", token, false},
      {"empty token", "Bearer ", false},
  };
  UpdateService::Stub stub(Channel(services_->UpdateServer()));
  for (bool required : {true, false}) {
    services_->Update().SetSignInRequired(required);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (required ? ", sign-in required" : ", open to all"));
      GetVersionResponse response;
      grpc::Status status = services::testing::AsyncGetVersion(stub, c.authorization, &response);
      // A caller without a valid token still gets OK. The gate shows only in what the response
      // leaves out, never in the status.
      ASSERT_TRUE(status.ok()) << status.error_message();
      const GetVersionResponse& expected = c.variants || !required ? configured : anonymous;
      EXPECT_TRUE(MessageDifferencer::Equals(response, expected)) << response.ShortDebugString();

      // Calls() returns a copy of the list, so the last entry is copied out before that temporary
      // goes. Calls are made one at a time here, so the last one belongs to this row.
      const services::ReceivedCall call = services_->Update().Calls().back();
      EXPECT_EQ(call.metadata.count("authorization"), c.authorization ? 1u : 0u);
      if (c.authorization) {
        EXPECT_EQ(call.metadata.find("authorization")->second, *c.authorization);
      }
      GetVersionRequest request;
      ASSERT_TRUE(request.ParseFromString(call.request));
      EXPECT_EQ(request.architecture(), ARCHITECTURE_WINDOWS_CLIENT);
    }
  }

  // The token ages out after an hour.
  services_->Update().SetSignInRequired(true);
  // Access tokens last 60 minutes, so 61 is just past the limit. The gate was turned on again
  // above because the loop ended with it off.
  auth.AdvanceClock(std::chrono::minutes(61));
  GetVersionResponse response;
  ASSERT_TRUE(services::testing::AsyncGetVersion(stub, "Bearer " + token, &response).ok());
  EXPECT_EQ(response.build_variants_size(), 0);
}

// Makes `events` log events with the bodies "BODY 0", "BODY 1" and so on, so that events within a
// batch can be told apart.
proto::logging::EventRequest Batch(int events, const std::string& body) {
  proto::logging::EventRequest request;
  for (int i = 0; i < events; ++i) {
    proto::logging::LogEvent* event = request.add_events()->mutable_log_event();
    event->set_level(5);
    event->set_body(body + " " + std::to_string(i));
  }
  return request;
}

TEST_F(LocalServicesTest, LoggingServiceRecordsBlockingReportEvent) {
  proto::logging::LoggingService::Stub stub(Channel(services_->LoggingServer()));
  proto::logging::EventRequest sent = Batch(2, "Launching orvix");
  grpc::ClientContext context;
  SetDeadline(&context);
  proto::logging::EventResponse reply;
  grpc::Status status = stub.ReportEvent(&context, sent, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();

  std::vector<proto::logging::EventRequest> requests = services_->Logging().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(MessageDifferencer::Equals(requests[0], sent));
  EXPECT_EQ(services_->Logging().CallCount(), 1u);
  EXPECT_EQ(services_->Logging().EventCount(), 2u);
  // A total already reached is reported even with no time to wait. Three events never come, so the
  // next line has to run into its time-out.
  EXPECT_TRUE(services_->Logging().WaitForEvents(2, std::chrono::milliseconds(0)));
  EXPECT_FALSE(services_->Logging().WaitForEvents(3, std::chrono::milliseconds(50)));
}

TEST_F(LocalServicesTest, FailNextCallsFailsThatManyCallsWithTheCodeAsked) {
  using Code = grpc::StatusCode;
  struct Case {
    Code code;
    int count;
    std::vector<Code> results;  // of consecutive calls
  };
  // Each row lists what consecutive calls should answer. A count of 2 gives two failures and then
  // OK, -1 keeps failing for all four calls, and 0 fails none.
  const std::vector<Case> cases = {
      {Code::UNAVAILABLE, 2, {Code::UNAVAILABLE, Code::UNAVAILABLE, Code::OK, Code::OK}},
      {Code::INTERNAL, 1, {Code::INTERNAL, Code::OK}},
      {Code::RESOURCE_EXHAUSTED,
       -1,
       {Code::RESOURCE_EXHAUSTED, Code::RESOURCE_EXHAUSTED, Code::RESOURCE_EXHAUSTED,
        Code::RESOURCE_EXHAUSTED}},
      {Code::PERMISSION_DENIED, 0, {Code::OK}},
      // "Failing" with OK is no failure: the calls are recorded.
      {Code::OK, 2, {Code::OK, Code::OK, Code::OK}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // New services start all the counters at zero, so no planned failure or count is left from the
    // row before.
    ASSERT_TRUE(Restart());
    services::LocalLoggingService& logging = services_->Logging();
    proto::logging::LoggingService::Stub stub(Channel(services_->LoggingServer()));
    logging.FailNextCalls(c.code, c.count);
    std::size_t succeeded = 0;
    for (Code expected : c.results) {
      // A ClientContext serves one call only, so every call gets a new one.
      grpc::ClientContext context;
      SetDeadline(&context);
      proto::logging::EventResponse reply;
      EXPECT_EQ(stub.ReportEvent(&context, Batch(1, "x"), &reply).error_code(), expected);
      if (expected == Code::OK) ++succeeded;
    }
    // Failed calls count as received but leave no request behind. Each batch holds one event, so
    // the event total equals the number of successes.
    EXPECT_EQ(logging.CallCount(), c.results.size());
    EXPECT_EQ(logging.Requests().size(), succeeded);
    EXPECT_EQ(logging.EventCount(), succeeded);

    // Cleared, calls succeed again.
    logging.FailNextCalls(Code::OK, 0);
    grpc::ClientContext context;
    SetDeadline(&context);
    proto::logging::EventResponse reply;
    EXPECT_TRUE(stub.ReportEvent(&context, Batch(1, "x"), &reply).ok());
  }
}

// An asynchronous ReportEvent, so the test can look at the service while the call waits.
class PendingReport {
 public:
  explicit PendingReport(proto::logging::LoggingService::Stub& stub) {
    context_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    // Finish writes into reply_ and status_ and later hands back `this` as the tag. The object
    // must therefore stay at its address until the call has ended.
    stub.AsyncReportEvent(&context_, Batch(1, "held"), &queue_)->Finish(&reply_, &status_, this);
  }
  ~PendingReport() {
    // The order matters: cancel so that a held call ends, collect its result while the members
    // still exist, then shut the queue down and empty it, as gRPC requires before a completion
    // queue is destroyed.
    context_.TryCancel();
    Wait(std::chrono::seconds(20));
    queue_.Shutdown();
    void* tag;
    bool ok;
    while (queue_.Next(&tag, &ok)) {
    }
  }
  // True once the call has ended within `timeout`.
  bool Wait(std::chrono::milliseconds timeout) {
    // The queue delivers the call's tag once. Remembering it lets a second Wait, such as the
    // destructor's, answer at once instead of waiting for an event that will not come.
    if (done_) return true;
    void* tag = nullptr;
    bool ok = false;
    // Only GOT_EVENT means that the call has ended; a time-out leaves done_ false, so Wait can be
    // called again. Whether the call succeeded is told by status().
    done_ = queue_.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + timeout) ==
            grpc::CompletionQueue::GOT_EVENT;
    return done_;
  }
  // Has a meaning only after Wait has returned true; until then the call may still be writing to
  // it.
  const grpc::Status& status() const { return status_; }

 private:
  // Declared first and so destroyed last, after the context of the call that reports to it.
  grpc::CompletionQueue queue_;
  grpc::ClientContext context_;
  proto::logging::EventResponse reply_;
  grpc::Status status_;
  bool done_ = false;
};

TEST_F(LocalServicesTest, HeldCallsWaitUntilReleased) {
  services::LocalLoggingService& logging = services_->Logging();
  proto::logging::LoggingService::Stub stub(Channel(services_->LoggingServer()));
  logging.HoldCalls(true);
  PendingReport pending(stub);
  // Waits until the call is inside the service. Otherwise the 100 ms check below could pass simply
  // because the call had not arrived yet.
  ASSERT_TRUE(logging.WaitForCalls(1, std::chrono::seconds(20)));
  EXPECT_FALSE(pending.Wait(std::chrono::milliseconds(100)));
  // A held call already counts in CallCount, but its request is recorded only once it succeeds.
  EXPECT_TRUE(logging.Requests().empty());

  logging.HoldCalls(false);
  ASSERT_TRUE(pending.Wait(std::chrono::seconds(20)));
  EXPECT_TRUE(pending.status().ok()) << pending.status().error_message();
  EXPECT_EQ(logging.Requests().size(), 1u);
}

// Shutdown must neither hang on calls held in the service nor leave one of them waiting.
TEST_F(LocalServicesTest, ShutdownReleasesEveryHeldCall) {
  services::LocalLoggingService& logging = services_->Logging();
  proto::logging::LoggingService::Stub stub(Channel(services_->LoggingServer()));
  logging.HoldCalls(true);
  // Several calls wait at once, so waking just one of them on shutdown would be noticed.
  constexpr std::size_t kHeld = 6;
  std::vector<std::unique_ptr<PendingReport>> pending;
  for (std::size_t i = 0; i < kHeld; ++i) pending.push_back(std::make_unique<PendingReport>(stub));
  // All six must be held before the shutdown begins; a call that arrived later would be refused
  // without testing the release.
  ASSERT_TRUE(logging.WaitForCalls(kHeld, std::chrono::seconds(20)));

  services_->Shutdown();
  for (std::size_t i = 0; i < kHeld; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(pending[i]->Wait(std::chrono::seconds(20)));
    // Calls released by the shutdown end with an error rather than OK, so a client does not take
    // its events for delivered.
    EXPECT_EQ(pending[i]->status().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  EXPECT_TRUE(logging.Requests().empty());
}

// Calls from several clients at once: each is recorded once, with what its client sent.
TEST_F(LocalServicesTest, ConcurrentCallsAreEachRecordedOnce) {
  constexpr int kClients = 6;
  constexpr int kCallsEach = 8;
  std::vector<std::thread> clients;
  std::atomic<int> failed{0};
  for (int client = 0; client < kClients; ++client) {
    // `client` is copied because the loop changes it while the threads run. The rest is shared by
    // reference, which holds because all threads are joined before this scope ends.
    clients.emplace_back([&, client] {
      UpdateService::Stub update(Channel(services_->UpdateServer()));
      proto::logging::LoggingService::Stub logging(Channel(services_->LoggingServer()));
      for (int call = 0; call < kCallsEach; ++call) {
        GetVersionResponse response;
        // The service accepts no such token, yet still answers OK. The text only marks which
        // client a recorded call came from.
        std::string bearer = "Bearer client-" + std::to_string(client);
        // Failures are counted in an atomic and checked after the join, since a failed ASSERT in
        // here would leave only this thread's function.
        if (!services::testing::AsyncGetVersion(update, bearer, &response).ok()) ++failed;
        grpc::ClientContext context;
        SetDeadline(&context);
        proto::logging::EventResponse reply;
        if (!logging.ReportEvent(&context, Batch(2, bearer), &reply).ok()) ++failed;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(failed.load(), 0);

  std::map<std::string, int> byBearer;
  for (const services::ReceivedCall& call : services_->Update().Calls()) {
    EXPECT_EQ(call.method, "/UpdateService/GetVersion");
    ASSERT_EQ(call.metadata.count("authorization"), 1u);
    ++byBearer[call.metadata.find("authorization")->second];
  }
  ASSERT_EQ(byBearer.size(), static_cast<std::size_t>(kClients));
  for (const auto& [bearer, count] : byBearer) EXPECT_EQ(count, kCallsEach) << bearer;

  // 6 clients with 8 calls each make 48 calls, and at two events per call 96 events.
  const std::size_t calls = kClients * kCallsEach;
  EXPECT_EQ(services_->Logging().CallCount(), calls);
  EXPECT_EQ(services_->Logging().EventCount(), 2 * calls);
  std::map<std::string, int> bodies;
  for (const proto::logging::EventRequest& request : services_->Logging().Requests()) {
    ASSERT_EQ(request.events_size(), 2);
    for (const proto::logging::Event& event : request.events()) ++bodies[event.log_event().body()];
  }
  // Each client sends two bodies, such as "Bearer client-0 0" and "Bearer client-0 1", so there
  // are 12 different ones, each seen 8 times. A lost, doubled or mixed-up request would change one
  // of the counts.
  EXPECT_EQ(bodies.size(), 2u * kClients);
  for (const auto& [body, count] : bodies) EXPECT_EQ(count, kCallsEach) << body;
}

TEST_F(LocalServicesTest, ServersTakeFreePortsAndRefuseOneInUse) {
  std::vector<int> ports = {services_->UpdateServer().Port(), services_->AuthServer().Port(),
                            services_->LoggingServer().Port()};
  for (int port : ports) EXPECT_GT(port, 0);
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);
  EXPECT_NE(ports[0], ports[2]);
  EXPECT_EQ(services_->UpdateServer().Target(), "127.0.0.1:" + std::to_string(ports[0]));

  // Another listener on a port in use fails instead of sharing it.
  services::LocalUpdateService other;
  services::LocalServer second;
  // gRPC can let several servers share a port on some platforms. Start would then succeed and
  // calls could reach either server, so the sharing has to be off.
  EXPECT_FALSE(second.Start(&other, *certificates_, ports[0]));

  // After shutdown nothing listens there any more; Port() still names it.
  services_->UpdateServer().Shutdown();
  EXPECT_EQ(services_->UpdateServer().Port(), ports[0]);
  // Trying to connect proves that the port is closed; Port() cannot show it, as it keeps its last
  // value.
  EXPECT_TRUE(services::testing::ConnectionRefused(ports[0]));
}

TEST_F(LocalServicesTest, APortGivenIsThePortTaken) {
  // A port found free may be taken by someone else before the server listens on it: a few tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    services::testing::ReservedPort free;
    ASSERT_NE(free.port(), 0);
    // The reservation has to go before the server starts, as the port would otherwise be in use.
    // That leaves the short gap the retries are for.
    free.Release();
    services::LocalUpdateService service;
    services::LocalServer server;
    // A failed start is no test failure yet: the next attempt reserves another port. The first
    // success checks the port and returns, so FAIL is reached only after five failures.
    if (!server.Start(&service, *certificates_, free.port())) continue;
    EXPECT_EQ(server.Port(), free.port());
    EXPECT_EQ(server.Target(), "127.0.0.1:" + std::to_string(free.port()));
    return;
  }
  FAIL() << "no port found free could be listened on";
}

}  // namespace
