// Sign-in: the password login (SRP-6a), one-time passwords by e-mail and text message, the
// stored refresh token, and logout. Every call runs on the worker thread and completes through
// the window's completion queue.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/win32/protect.h"
#include "shell/exports.h"
#include "shell/log.h"
#include "updater/hex_text.h"
#include "updater/updater_window.h"

namespace {

constexpr char kProjectId[] = "vtx";
constexpr char kClientName[] = "Launcher";
// The service's answers to a password login, as hexadecimal digits.
constexpr std::size_t kMaxSaltDigits = 32;
// Two hexadecimal digits stand for one byte, so the 256-byte public value takes 512 digits.
constexpr std::size_t kPublicValueDigits = 2 * kSrpPublicValueLength;
constexpr std::size_t kProofDigits = 64;
constexpr std::size_t kProofLength = 32;

// The pointer carries the number of the tag itself and no object stands behind it. Whoever takes
// it from the completion queue must turn it back into a number, never dereference or free it.
void* Tag(CompletionQueueTag tag) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(tag)); }

// The computer's name in UTF-8; empty when it cannot be had.
std::string DeviceName() {
  // A computer name has at most 15 characters, and the sixteenth place is for the terminator. The
  // call takes the buffer size in `size` and leaves the length without the terminator there, so
  // "DESK-01" gives 7 and the view below holds just the name.
  WCHAR name[16];
  DWORD size = 16;
  if (!GetComputerNameW(name, &size)) return {};
  const std::u8string text = WStringToUTF8(std::u16string_view(name, size));
  return std::string(text.begin(), text.end());
}

// Starts one asynchronous call of `stub` whose answer and status land in the window's members.
template <class Request, class Response>
void StartCall(proto::auth::AuthService::Stub* stub,
               std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> (
                   proto::auth::AuthService::Stub::*start)(grpc::ClientContext*, const Request&,
                                                           grpc::CompletionQueue*),
               grpc::ClientContext* context, const Request& request, grpc::CompletionQueue* queue,
               Response* reply, grpc::Status* status, CompletionQueueTag tag) {
  // The request is serialized while the call is created, so callers may pass a local one.
  // `context`, `reply` and `status` are used until the tag comes out of the queue, which is why
  // the callers pass members of the window. The reader itself may go at the end of this function,
  // as gRPC keeps its storage with the call.
  std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> reader =
      (stub->*start)(context, request, queue);
  reader->Finish(reply, status, Tag(tag));
}

}  // namespace

// Shared first step of every call here. A non-null `_authContext` marks a call in flight, and most
// starters refuse to run while it is set. The response handlers therefore need it reset before
// they retry, or the retry would return without sending anything. `_useFallback` remembers the
// channel, stub 0 for the primary and stub 1 for the fallback, so that a handler can tell whether
// a second attempt is left.
proto::auth::AuthService::Stub* UpdaterWindow::_beginAuthCall(bool useFallback) {
  _useFallback = useFallback;
  _authContext = new grpc::ClientContext();
  return _authStub[useFallback ? 1 : 0].get();
}

// Returns true only when a call was started. False means that nothing was sent and the
// authentication status is unchanged, so the caller has to carry on without a response.
bool UpdaterWindow::_loginWithRefreshToken(bool useFallback) {
  if (!HasStoredRefreshToken(_loginConfig) || _loginConfig.userName[0] == '\0' ||
      _authContext != nullptr) {
    return false;
  }
  proto::auth::LoginWithRefreshTokenRequest request;
  request.add_projects(kProjectId);
  request.set_clientname(kClientName);
  // Decryption comes before `_beginAuthCall`, so a failure here leaves no context behind that
  // would block later sign-ins.
  if (!DecryptRefreshToken(&request, _loginConfig)) return false;
  request.set_devicename(DeviceName());

  proto::auth::AuthService::Stub* stub = _beginAuthCall(useFallback);
  StartCall(stub, &proto::auth::AuthService::Stub::AsyncLoginWithRefreshToken, _authContext,
            request, &_completionQueue, &_authResponse, &_authStatus, TAG_AUTH_RESPONSE);
  // The token can be wiped now because the call already holds its own serialized form. Wiping it
  // before StartCall would send a blanked token.
  OPENSSL_cleanse(request.mutable_refreshtoken()->data(), request.refreshtoken().size());

  _setAuthenticationStatus(AUTHENTICATION_STATUS_REFRESH_TOKEN_LOGIN_IN_PROGRESS, 0, {});
  LogDebug(
      "Transitioning to STATUS_VERIFYING_REFRESH_TOKEN because _loginWithRefreshToken() was "
      "called.");
  _setStatus(STATUS_VERIFYING_REFRESH_TOKEN);
  return true;
}

