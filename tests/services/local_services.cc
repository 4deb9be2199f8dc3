#include "tests/services/local_services.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace services {

// ---------------------------------------------------------------------------------------------
// Certificates

namespace {

// One deleter overloaded for the OpenSSL handle types, so a unique_ptr frees each with its own
// function on every early return below.
struct OpenSslFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(BIGNUM* number) const { BN_free(number); }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using Certificate = std::unique_ptr<X509, OpenSslFree>;

// Builds the extension from its textual configuration value and appends it. The issuer and subject
// in the context matter for values such as "hash" and "keyid:always", which are computed from
// those certificates, so the subject's public key must be set before this is called.
bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // There is no configuration database behind the context, so values cannot refer to sections of a
  // configuration file.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy, so the extension built here is still ours and is freed whether or
  // not adding succeeded.
  bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// Fills 16 random bytes, read as a big-endian number. Clearing the top bit of the first byte keeps
// the DER integer from needing a padding byte, and setting its lowest bit means that byte is at
// least 0x01, so the serial keeps its full 16-byte length.
bool SetRandomSerial(X509* certificate) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;  // positive
  bytes[0] |= 0x01;  // and never zero
  std::unique_ptr<BIGNUM, OpenSslFree> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return number != nullptr &&
         BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr;
}

bool SetCommonName(X509_NAME* name, const std::string& commonName) {
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                    -1, 0) == 1;
}

// A NID paired with the value text that AddExtension parses; the text is borrowed, which string
// literals satisfy.
struct Extension {
  int nid;
  const char* value;
};

// A certificate for `key` named `commonName`, signed by `issuerKey`; a null `issuer` makes it
// self-signed.
Certificate MakeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                            EVP_PKEY* issuerKey, std::initializer_list<Extension> extensions) {
  Certificate certificate(X509_new());
  if (!certificate) return nullptr;
  X509* self = certificate.get();
  // The order counts in this chain: the subject name is set before the issuer name, because a
  // self-signed certificate copies its own subject as issuer. Version 2 is the encoding of X.509
  // v3, which extensions require. Validity starts an hour in the past, so a slightly slow clock
  // still accepts the certificate, and ends 365 days from now.
  if (X509_set_version(self, 2) != 1 || !SetRandomSerial(self) ||
      X509_gmtime_adj(X509_getm_notBefore(self), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(self), 365L * 24 * 3600) == nullptr ||
      !SetCommonName(X509_get_subject_name(self), commonName) ||
      X509_set_issuer_name(self, X509_get_subject_name(issuer ? issuer : self)) != 1 ||
      X509_set_pubkey(self, key) != 1) {
    return nullptr;
  }
  // Extensions are added in list order. The key identifier "hash" reads the public key set above,
  // and "keyid:always" reads the issuer's own key identifier, so the issuer must already carry
  // one.
  for (const Extension& extension : extensions) {
    if (!AddExtension(self, issuer ? issuer : self, extension.nid, extension.value)) {
      return nullptr;
    }
  }
  // Signing comes last because the signature covers the names, key, dates and extensions; a later
  // change would invalidate it. X509_sign returns the signature size, with 0 for failure.
  if (X509_sign(self, issuerKey, EVP_sha256()) == 0) return nullptr;
  return certificate;
}

