// Helpers of the fuzz targets: a folder of the target's own, a file there rewritten for every input
// and read back whole, and deterministic filler bytes. A file that cannot be written is the harness's
// failure: it aborts with the target's name.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz_files {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] inline void HarnessFailure(const char* what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
  std::abort();
}

// A new folder "/tmp/<prefix>-XXXXXX" for the target's files, removed with its content when the
// process exits normally.
inline std::string OwnFolder(const char* prefix) {
  static std::vector<std::string>* folders = [] {
    auto* made = new std::vector<std::string>;
    std::atexit([] {
      std::error_code ignored;
      for (const std::string& folder : *folders) std::filesystem::remove_all(folder, ignored);
    });
    return made;
  }();
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) HarnessFailure("cannot make the fuzzer's folder");
  folders->push_back(pattern);
  return pattern;
}

// Replaces the file's content. The file is cut after the write, never emptied first: on ext4 a
// file emptied and written again is flushed to disk at its close, which slows every run down.
inline void WriteFile(const std::string& path, const void* data, std::size_t size,
                      mode_t mode = 0600) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) HarnessFailure("cannot write a file in the fuzzer's folder");
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, bytes + done, size - done, static_cast<off_t>(done));
    if (n <= 0) HarnessFailure("short write in the fuzzer's folder");
    done += static_cast<std::size_t>(n);
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    HarnessFailure("cannot cut a file in the fuzzer's folder");
  }
  close(fd);
}

// The whole file; empty when it cannot be opened.
inline Bytes ReadFile(const std::string& path) {
  Bytes bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  close(fd);
  return bytes;
}

// `size` filler bytes, the same for the same seed.
inline Bytes Filler(std::uint64_t seed, std::size_t size) {
  Bytes bytes(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint8_t& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

}  // namespace fuzz_files