// First half of the password login: sends the user name and the client's public value A. The
// answer, salt and B, goes to `_srpPreAuthResponse`, and `_srpClient` has to survive until
// `_srpAuth` works out the proof from both.
void UpdaterWindow::_srpPreAuth(bool useFallback) {
  if (_authContext != nullptr) return;

  const std::string& userName = _loginInput[kUserName];
  const std::string& password = _loginInput[kPassword];
  // Each attempt builds a new client, also the one on the fallback channel, so A always belongs to
  // the client that later handles the challenge.
  DestroySrpClient(_srpClient);
  _srpClient = CreateSrpClient(userName.c_str(),
                               reinterpret_cast<const std::uint8_t*>(password.data()),
                               static_cast<std::int32_t>(password.size()));
  const char* clientUserName = nullptr;
  const std::uint8_t* bytesA = nullptr;
  std::int32_t lengthA = 0;
  if (_srpClient != nullptr) SrpStartAuthentication(_srpClient, &clientUserName, &bytesA, &lengthA);
  // `bytesA` stays null both when no client was created and when the client gave no A, so this one
  // test covers both failures.
  if (bytesA == nullptr) {
    LogError("UpdaterWindow::_srpPreAuth() error: the SRP client could not be created");
    _failLogin(static_cast<std::int32_t>(grpc::StatusCode::INTERNAL),
               "The password login could not be started.");
    return;
  }

  proto::auth::SrpPreAuthRequest request;
  request.set_username(userName);
  request.set_a(BytesToHex(bytesA, static_cast<std::size_t>(lengthA), kPublicValueDigits));
  request.add_projects(kProjectId);
  // Clearing the whole array first keeps the tail of an earlier, longer name out: "bob" written
  // over "alice" would otherwise read "bobce". The name is kept here because `_handleAuthResponse`
  // stores it with the refresh token.
  std::memset(_loginConfig.userName, 0, sizeof(_loginConfig.userName));
  std::memcpy(_loginConfig.userName, userName.data(),
              std::min(userName.size(), sizeof(_loginConfig.userName)));

  proto::auth::AuthService::Stub* stub = _beginAuthCall(useFallback);
  StartCall(stub, &proto::auth::AuthService::Stub::AsyncSrpPreAuth, _authContext, request,
            &_completionQueue, &_srpPreAuthResponse, &_authStatus, TAG_SRP_PRE_AUTH);
  _setAuthenticationStatus(AUTHENTICATION_STATUS_SRP_PREAUTH_IN_PROGRESS, 0, {});
}

void UpdaterWindow::_handleSrpPreAuthResponse() {
  if (_authStatus.ok()) {
    // The proof step always starts on the primary channel.
    _srpAuth(false);
    return;
  }
  LogError("SrpPreAuthResponse returned error: %s %s", _authStatus.error_message().c_str(),
           _authStatus.error_details().c_str());
  DestroySrpClient(_srpClient);
  _srpClient = nullptr;
  // Only an unreachable service is worth a second channel; other errors are final. The retry sets
  // `_useFallback`, so it cannot repeat itself. As the proof step starts on the primary channel
  // again, one password login makes at most four calls, two for each step.
  if (_authStatus.error_code() == grpc::StatusCode::UNAVAILABLE && !_useFallback) {
    LogError("Switching to fallback");
    _srpPreAuth(true);
    return;
  }
  _failLogin(static_cast<std::int32_t>(_authStatus.error_code()), _authStatus.error_message());
}

