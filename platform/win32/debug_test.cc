/*
 * The tests replace the process-wide sink and put the previous one back at the end. One collects
 * what arrives through Record; the other selects the default sink and redirects standard error to
 * a temporary file to measure its output.
 */
#include "platform/win32/debug.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::mutex g_mutex;
std::vector<std::pair<bool, std::string>> g_received;

void Record(bool wide, std::string_view text) {
  // The sink runs on whichever thread sends the text, so the list needs a lock.
  std::lock_guard lock(g_mutex);
  g_received.emplace_back(wide, std::string(text));
}

TEST(DebugOutput, SinkReceivesEachTextAsSent) {
  g_received.clear();
  platform::DebugOutputSink previous = platform::SetDebugOutputSink(&Record);
  OutputDebugStringW(u"\nDEBUG: ");
  OutputDebugStringA("first line");
  OutputDebugStringW(u"Ünïcode \U0001F600");
  OutputDebugStringA(nullptr);  // ignored
  std::thread other([] { OutputDebugStringA("from another thread"); });
  other.join();
  // The exchange returns the sink it replaces, which shows Record stayed installed throughout.
  EXPECT_EQ(platform::SetDebugOutputSink(previous), &Record);

  const std::vector<std::pair<bool, std::string>> expected = {
      {true, "\nDEBUG: "},
      {false, "first line"},
      {true, "Ünïcode 😀"},
      {false, "from another thread"},
  };
  EXPECT_EQ(g_received, expected);
}

bool Traced() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("TracerPid:", 0) == 0) return std::atol(line.c_str() + 10) != 0;
  return false;
}

TEST(DebugOutput, DefaultSinkIsSilentWithoutADebugger) {
  // Under a tracer the default sink does write, so silence cannot be expected.
  if (Traced()) GTEST_SKIP() << "a tracer is attached";
  platform::DebugOutputSink previous = platform::SetDebugOutputSink(nullptr);

  char path[] = "/tmp/orvix-debug-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stderr);
  // Keeps the real standard error open so that it can be put back below.
  int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  OutputDebugStringA("should not appear");
  OutputDebugStringW(u"nor this");
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);

  // The end offset is the file's size: 0 means nothing was written.
  EXPECT_EQ(lseek(file, 0, SEEK_END), 0);
  close(file);
  unlink(path);
  platform::SetDebugOutputSink(previous);
}

}  // namespace
