#include "platform/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>

#include "platform/win32/internal.h"

namespace platform {

// Generated at configure time from the certificate file (builtin_root_certificate.cc).
extern const char kBuiltInRootCertificate[];
extern const std::size_t kBuiltInRootCertificateSize;
extern const char kBuiltInCodeSigningRoots[];
extern const std::size_t kBuiltInCodeSigningRootsSize;

namespace {

// An empty variable counts as unset.
const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::string HostSetting(const char* variable, const char* builtIn) {
  const char* value = Variable(variable);
  return value != nullptr ? value : builtIn;
}

// Larger than any bundle of root certificates (Debian's whole bundle is about 200 KiB).
constexpr std::size_t kMaxRootFileSize = 4 << 20;

// PEM is text: a zero byte means a binary file, and gRPC would read the text only up to it.
bool HoldsPemCertificate(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  std::size_t begin = text.find("-----BEGIN CERTIFICATE-----");
  return begin != std::string::npos &&
         text.find("-----END CERTIFICATE-----", begin) != std::string::npos;
}

// "A.B.C.D" or "A.B.C.D:PORT" with a port of 1 to 65535.
bool IsServerAddress(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.front() == '0') return false;
    long number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + (c - '0');
    }
    if (number > 65535) return false;
    text = text.substr(0, colon);
  }
  in_addr address;
  return inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

// "primary,secondary": two server addresses; anything else keeps the built-in pair.
DnsResolver ResolverSetting(const char* variable, const char* primary, const char* secondary) {
  if (const char* value = Variable(variable)) {
    std::string_view text(value);
    std::size_t comma = text.find(',');
    if (comma != std::string_view::npos && IsServerAddress(text.substr(0, comma)) &&
        IsServerAddress(text.substr(comma + 1))) {
      return {std::string(text.substr(0, comma)), std::string(text.substr(comma + 1))};
    }
  }
  return {primary, secondary};
}

// A whole number of 1 to 9 decimal digits; anything else keeps the built-in value.
long CountSetting(const char* variable, long builtIn) {
  const char* value = Variable(variable);
  if (value == nullptr) return builtIn;
  long number = 0;
  std::size_t digits = 0;
  for (const char* c = value; *c != '\0'; ++c, ++digits) {
    if (*c < '0' || *c > '9' || digits == 9) return builtIn;
    number = number * 10 + (*c - '0');
  }
  return number;
}

// RFC 5054, appendix A: the 2048-bit group.
constexpr char kRfc5054Prime2048[] =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050"
    "A37329CBB4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50"
    "E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773B"
    "CA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";

}  // namespace

std::string_view BuiltInRootCertificate() {
  return {kBuiltInRootCertificate, kBuiltInRootCertificateSize};
}

std::string UpdateServiceHost() { return HostSetting("ORVIX_UPDATE_HOST", "update.orvix.games"); }
std::string AuthServiceHost() { return HostSetting("ORVIX_AUTH_HOST", "auth.orvix.games"); }
std::string LoggingServiceHost() {
  return HostSetting("ORVIX_LOGGING_HOST", "logging.orvix.games");
}

std::string CrashReportHost() {
  return HostSetting("ORVIX_CRASH_REPORT_HOST", "crashreports.orvix.games");
}

std::string_view NoTrustedRootCertificate() {
  // gRPC takes an empty root text as "use the system's roots", so "nothing" must not be empty.
  return "no trusted root certificate\n";
}

std::string TrustedRootCertificates() {
  const char* path = Variable("ORVIX_ROOT_CERTIFICATE");
  if (path == nullptr) return std::string(BuiltInRootCertificate());
  std::string content;
  if (!ReadRegularFile(path, kMaxRootFileSize, &content) || !HoldsPemCertificate(content)) {
    return std::string(NoTrustedRootCertificate());
  }
  return content;
}

std::string DownloadRootCertificatesOverride() {
  if (Variable("ORVIX_ROOT_CERTIFICATE") == nullptr) return {};
  return TrustedRootCertificates();
}

DnsResolver DnsResolverA() { return ResolverSetting("ORVIX_DNS_RESOLVER_A", "1.1.1.1", "1.0.0.1"); }
DnsResolver DnsResolverB() { return ResolverSetting("ORVIX_DNS_RESOLVER_B", "8.8.8.8", "8.8.4.4"); }

long LowSpeedLimit() { return CountSetting("ORVIX_LOW_SPEED_LIMIT", 1024); }
long LowSpeedTime() { return CountSetting("ORVIX_LOW_SPEED_TIME", 30); }

std::string SrpGroupPrime() {
  if (const char* value = Variable("ORVIX_SRP_GROUP_PRIME")) {
    std::string digits(value);
    bool valid = digits.size() <= 1024;
    for (char& c : digits) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) valid = false;
    }
    if (valid) return digits;
  }
  return kRfc5054Prime2048;
}

std::string VcRedistDownloadUrl() {
  return HostSetting("ORVIX_VCREDIST_URL", "https://aka.ms/vs/17/release/vc_redist.x64.exe");
}

std::string SystemLibraryFolder() { return AbsoluteFromEnvironment("ORVIX_SYSTEM_LIBRARY_FOLDER"); }

std::string WindowsProgramRunner() {
  std::string runner = AbsoluteFromEnvironment("ORVIX_WINDOWS_RUNNER");
  return !runner.empty() ? runner : FindProgramOnPath("wine");
}

std::string CodeSigningRootCertificates() {
  const char* path = Variable("ORVIX_CODE_SIGNING_ROOTS");
  if (path == nullptr) return std::string(kBuiltInCodeSigningRoots, kBuiltInCodeSigningRootsSize);
  std::string content;
  if (!ReadRegularFile(path, kMaxRootFileSize, &content) || !HoldsPemCertificate(content)) {
    return std::string(NoTrustedRootCertificate());
  }
  return content;
}

std::string CodeSignerName() { return HostSetting("ORVIX_CODE_SIGNER_NAME", "Microsoft Corporation"); }

}  // namespace platform
