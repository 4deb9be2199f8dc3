#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/win32/internal.h"

namespace platform {

namespace {

// Closes the descriptor when the read is done.
struct Closer {
  int fd;
  ~Closer() { close(fd); }
};

int OpenForReading(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads to the end; false on an error or when more than `maxSize` bytes come.
bool ReadToEnd(int fd, std::size_t maxSize, std::string* content) {
  content->clear();
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (content->size() + static_cast<std::size_t>(n) > maxSize) return false;
    content->append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* content) {
  int fd = OpenForReading(path, 0);
  if (fd < 0) return false;
  Closer closer{fd};
  return ReadToEnd(fd, SIZE_MAX, content);
}

bool ReadRegularFile(const std::string& path, std::size_t maxSize, std::string* content) {
  // Opened without waiting: a FIFO would otherwise block until a writer comes.
  int fd = OpenForReading(path, O_NONBLOCK);
  if (fd < 0) return false;
  Closer closer{fd};
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::size_t>(status.st_size) > maxSize) {
    return false;
  }
  // The file may grow while it is read: the limit holds for what is read.
  return ReadToEnd(fd, maxSize, content);
}

}  // namespace platform