// Runs a PEM writer against a memory BIO and copies the result into `out`, which is left untouched
// on failure or when nothing was written.
template <class Write>
bool ToPem(Write write, std::string* out) {
  std::unique_ptr<BIO, OpenSslFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return false;
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text has to be copied out before `bio` goes
  // out of scope.
  long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0) return false;
  out->assign(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

// Creates a fresh CA and a server certificate signed by it, on P-256 keys. The CA's private key is
// not exported and is freed on return, so no further certificate can be issued under this CA.
// `out` is written only once all three PEM texts exist, so a failure leaves it as it was.
bool MakeTestCertificates(const std::string& caName, TestCertificates* out) {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return false;

  Certificate ca = MakeCertificate(caKey.get(), caName, nullptr, caKey.get(),
                                   {{NID_basic_constraints, "critical,CA:TRUE"},
                                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                    {NID_subject_key_identifier, "hash"}});
  if (!ca) return false;
  // The CA must be finished by now, since the server certificate takes its issuer name and
  // authority key identifier from it. Clients match the address they dial against the alternative
  // names, so a test using another host name needs an entry here.
  Certificate server = MakeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(),
                                       {{NID_basic_constraints, "critical,CA:FALSE"},
                                        {NID_key_usage, "critical,digitalSignature"},
                                        {NID_ext_key_usage, "serverAuth"},
                                        {NID_subject_alt_name,
                                         "DNS:localhost,DNS:*.orvix.test,IP:127.0.0.1,IP:::1"},
                                        {NID_subject_key_identifier, "hash"},
                                        {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return false;

  TestCertificates made;
  if (!ToPem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()) == 1; },
             &made.caCertificatePem) ||
      !ToPem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()) == 1; },
             &made.serverCertificatePem) ||
      !ToPem(
          [&](BIO* bio) {
            // With no cipher and no passphrase the key is written unencrypted, so the server can
            // load it without a prompt.
            return PEM_write_bio_PrivateKey(bio, serverKey.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) == 1;
          },
          &made.serverKeyPem)) {
    return false;
  }
  *out = std::move(made);
  return true;
}

// ---------------------------------------------------------------------------------------------
// What a service saw of a call

