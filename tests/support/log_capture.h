// Sends the launcher's log to a temporary file of its own for a scope and reads it back.
#pragma once

#include <cstdio>
#include <string>

#include "shell/log.h"

namespace test_support {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()), previous_(g_logFile) {
    if (file_ != nullptr) g_logFile = file_;
  }
  ~LogCapture() {
    g_logFile = previous_;
    if (file_ != nullptr) std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::string text;
    if (file_ == nullptr) return text;
    std::fflush(file_);
    std::rewind(file_);
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), file_)) != 0) text.append(buffer, count);
    return text;
  }

 private:
  FILE* file_;
  FILE* previous_;
};

}  // namespace test_support
