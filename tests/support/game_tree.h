// Game trees for the patch tests and benchmarks: content that compresses like game data, whole
// files written and read back, and the comparison of an installation with the published tree.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/xorshift.h"

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

// Runs of words drawn from a small vocabulary mixed with short stretches of noise: zstd shrinks it
// to a little under half, about as much as typical game assets.
inline Bytes GameLikeBytes(std::uint64_t seed, std::size_t size) {
  static constexpr std::string_view kWords[] = {
      "texture", "mesh",   "vertex", "shader", "normal", "bone",   "frame",   "sound",
      "level",   "entity", "script", "light",  "shadow", "sprite", "terrain", "quest"};
  XorShift random{seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL};
  Bytes bytes;
  bytes.reserve(size);
  while (bytes.size() < size) {
    const std::uint64_t draw = random.Next();
    if (draw % 8 == 0) {
      for (std::uint64_t n = 4 + (draw >> 8) % 24; n > 0 && bytes.size() < size; --n) {
        bytes.push_back(static_cast<std::uint8_t>(random.Next()));
      }
    } else {
      const std::string_view word = kWords[(draw >> 8) % std::size(kWords)];
      for (char c : word) {
        if (bytes.size() == size) break;
        bytes.push_back(static_cast<std::uint8_t>(c));
      }
      if (bytes.size() < size) bytes.push_back(static_cast<std::uint8_t>((draw >> 16) % 4));
    }
  }
  return bytes;
}

inline bool WriteWholeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

inline Bytes ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files below "bin" and "vantorix" of a tree as paths relative to it, the launcher's own
// executable and ".old" files left out.
inline std::vector<std::string> GameFiles(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const char* folder : {"bin", "vantorix"}) {
    std::error_code ec;
    if (!fs::is_directory(fs::path(root) / folder, ec)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(root) / folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = fs::relative(entry.path(), root).generic_string();
      if (relative == "bin/orvix.exe" || entry.path().extension() == ".old") continue;
      files.push_back(relative);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// What differs between the game files of two trees: one line per file missing, extra or with other
// bytes; empty when they are the same.
inline std::vector<std::string> TreeDifferences(const std::string& expected,
                                                const std::string& actual) {
  namespace fs = std::filesystem;
  const std::vector<std::string> want = GameFiles(expected);
  const std::vector<std::string> have = GameFiles(actual);
  std::vector<std::string> differences;
  for (const std::string& file : want) {
    if (!std::binary_search(have.begin(), have.end(), file)) {
      differences.push_back("missing " + file);
    } else if (ReadWholeFile(fs::path(expected) / file) != ReadWholeFile(fs::path(actual) / file)) {
      differences.push_back("differs " + file);
    }
  }
  for (const std::string& file : have) {
    if (!std::binary_search(want.begin(), want.end(), file)) differences.push_back("extra " + file);
  }
  return differences;
}

// tools/zipcheck.py on an archive: its exit code (0 when Python's zipfile reads every entry) and
// what it printed.
inline int ZipCheck(const std::string& sourceDir, const std::string& archive, std::string* output) {
  const std::string command = "env -u PYTHONUNBUFFERED python3 '" + sourceDir +
                              "/tools/zipcheck.py' '" + archive + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, got);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test_support