namespace {

// A string_ref only views memory owned by the gRPC context; copying lets the text outlive the
// call.
std::string ToString(grpc::string_ref text) { return std::string(text.data(), text.size()); }

// Takes a self-contained copy of the call: metadata, authority and the serialized request. Nothing
// in the result refers back to the context, so it can be kept after the handler returns.
ReceivedCall Describe(grpc::ServerContext* context, const char* method,
                      const google::protobuf::Message& request) {
  ReceivedCall call;
  call.method = method;
  for (const auto& [key, value] : context->client_metadata()) {
    // Names starting with ":" are HTTP/2 pseudo-headers rather than metadata; the authority is
    // recorded separately below.
    if (key.starts_with(":")) continue;
    call.metadata.emplace(ToString(key), ToString(value));
  }
  call.authority = ToString(context->ExperimentalGetAuthority());
  call.request = request.SerializeAsString();
  return call;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UpdateService

void LocalUpdateService::SetResponse(const GetVersionResponse& response) {
  std::lock_guard lock(mutex_);
  response_ = response;
}

void LocalUpdateService::SetSignInRequired(bool required) {
  std::lock_guard lock(mutex_);
  signInRequired_ = required;
}

// The check runs on gRPC handler threads, without this service's lock. While sign-in is required,
// an empty function counts as a refusal.
void LocalUpdateService::SetTokenCheck(std::function<bool(const std::string&)> check) {
  std::lock_guard lock(mutex_);
  tokenCheck_ = std::move(check);
}

std::vector<ReceivedCall> LocalUpdateService::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Turning the hold off wakes waiting handlers at once instead of leaving them to their next poll.
void LocalUpdateService::HoldCalls(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
  changed_.notify_all();
}

// Releases held calls for good: nothing here clears `shutdown_`, so a later HoldCalls(true) no
// longer holds anything.
void LocalUpdateService::Shutdown() {
  std::lock_guard lock(mutex_);
  shutdown_ = true;
  changed_.notify_all();
}

// Records the call, waits while calls are held, then answers with the response set at that moment,
// so SetResponse during a hold still takes effect. A caller who lacks a required sign-in gets OK
// with the build variants removed, not an error status.
grpc::Status LocalUpdateService::GetVersion(grpc::ServerContext* context,
                                            const GetVersionRequest* request,
                                            GetVersionResponse* response) {
  ReceivedCall call = Describe(context, "/UpdateService/GetVersion", *request);
  std::optional<std::string> token;
  constexpr std::string_view kBearer = "Bearer ";
  if (auto found = call.metadata.find("authorization");
      found != call.metadata.end() && found->second.starts_with(kBearer)) {
    // Copies the part after "Bearer ", so "Bearer abc" gives "abc". The token must be taken before
    // `call` is moved into the list. Another scheme, or no header, leaves it empty.
    token = found->second.substr(kBearer.size());
  }
  bool required;
  std::function<bool(const std::string&)> check;
  {
    std::unique_lock lock(mutex_);
    // Recorded before the hold, so a test can see a call that is still being held.
    calls_.push_back(std::move(call));
    // A held call also ends when its client gives up (deadline, cancel).
    while (hold_ && !shutdown_ && !context->IsCancelled()) {
      // Cancellation does not signal `changed_`, so the wait wakes every 20 ms to look at
      // IsCancelled again. The lock is released while waiting.
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    *response = response_;
    // The flag and the check are copied under the same lock as the response, so all three belong
    // to one consistent setting.
    required = signInRequired_;
    check = tokenCheck_;
  }
  // The check takes the authentication service's lock: not with this one held.
  if (required && !(token && check && check(*token))) response->clear_build_variants();
  return grpc::Status::OK;
}

// ---------------------------------------------------------------------------------------------
// AuthService

namespace {

constexpr std::size_t kSaltBytes = 16;
// In base64url characters, not bytes: 200 characters carry 150 random bytes.
constexpr std::size_t kRefreshTokenLength = 200;
constexpr auto kSessionLifetime = std::chrono::minutes(5);
constexpr auto kOtpLifetime = std::chrono::minutes(5);
constexpr auto kAccessTokenLifetime = std::chrono::hours(1);
constexpr char kWrongLogin[] = "wrong user name or password";

grpc::Status Unauthenticated(const std::string& message) {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, message);
}

// Aborts when the random generator fails, so callers never see predictable or partly filled bytes.
SrpBytes RandomBytes(std::size_t count) {
  SrpBytes bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) std::abort();
  return bytes;
}

// Two lowercase digits per byte with leading zeros kept, so {0x00, 0x8f} becomes "008f". The SRP
// salt and proof keep their width this way.
std::string ToHex(const SrpBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (std::uint8_t byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal digits of either case; an odd count reads as if led by a "0".
std::optional<SrpBytes> FromHex(std::string_view hex) {
  SrpBytes bytes((hex.size() + 1) / 2);
  // Position in the padded digit string. For "abc" there are two bytes and `digit` starts at 1:
  // "a" fills the low half of byte 0, "b" and "c" fill byte 1, giving 0x0a 0xbc. Empty text gives
  // an empty result, not nullopt.
  std::size_t digit = bytes.size() * 2 - hex.size();  // 1 when the count is odd
  for (char c : hex) {
    int value = HexDigit(c);
    if (value < 0) return std::nullopt;
    bytes[digit / 2] |= static_cast<std::uint8_t>(digit % 2 == 0 ? value << 4 : value);
    ++digit;
  }
  return bytes;
}

// Base64url without padding, `length` characters.
std::string RandomToken(std::size_t length) {
  // Rounds up to enough bytes for `length` characters at 6 bits each. For 43 characters that is 33
  // bytes, which encode to 44 characters and are cut to 43; for 200 it is exactly 150 bytes.
  const SrpBytes bytes = RandomBytes((length * 3 + 3) / 4);
  // The extra character is room for the NUL that EVP_EncodeBlock appends; the returned length does
  // not count it.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  // Cuts surplus characters, including any "=" padding, which can only stand at the end.
  text.resize(length);
  return text;
}

// Six decimal digits, uniform.
std::string RandomCode() {
  std::uint32_t value;
  // Rejection sampling: values from 4294000000 up are drawn again, so each of the million codes
  // has exactly 4294 source values. A plain remainder would slightly favour the low codes.
  do {
    SrpBytes bytes = RandomBytes(4);
    value = static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  } while (value >= 4294000000u);  // the largest multiple of 10^6 below 2^32
  char code[7];
  // Zero-padded to keep six digits: 4294000000 is rejected, while 1000042 gives "000042".
  std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(value % 1000000));
  return code;
}

// Compares in time that does not depend on where the texts differ; only a length mismatch returns
// early.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

LocalAuthService::LocalAuthService() {
  for (const TestAccount& account : kBuiltInAccounts) AddAccount(account);
}

// Derives an account's SRP verifier from its password and registers it as already verified.
// Returns false for a name that is taken, keeping the existing account. The derivation runs before
// the lock because it touches no shared state.
bool LocalAuthService::AddAccount(const TestAccount& account) {
  const std::string username(account.username);
  SrpBytes salt = RandomBytes(kSaltBytes);
  // A salt with a leading zero byte exercises clients that would drop it when treating the salt as
  // a number. Other accounts get a nonzero first byte, so this case arises only where it is asked
  // for.
  if (account.saltStartsWithZero) {
    salt[0] = 0;
    salt[1] |= 0x80;  // only the one zero byte
  } else {
    while (salt[0] == 0) salt[0] = RandomBytes(1)[0];
  }
  Account made;
  made.username = username;
  made.email = account.email;
  made.phone = account.phone;
  made.verifier = MakeSrpVerifier(username, std::string(account.password), salt);
  proto::auth::AccountInformation& information = made.information;
  const SrpBytes id = RandomBytes(16);
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  // Splits the 16 random bytes big-endian: bytes 0 to 7 form the high half of the id and bytes 8
  // to 15 the low half.
  for (int i = 0; i < 8; ++i) {
    high = high << 8 | id[i];
    low = low << 8 | id[8 + i];
  }
  information.mutable_accountid()->set_high64(high);
  information.mutable_accountid()->set_low64(low);
  information.set_username(username);
  information.set_displayname(username);
  information.set_email(made.email);
  information.set_phonenumber(made.phone);
  information.set_verificationstatus(proto::auth::Verified);
  information.set_emailverified(true);
  information.set_phonenumberverified(true);

  std::lock_guard lock(mutex_);
  return accounts_.emplace(username, std::move(made)).second;
}

std::vector<ReceivedCall> LocalAuthService::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Signs a user in without an RPC, so nothing is added to the recorded calls and no scripted
// failure applies. An unknown name gives nullopt.
std::optional<proto::auth::AuthResponse> LocalAuthService::IssueTokens(
    const std::string& username) {
  std::lock_guard lock(mutex_);
  auto account = accounts_.find(username);
  if (account == accounts_.end()) return std::nullopt;
  proto::auth::AuthResponse response;
  SignIn(account->second, &response);
  return response;
}

bool LocalAuthService::IsValidAccessToken(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Now();
  for (const AccessToken& issued : accessTokens_) {
    // A token is valid strictly before its expiry, so one that expires at this very moment is
    // already refused.
    if (SameText(issued.token, token)) return now < issued.expires;
  }
  return false;
}

std::vector<std::string> LocalAuthService::IssuedAccessTokens() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> tokens;
  for (const AccessToken& issued : accessTokens_) tokens.push_back(issued.token);
  return tokens;
}

std::vector<std::string> LocalAuthService::IssuedRefreshTokens() const {
  std::lock_guard lock(mutex_);
  return issuedRefreshTokens_;
}

// Moves expiries back to now but never forward, so tokens that had already expired keep their
// earlier time. The tokens stay listed in IssuedAccessTokens.
void LocalAuthService::ExpireAccessTokens() {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Now();
  for (AccessToken& issued : accessTokens_) issued.expires = std::min(issued.expires, now);
}

// Shifts the time that Now() reports, which ages sessions, one-time codes and access tokens
// together without a real wait. Calls add up.
void LocalAuthService::AdvanceClock(std::chrono::seconds by) {
  std::lock_guard lock(mutex_);
  clockOffset_ += by;
}

std::vector<OtpDelivery> LocalAuthService::Outbox() const {
  std::lock_guard lock(mutex_);
  return outbox_;
}

// Waits until at least `count` codes have gone to this address, counting those already in the
// outbox, and returns the newest. To get the second code, pass 2, or the first one satisfies the
// wait immediately. Even a count of 0 needs one delivery.
std::optional<std::string> LocalAuthService::WaitForOtp(const std::string& address,
                                                        std::chrono::milliseconds timeout,
                                                        std::size_t count) const {
  std::unique_lock lock(mutex_);
  const OtpDelivery* latest = nullptr;
  bool arrived = delivered_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const OtpDelivery& delivery : outbox_) {
      if (delivery.address != address) continue;
      ++seen;
      // Set afresh at each check, because the outbox may have reallocated during the wait. The
      // lock is held again when the wait returns, so the pointer stays good until the code is
      // copied.
      latest = &delivery;
    }
    return seen >= count && latest != nullptr;
  });
  if (!arrived) return std::nullopt;
  return latest->code;
}