// Second half of the password login, entered from the two response handlers and not by a user
// action. It reads the challenge from `_srpPreAuthResponse`, which stays in place, so a fallback
// attempt answers the same salt and B with the same client.
void UpdaterWindow::_srpAuth(bool useFallback) {
  const std::string& salt = _srpPreAuthResponse.salt();
  const std::string& b = _srpPreAuthResponse.b();
  // These checks must come before the conversions below, which write into fixed arrays. A salt may
  // be shorter than its 16 bytes, but B has to fill its array exactly.
  if (_srpClient == nullptr || salt.size() > kMaxSaltDigits || b.size() != kPublicValueDigits) {
    // A salt of more than 16 bytes or a B of other than 256 bytes is not a challenge of this group.
    LogError("UpdaterWindow::_srpAuth() error: unexpected challenge, salt of %d and b of %d digits",
             static_cast<int>(salt.size()), static_cast<int>(b.size()));
    _failLogin(static_cast<std::int32_t>(grpc::StatusCode::UNAUTHENTICATED), "Server error.");
    return;
  }
  std::uint8_t saltBytes[kMaxSaltDigits / 2];
  std::uint8_t bytesB[kSrpPublicValueLength];
  HexToBytes(salt.data(), salt.size(), saltBytes);
  HexToBytes(b.data(), b.size(), bytesB);
  const std::uint8_t* M1 = nullptr;
  std::int32_t M1Length = 0;
  // `M1` stays null when the challenge is refused. The request goes out all the same, so the login
  // ends through `_handleAuthResponse` like one with a wrong proof.
  SrpProcessChallenge(_srpClient, saltBytes, static_cast<std::int32_t>(salt.size() / 2), bytesB,
                      kSrpPublicValueLength, &M1, &M1Length);

  proto::auth::SrpAuthRequest request;
  request.set_username(_srpClient->username);
  // A refused challenge sends a proof the service cannot accept.
  request.set_clientproof(M1 != nullptr
                              ? BytesToHex(M1, static_cast<std::size_t>(M1Length), kProofDigits)
                              : std::string(kProofDigits, '0'));
  request.set_devicename(DeviceName());
  request.set_clientname(kClientName);

  proto::auth::AuthService::Stub* stub = _beginAuthCall(useFallback);
  StartCall(stub, &proto::auth::AuthService::Stub::AsyncSrpAuth, _authContext, request,
            &_completionQueue, &_authResponse, &_authStatus, TAG_AUTH_RESPONSE);
  _setAuthenticationStatus(AUTHENTICATION_STATUS_SRP_AUTH_IN_PROGRESS, 0, {});
}

// Sends the code only; the login itself is a separate call made once the user has entered it. The
// answer goes to `_handleSendOtpResponse`, which calls this again with true if the primary channel
// is unavailable.
void UpdaterWindow::_sendEmailOtp(bool useFallback) {
  if (_authContext != nullptr) return;
  proto::auth::SendEmailOTPRequest request;
  request.set_email(_loginInput[kEmail]);
  proto::auth::AuthService::Stub* stub = _beginAuthCall(useFallback);
  StartCall(stub, &proto::auth::AuthService::Stub::AsyncSendEmailOTP, _authContext, request,
            &_completionQueue, &_sendOtpResponse, &_authStatus, TAG_SEND_EMAIL_OTP);
  _setAuthenticationStatus(AUTHENTICATION_STATUS_REQUESTING_EMAIL_OTP, 0, {});
}

