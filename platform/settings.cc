#include "platform/settings.h"

#include <cstdlib>

#include "platform/win32/internal.h"

namespace platform {

// Generated at configure time from the certificate file (builtin_root_certificate.cc).
extern const char kBuiltInRootCertificate[];
extern const std::size_t kBuiltInRootCertificateSize;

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

// "primary,secondary": two non-empty addresses; anything else keeps the built-in pair.
DnsResolver ResolverSetting(const char* variable, const char* primary, const char* secondary) {
  if (const char* value = Variable(variable)) {
    std::string_view text(value);
    std::size_t comma = text.find(',');
    if (comma != std::string_view::npos && comma > 0 && comma + 1 < text.size() &&
        text.find(',', comma + 1) == std::string_view::npos) {
      return {std::string(text.substr(0, comma)), std::string(text.substr(comma + 1))};
    }
  }
  return {primary, secondary};
}

}  // namespace

std::string_view BuiltInRootCertificate() {
  return {kBuiltInRootCertificate, kBuiltInRootCertificateSize};
}

std::string UpdateServiceHost() { return HostSetting("ORVIX_UPDATE_HOST", "update.orvix.games"); }
std::string AuthServiceHost() { return HostSetting("ORVIX_AUTH_HOST", "auth.orvix.games"); }
std::string LoggingServiceHost() {
  return HostSetting("ORVIX_LOGGING_HOST", "logging.orvix.games");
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

}  // namespace platform