void LocalAuthService::SetOtpListener(std::function<void(const OtpDelivery&)> listener) {
  std::lock_guard lock(mutex_);
  otpListener_ = std::move(listener);
}

// Takes the bare method name, such as "SrpAuth". A positive count fails that many calls, a
// negative one fails calls until replaced, and 0 turns the failure off. A new setting replaces the
// former one for that method.
void LocalAuthService::FailNextCalls(const std::string& method, grpc::StatusCode code, int count) {
  std::lock_guard lock(mutex_);
  failures_[method] = Failure{code, count};
}

void LocalAuthService::SetSrpReplyFault(SrpReplyFault fault) {
  std::lock_guard lock(mutex_);
  replyFault_ = fault;
}

// Reads `clockOffset_`, so callers hold `mutex_`. Expiry times must be set and compared through
// this, or AdvanceClock would not affect them.
LocalAuthService::Clock::time_point LocalAuthService::Now() const {
  return Clock::now() + clockOffset_;
}

// Common start of the RPC handlers, called with `mutex_` held. It records the call first, so calls
// that are told to fail are listed too, and returns a status only when the handler should stop
// with it.
std::optional<grpc::Status> LocalAuthService::Begin(grpc::ServerContext* context,
                                                    const char* method,
                                                    const google::protobuf::Message& request) {
  calls_.push_back(Describe(context, method, request));
  std::string_view name = method;
  // Keeps what follows the last slash: "/proto.auth.AuthService/SrpAuth" becomes "SrpAuth", the
  // key FailNextCalls uses.
  name.remove_prefix(name.rfind('/') + 1);
  auto failure = failures_.find(std::string(name));
  // Failing "with OK" would answer OK without doing anything.
  if (failure == failures_.end() || failure->second.count == 0 ||
      failure->second.code == grpc::StatusCode::OK) {
    return std::nullopt;
  }
  // Negative counts are left alone, which is what makes them unlimited.
  if (failure->second.count > 0) --failure->second.count;
  return grpc::Status(failure->second.code, "failing as asked");
}

