#include "platform/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

// The content of a regular file of at most kMaxRootFileSize bytes. Anything else (a FIFO, a
// device, a folder) is refused without waiting on it: opening a FIFO for reading would block
// until a writer comes, and a device may never end.
bool ReadRootFile(const char* path, std::string* content) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::size_t>(status.st_size) > kMaxRootFileSize) {
    return false;
  }
  // The size may change while the file is read: the limit holds for what is read.
  content->clear();
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (content->size() + static_cast<std::size_t>(n) > kMaxRootFileSize) return false;
    content->append(buffer, static_cast<std::size_t>(n));
  }
}

// PEM is text: a zero byte means a binary file, and gRPC would read the text only up to it.
bool HoldsPemCertificate(const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  std::size_t begin = text.find("-----BEGIN CERTIFICATE-----");
  return begin != std::string::npos &&
         text.find("-----END CERTIFICATE-----", begin) != std::string::npos;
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
  if (!ReadRootFile(path, &content) || !HoldsPemCertificate(content)) {
    return std::string(NoTrustedRootCertificate());
  }
  return content;
}

}  // namespace platform
