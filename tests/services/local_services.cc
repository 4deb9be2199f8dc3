#include "tests/services/local_services.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>

namespace services {

// ---------------------------------------------------------------------------------------------
// Certificates

namespace {

struct OpenSslFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(BIGNUM* number) const { BN_free(number); }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using Certificate = std::unique_ptr<X509, OpenSslFree>;

bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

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
  if (X509_set_version(self, 2) != 1 || !SetRandomSerial(self) ||
      X509_gmtime_adj(X509_getm_notBefore(self), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(self), 365L * 24 * 3600) == nullptr ||
      !SetCommonName(X509_get_subject_name(self), commonName) ||
      X509_set_issuer_name(self, X509_get_subject_name(issuer ? issuer : self)) != 1 ||
      X509_set_pubkey(self, key) != 1) {
    return nullptr;
  }
  for (const Extension& extension : extensions) {
    if (!AddExtension(self, issuer ? issuer : self, extension.nid, extension.value)) {
      return nullptr;
    }
  }
  if (X509_sign(self, issuerKey, EVP_sha256()) == 0) return nullptr;
  return certificate;
}

template <class Write>
bool ToPem(Write write, std::string* out) {
  std::unique_ptr<BIO, OpenSslFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return false;
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0) return false;
  out->assign(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

bool MakeTestCertificates(const std::string& caName, TestCertificates* out) {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return false;

  Certificate ca = MakeCertificate(caKey.get(), caName, nullptr, caKey.get(),
                                   {{NID_basic_constraints, "critical,CA:TRUE"},
                                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                    {NID_subject_key_identifier, "hash"}});
  if (!ca) return false;
  Certificate server = MakeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(),
                                       {{NID_basic_constraints, "critical,CA:FALSE"},
                                        {NID_key_usage, "critical,digitalSignature"},
                                        {NID_ext_key_usage, "serverAuth"},
                                        {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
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

std::string ToString(grpc::string_ref text) { return std::string(text.data(), text.size()); }

ReceivedCall Describe(grpc::ServerContext* context, const char* method) {
  ReceivedCall call;
  call.method = method;
  for (const auto& [key, value] : context->client_metadata()) {
    if (key.starts_with(":")) continue;
    call.metadata.emplace(ToString(key), ToString(value));
  }
  call.authority = ToString(context->ExperimentalGetAuthority());
  return call;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UpdateService

void LocalUpdateService::SetResponse(const GetVersionResponse& response) {
  std::lock_guard lock(mutex_);
  response_ = response;
}

std::vector<ReceivedCall> LocalUpdateService::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

grpc::Status LocalUpdateService::GetVersion(grpc::ServerContext* context, const GetVersionRequest*,
                                            GetVersionResponse* response) {
  std::lock_guard lock(mutex_);
  calls_.push_back(Describe(context, "/UpdateService/GetVersion"));
  *response = response_;
  return grpc::Status::OK;
}

// ---------------------------------------------------------------------------------------------
// AuthService

namespace {

void FillSignedIn(const AuthTestValues& values, proto::auth::AuthResponse* response) {
  response->mutable_account()->set_username(values.username);
  response->set_refreshtoken(values.refreshToken);
  response->set_authtoken(values.authToken);
}

grpc::Status Unauthenticated(const char* message) {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, message);
}

}  // namespace

void LocalAuthService::SetValues(const AuthTestValues& values) {
  std::lock_guard lock(mutex_);
  values_ = values;
}

std::vector<ReceivedCall> LocalAuthService::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void LocalAuthService::Record(grpc::ServerContext* context, const char* method) {
  calls_.push_back(Describe(context, method));
}

grpc::Status LocalAuthService::SrpPreAuth(grpc::ServerContext* context,
                                          const proto::auth::SrpPreAuthRequest*,
                                          proto::auth::SrpPreAuthResponse* response) {
  std::lock_guard lock(mutex_);
  Record(context, "/proto.auth.AuthService/SrpPreAuth");
  response->set_b(values_.srpB);
  response->set_salt(values_.srpSalt);
  return grpc::Status::OK;
}

grpc::Status LocalAuthService::SrpAuth(grpc::ServerContext* context,
                                       const proto::auth::SrpAuthRequest* request,
                                       proto::auth::AuthResponse* response) {
  std::lock_guard lock(mutex_);
  Record(context, "/proto.auth.AuthService/SrpAuth");
  if (request->username() != values_.username) return Unauthenticated("wrong username or password");
  FillSignedIn(values_, response);
  response->set_serverproof(values_.serverProof);
  return grpc::Status::OK;
}

grpc::Status LocalAuthService::LoginWithRefreshToken(
    grpc::ServerContext* context, const proto::auth::LoginWithRefreshTokenRequest* request,
    proto::auth::AuthResponse* response) {
  std::lock_guard lock(mutex_);
  Record(context, "/proto.auth.AuthService/LoginWithRefreshToken");
  if (request->refreshtoken() != values_.refreshToken) {
    return Unauthenticated("invalid refresh token");
  }
  FillSignedIn(values_, response);
  return grpc::Status::OK;
}

grpc::Status LocalAuthService::SendEmailOTP(grpc::ServerContext* context,
                                            const proto::auth::SendEmailOTPRequest*,
                                            google::protobuf::Empty*) {
  std::lock_guard lock(mutex_);
  Record(context, "/proto.auth.AuthService/SendEmailOTP");
  return grpc::Status::OK;
}

grpc::Status LocalAuthService::SendPhoneOTP(grpc::ServerContext* context,
                                            const proto::auth::SendPhoneOTPRequest*,
                                            google::protobuf::Empty*) {
  std::lock_guard lock(mutex_);
  Record(context, "/proto.auth.AuthService/SendPhoneOTP");
  return grpc::Status::OK;
}

grpc::Status LocalAuthService::LoginWithEmailOTP(
    grpc::ServerContext* context, const proto::auth::LoginWithEmailOTPRequest* request,
    proto::auth::AuthResponse* response) {
  std::lock_guard lock(mutex_);
  Record(context, "/proto.auth.AuthService/LoginWithEmailOTP");
  if (request->otp() != values_.otp) return Unauthenticated("invalid one-time password");
  FillSignedIn(values_, response);
  return grpc::Status::OK;
}

grpc::Status LocalAuthService::LoginWithPhoneOTP(
    grpc::ServerContext* context, const proto::auth::LoginWithPhoneOTPRequest* request,
    proto::auth::AuthResponse* response) {
  std::lock_guard lock(mutex_);
  Record(context, "/proto.auth.AuthService/LoginWithPhoneOTP");
  if (request->otp() != values_.otp) return Unauthenticated("invalid one-time password");
  FillSignedIn(values_, response);
  return grpc::Status::OK;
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

grpc::Status LocalLoggingService::ReportEvent(grpc::ServerContext* context,
                                              const proto::logging::EventRequest* request,
                                              proto::logging::EventResponse*) {
  std::unique_lock lock(mutex_);
  ++calls_;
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
  if (!server || selected == 0) return false;
  server_ = std::move(server);
  port_ = selected;
  return true;
}

void LocalServer::Shutdown() {
  if (!server_) return;
  // Calls still running after the grace period are cancelled.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  server_.reset();
}

std::string LocalServer::Target() const { return "127.0.0.1:" + std::to_string(port_); }

LocalServices::LocalServices(TestCertificates certificates)
    : certificates_(std::move(certificates)) {}

LocalServices::~LocalServices() { Shutdown(); }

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

void LocalServices::Shutdown() {
  logging_.Shutdown();
  updateServer_.Shutdown();
  authServer_.Shutdown();
  loggingServer_.Shutdown();
}

}  // namespace services