// Scans the accounts for the first whose chosen member equals `value`. The pointer leads into
// `accounts_`, so use it only while holding the lock.
const LocalAuthService::Account* LocalAuthService::FindBy(std::string Account::*field,
                                                          const std::string& value) const {
  for (const auto& [username, account] : accounts_) {
    if (account.*field == value) return &account;
  }
  return nullptr;
}

// Issues a new token pair and fills the response; callers hold `mutex_`. `refreshTokens_` holds
// the tokens still usable, while `issuedRefreshTokens_` keeps the full history, so a spent token
// remains visible to tests.
void LocalAuthService::SignIn(const Account& account, proto::auth::AuthResponse* response) {
  std::string refreshToken;
  do {
    refreshToken = RandomToken(kRefreshTokenLength);
  } while (refreshTokens_.contains(refreshToken));
  refreshTokens_.emplace(refreshToken, account.username);
  issuedRefreshTokens_.push_back(refreshToken);
  const std::string accessToken = RandomToken(43);  // 256 bits
  accessTokens_.push_back(AccessToken{accessToken, Now() + kAccessTokenLifetime});

  *response->mutable_account() = account.information;
  response->set_refreshtoken(refreshToken);
  response->set_authtoken(accessToken);
}

// First SRP step: stores a session with the client's A and answers with B and the salt. A second
// call for the same user replaces the session, so a proof computed for the earlier B no longer
// fits.
grpc::Status LocalAuthService::SrpPreAuth(grpc::ServerContext* context,
                                          const proto::auth::SrpPreAuthRequest* request,
                                          proto::auth::SrpPreAuthResponse* response) {
  std::lock_guard lock(mutex_);
  if (auto failed = Begin(context, "/proto.auth.AuthService/SrpPreAuth", *request)) return *failed;
  auto account = accounts_.find(request->username());
  if (account == accounts_.end()) return Unauthenticated(kWrongLogin);
  std::optional<SrpBytes> A = FromHex(request->a());
  if (!A) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "a is not hexadecimal: " + request->a());
  }
  Session session{SrpServerSession(request->username(), account->second.verifier), std::move(*A),
                  Now() + kSessionLifetime};
  std::string b = ToHex(session.srp.B());
  std::string salt = ToHex(account->second.verifier.salt);
  sessions_.insert_or_assign(request->username(), std::move(session));

  // Faults alter only the reply text; the stored session keeps the real values. "00" adds one byte
  // to the salt, and dropping two digits takes one byte off B.
  if (replyFault_ == SrpReplyFault::kOverlongSalt) salt += "00";
  if (replyFault_ == SrpReplyFault::kShortB) b.resize(b.size() - 2);
  response->set_b(b);
  response->set_salt(salt);
  return grpc::Status::OK;
}