void UpdaterWindow::_sendPhoneOtp(bool useFallback) {
  if (_authContext != nullptr) return;
  proto::auth::SendPhoneOTPRequest request;
  request.set_phonenumber(_loginInput[kPhone]);
  proto::auth::AuthService::Stub* stub = _beginAuthCall(useFallback);
  StartCall(stub, &proto::auth::AuthService::Stub::AsyncSendPhoneOTP, _authContext, request,
            &_completionQueue, &_sendOtpResponse, &_authStatus, TAG_SEND_PHONE_OTP);
  _setAuthenticationStatus(AUTHENTICATION_STATUS_REQUESTING_MOBILE_OTP, 0, {});
}

// The address and the code are read from `_loginInput` on every attempt, so they must stay there
// until the final answer for a fallback attempt to send the same values.
void UpdaterWindow::_loginWithEmailOtp(bool useFallback) {
  if (_authContext != nullptr) return;
  proto::auth::LoginWithEmailOTPRequest request;
  request.set_email(_loginInput[kEmail]);
  request.set_otp(_loginInput[kOneTimePassword]);
  request.set_devicename(DeviceName());
  request.add_projects(kProjectId);
  request.set_clientname(kClientName);
  // Both one-time password logins share the status CONFIRMING_OTP and the same tag. This flag is
  // what tells `_handleAuthResponse` which of them to repeat.
  _otpLoginByPhone = false;
  proto::auth::AuthService::Stub* stub = _beginAuthCall(useFallback);
  StartCall(stub, &proto::auth::AuthService::Stub::AsyncLoginWithEmailOTP, _authContext, request,
            &_completionQueue, &_authResponse, &_authStatus, TAG_AUTH_RESPONSE);
  _setAuthenticationStatus(AUTHENTICATION_STATUS_CONFIRMING_OTP, 0, {});
}

void UpdaterWindow::_loginWithPhoneOtp(bool useFallback) {
  if (_authContext != nullptr) return;
  proto::auth::LoginWithPhoneOTPRequest request;
  request.set_phonenumber(_loginInput[kPhone]);
  request.set_otp(_loginInput[kOneTimePassword]);
  request.set_devicename(DeviceName());
  request.add_projects(kProjectId);
  request.set_clientname(kClientName);
  _otpLoginByPhone = true;
  proto::auth::AuthService::Stub* stub = _beginAuthCall(useFallback);
  StartCall(stub, &proto::auth::AuthService::Stub::AsyncLoginWithPhoneOTP, _authContext, request,
            &_completionQueue, &_authResponse, &_authStatus, TAG_AUTH_RESPONSE);
  _setAuthenticationStatus(AUTHENTICATION_STATUS_CONFIRMING_OTP, 0, {});
}

// Serves both ways of sending a code, which differ only in the status reported and the call
// repeated. A failure is reported without `_failLogin`, so no update check starts from here.
void UpdaterWindow::_handleSendOtpResponse(bool byPhone) {
  if (_authStatus.ok()) {
    _setAuthenticationStatus(
        byPhone ? AUTHENTICATION_STATUS_MOBILE_OTP_SENT : AUTHENTICATION_STATUS_EMAIL_OTP_SENT, 0,
        {});
    return;
  }
  if (_authStatus.error_code() == grpc::StatusCode::UNAVAILABLE && !_useFallback) {
    LogError("Switching to fallback");
    if (byPhone) {
      _sendPhoneOtp(true);
    } else {
      _sendEmailOtp(true);
    }
    return;
  }
  const std::string& message = _authStatus.error_message();
  // The view ends at the first null character of the message and points into `_authStatus`, so it
  // is valid only while that status is unchanged.
  _setAuthenticationStatus(AUTHENTICATION_STATUS_AUTH_FAILED,
                           static_cast<std::int32_t>(_authStatus.error_code()),
                           std::string_view(message.c_str()));
}