// Second SRP step: checks the client's proof against the stored session, signs the user in and
// returns the server's proof M2.
grpc::Status LocalAuthService::SrpAuth(grpc::ServerContext* context,
                                       const proto::auth::SrpAuthRequest* request,
                                       proto::auth::AuthResponse* response) {
  std::lock_guard lock(mutex_);
  if (auto failed = Begin(context, "/proto.auth.AuthService/SrpAuth", *request)) return *failed;
  auto found = sessions_.find(request->username());
  if (found == sessions_.end()) {
    return Unauthenticated("no sign-in in progress for this user: SrpPreAuth first");
  }
  // A session answers one proof, right or wrong.
  Session session = std::move(found->second);
  sessions_.erase(found);
  if (Now() >= session.expires) return Unauthenticated("the sign-in has expired: start again");

  SrpBytes M2;
  std::optional<SrpBytes> M1 = FromHex(request->clientproof());
  if (!M1 || !session.srp.Verify(session.A, *M1, &M2, nullptr)) {
    return Unauthenticated(kWrongLogin);
  }
  // Tokens are issued before a reply fault is applied, so a response with a bad or absent server
  // proof still carries them, and it is up to the client to reject it.
  SignIn(accounts_.at(request->username()), response);

  std::string proof = ToHex(M2);
  switch (replyFault_) {
    case SrpReplyFault::kWrongServerProof:
      // Flips the lowest bit of the last digit, so "a" becomes "b" and "7" becomes "6". The proof
      // stays valid hexadecimal of the right length and differs only in value.
      proof.back() = "0123456789abcdef"[HexDigit(proof.back()) ^ 1];
      break;
    case SrpReplyFault::kShortServerProof:
      proof.resize(proof.size() - 2);
      break;
    case SrpReplyFault::kNoServerProof:
      return grpc::Status::OK;
    default:
      break;
  }
  response->set_serverproof(proof);
  return grpc::Status::OK;
}

grpc::Status LocalAuthService::LoginWithRefreshToken(
    grpc::ServerContext* context, const proto::auth::LoginWithRefreshTokenRequest* request,
    proto::auth::AuthResponse* response) {
  std::lock_guard lock(mutex_);
  if (auto failed = Begin(context, "/proto.auth.AuthService/LoginWithRefreshToken", *request)) {
    return *failed;
  }
  // Each refresh token signs in once; the answer carries its successor.
  auto found = refreshTokens_.find(request->refreshtoken());
  if (found == refreshTokens_.end()) return Unauthenticated("unknown or used refresh token");
  // Copied before the erase, which destroys the string `found` refers to.
  const std::string username = found->second;
  refreshTokens_.erase(found);
  SignIn(accounts_.at(username), response);
  return grpc::Status::OK;
}

// Creates and "delivers" a code by placing it in the outbox; callers hold `mutex_`. An address
// without an account gets NOT_FOUND and no code.
grpc::Status LocalAuthService::SendOtp(const char* channel, const std::string& address) {
  const bool email = std::string_view(channel) == "email";
  const Account* account = FindBy(email ? &Account::email : &Account::phone, address);
  if (account == nullptr) {
    const char* what = email ? "e-mail address" : "phone number";
    return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string("no account has this ") + what);
  }
  // Only the latest code of an address counts.
  OtpDelivery delivery{channel, address, RandomCode(), std::chrono::system_clock::now()};
  // The channel is part of the key, so codes for e-mail and phone never replace each other.
  // Assigning over an existing entry is what retires the earlier code.
  otps_[delivery.channel + " " + address] =
      PendingOtp{account->username, delivery.code, Now() + kOtpLifetime};
  outbox_.push_back(delivery);
  delivered_.notify_all();
  // Runs with `mutex_` held, so the listener must not call back into methods of this service that
  // lock it.
  if (otpListener_) otpListener_(delivery);
  return grpc::Status::OK;
}

// Redeems the pending code of an address; callers hold `mutex_`. Success and expiry remove the
// code, while a wrong guess leaves it waiting, so a test can retry with the right one.
grpc::Status LocalAuthService::LoginWithOtp(const char* channel, const std::string& address,
                                            const std::string& otp,
                                            proto::auth::AuthResponse* response) {
  auto found = otps_.find(std::string(channel) + " " + address);
  if (found == otps_.end()) return Unauthenticated("no one-time password waits for this address");
  if (Now() >= found->second.expires) {
    otps_.erase(found);
    return Unauthenticated("the one-time password has expired");
  }
  if (!SameText(found->second.code, otp)) return Unauthenticated("wrong one-time password");
  const std::string username = found->second.username;
  otps_.erase(found);
  SignIn(accounts_.at(username), response);
  return grpc::Status::OK;
}

grpc::Status LocalAuthService::SendEmailOTP(grpc::ServerContext* context,
                                            const proto::auth::SendEmailOTPRequest* request,
                                            google::protobuf::Empty*) {
  std::lock_guard lock(mutex_);
  if (auto failed = Begin(context, "/proto.auth.AuthService/SendEmailOTP", *request)) {
    return *failed;
  }
  return SendOtp("email", request->email());
}

grpc::Status LocalAuthService::SendPhoneOTP(grpc::ServerContext* context,
                                            const proto::auth::SendPhoneOTPRequest* request,
                                            google::protobuf::Empty*) {
  std::lock_guard lock(mutex_);
  if (auto failed = Begin(context, "/proto.auth.AuthService/SendPhoneOTP", *request)) {
    return *failed;
  }
  return SendOtp("phone", request->phonenumber());
}

grpc::Status LocalAuthService::LoginWithEmailOTP(
    grpc::ServerContext* context, const proto::auth::LoginWithEmailOTPRequest* request,
    proto::auth::AuthResponse* response) {
  std::lock_guard lock(mutex_);
  if (auto failed = Begin(context, "/proto.auth.AuthService/LoginWithEmailOTP", *request)) {
    return *failed;
  }
  return LoginWithOtp("email", request->email(), request->otp(), response);
}

grpc::Status LocalAuthService::LoginWithPhoneOTP(
    grpc::ServerContext* context, const proto::auth::LoginWithPhoneOTPRequest* request,
    proto::auth::AuthResponse* response) {
  std::lock_guard lock(mutex_);
  if (auto failed = Begin(context, "/proto.auth.AuthService/LoginWithPhoneOTP", *request)) {
    return *failed;
  }
  return LoginWithOtp("phone", request->phonenumber(), request->otp(), response);
}

// ---------------------------------------------------------------------------------------------
// LoggingService

std::vector<proto::logging::EventRequest> LocalLoggingService::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LocalLoggingService::CallCount() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t LocalLoggingService::EventCount() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// A positive count fails that many calls, a negative one keeps failing them, and 0 stops. Failed
// calls still count in CallCount, but their events are not recorded.
void LocalLoggingService::FailNextCalls(grpc::StatusCode code, int count) {
  std::lock_guard lock(mutex_);
  failCode_ = code;
  failCount_ = count;
}

void LocalLoggingService::HoldCalls(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
  changed_.notify_all();
}