// Common end of the password, refresh token and one-time password logins, which all use
// TAG_AUTH_RESPONSE and `_authResponse`.
void UpdaterWindow::_handleAuthResponse() {
  if (!_authStatus.ok()) {
    LogError("AuthResponse returned error: %s %s", _authStatus.error_message().c_str(),
             _authStatus.error_details().c_str());
    if (_authStatus.error_code() == grpc::StatusCode::UNAVAILABLE && !_useFallback) {
      LogError("Switching to fallback");
      // The response does not say which login it belongs to. The status set when the call was
      // started does, so it must not change while the call is in flight.
      switch (_authenticationStatus.statusCode) {
        case AUTHENTICATION_STATUS_SRP_AUTH_IN_PROGRESS:
          _srpAuth(true);
          return;
        case AUTHENTICATION_STATUS_REFRESH_TOKEN_LOGIN_IN_PROGRESS:
          // Unlike the other retries, this one can decline to start. It then falls through to
          // `_failLogin` with the original error, so the login does not hang without an answer.
          if (_loginWithRefreshToken(true)) return;
          break;
        case AUTHENTICATION_STATUS_CONFIRMING_OTP:
          if (_otpLoginByPhone) {
            _loginWithPhoneOtp(true);
          } else {
            _loginWithEmailOtp(true);
          }
          return;
        default:
          LogError("UpdaterWindow::_handleAuthResponse() error: Unexpected status %d",
                   static_cast<int>(_authenticationStatus.statusCode));
          break;
      }
    }
    _failLogin(static_cast<std::int32_t>(_authStatus.error_code()), _authStatus.error_message());
    return;
  }

  if (_authResponse.has_serverproof()) {
    // A password login: the service proves that it knows the verifier too.
    const std::string& proof = _authResponse.serverproof();
    bool authenticated = false;
    // A missing client, a proof of another length or a hash of other than 32 bytes leaves
    // `authenticated` false. The hash length matters because the comparison reads exactly 32 bytes
    // of `M2`.
    if (_srpClient != nullptr && proof.size() == kProofDigits &&
        SrpHashLength(_srpClient->hashType) == static_cast<int>(kProofLength)) {
      std::uint8_t serverProof[kProofLength];
      HexToBytes(proof.data(), proof.size(), serverProof);
      // CRYPTO_memcmp takes the same time wherever the first difference lies. The check stands
      // before the tokens are used, so a wrong server proof stores nothing and sets no bearer.
      authenticated = CRYPTO_memcmp(serverProof, _srpClient->M2, kProofLength) == 0;
      _srpClient->authenticated = authenticated ? 1 : 0;
    }
    if (!authenticated) {
      _failLogin(static_cast<std::int32_t>(grpc::StatusCode::UNAUTHENTICATED), "Server error.");
      return;
    }
  }
  DestroySrpClient(_srpClient);
  _srpClient = nullptr;

  // Without a configuration path there is nowhere to store the token, and the sign-in goes on
  // without saving it.
  if (_loginConfigPath.Buffer != nullptr) {
    // A token that cannot be stored leaves the player signed in for this run only.
    ErrorInfo ignored;
    saveRefreshToken(_loginConfigPath, &ignored, _authResponse.refreshtoken(),
                     _loginConfig.userName);
  }
  // The bearer is set before the status change and the update check, so both already find the new
  // token.
  _bearer = "Bearer " + _authResponse.authtoken();
  _setAuthenticationStatus(AUTHENTICATION_STATUS_AUTHENTICATED, 0, {});
  _checkForUpdate(false, false);
}

// Common end of a failed login, whether the service refused it or it never got as far as a call.
// The update check still runs, so a failed sign-in does not stop the updater.
void UpdaterWindow::_failLogin(std::int32_t code, std::string_view message) {
  DestroySrpClient(_srpClient);
  _srpClient = nullptr;
  _setAuthenticationStatus(AUTHENTICATION_STATUS_AUTH_FAILED, code, message);
  _checkForUpdate(false, false);
}

// Does nothing while a call is in flight, since its answer could set the bearer again after the
// logout. The bearer is cleared first, so the update check that follows runs signed out.
void UpdaterWindow::_logout() {
  if (_authContext != nullptr) return;
  _bearer.clear();
  _setAuthenticationStatus(AUTHENTICATION_STATUS_NOT_AUTHENTICATED, 0, {});
  _checkForUpdate(false, false);
}