// Counts calls on arrival, including held and failing ones; use WaitForEvents to wait for accepted
// events. The count is a total since construction, not from the moment of waiting.
bool LocalLoggingService::WaitForCalls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return calls_ >= count; });
}

bool LocalLoggingService::WaitForEvents(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_ >= count; });
}

void LocalLoggingService::Shutdown() {
  std::lock_guard lock(mutex_);
  shutdown_ = true;
  changed_.notify_all();
}

// Counts the call, waits out a hold, and then either fails or records the request. Shutdown and
// cancellation are checked before the scripted failure, so such calls do not use up its count.
grpc::Status LocalLoggingService::ReportEvent(grpc::ServerContext* context,
                                              const proto::logging::EventRequest* request,
                                              proto::logging::EventResponse*) {
  std::unique_lock lock(mutex_);
  ++calls_;
  // Signalled before the hold, so WaitForCalls can return while this call is still held.
  changed_.notify_all();
  // A held call also ends when its client gives up (deadline, cancel).
  while (hold_ && !shutdown_ && !context->IsCancelled()) {
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (shutdown_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the service is shutting down");
  if (context->IsCancelled()) return grpc::Status::CANCELLED;
  // Failing "with OK" would answer OK without recording the request.
  if (failCount_ != 0 && failCode_ != grpc::StatusCode::OK) {
    if (failCount_ > 0) --failCount_;
    return grpc::Status(failCode_, "failing as asked");
  }
  requests_.push_back(*request);
  events_ += static_cast<std::size_t>(request->events_size());
  changed_.notify_all();
  return grpc::Status::OK;
}

// ---------------------------------------------------------------------------------------------
// Servers

LocalServer::~LocalServer() { Shutdown(); }

// Starts a TLS server for `service` on the loopback address. Port 0 lets the system choose a free
// one, which Target() then reports. The server does not own the service, which must outlive it.
// Returns false if already running or if the port cannot be bound.
bool LocalServer::Start(grpc::Service* service, const TestCertificates& certificates, int port) {
  if (server_) return false;
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back(
      {certificates.serverKeyPem, certificates.serverCertificatePem});

  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::SslServerCredentials(options),
                           &selected);
  builder.RegisterService(service);
  // The launcher pings every 30 s, also without calls; a default server would answer that
  // with GOAWAY "too_many_pings".
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // A port in use must fail, not be shared with the other listener.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // `selected` stays 0 when binding failed. Members are set only after this check, so a failed
  // start leaves the object ready for another try.
  if (!server || selected == 0) return false;
  server_ = std::move(server);
  port_ = selected;
  return true;
}

// Does nothing when no server runs, so the destructor and an explicit call can both use it. New
// calls are refused at once and running ones get two seconds.
void LocalServer::Shutdown() {
  if (!server_) return;
  // Calls still running after the grace period are cancelled.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  server_.reset();
}

std::string LocalServer::Target() const { return "127.0.0.1:" + std::to_string(port_); }

LocalServices::LocalServices(TestCertificates certificates)
    : certificates_(std::move(certificates)) {
  // The callback captures `this`, so the object must stay at its address while the update service
  // can use it.
  update_.SetTokenCheck(
      [this](const std::string& token) { return auth_.IsValidAccessToken(token); });
}

LocalServices::~LocalServices() { Shutdown(); }

// Starts all three or none: if one fails, those already started are stopped, and Shutdown is
// harmless for those that never ran.
bool LocalServices::Start(int updatePort, int authPort, int loggingPort) {
  if (updateServer_.Start(&update_, certificates_, updatePort) &&
      authServer_.Start(&auth_, certificates_, authPort) &&
      loggingServer_.Start(&logging_, certificates_, loggingPort)) {
    return true;
  }
  updateServer_.Shutdown();
  authServer_.Shutdown();
  loggingServer_.Shutdown();
  return false;
}

// Services come first so that held calls finish at once; otherwise a server would wait out its
// grace period for them. The authentication service has no hold and needs no such step.
void LocalServices::Shutdown() {
  update_.Shutdown();
  logging_.Shutdown();
  updateServer_.Shutdown();
  authServer_.Shutdown();
  loggingServer_.Shutdown();
}

}  // namespace services
