/*
 * Writes prefixed log lines to g_logFile and moves that destination between standard output and a
 * time-stamped file. OpenUpdateLog closes the current file first and assigns g_logFile last, so a
 * failure on the way leaves standard output in place. CloseUpdateLog undoes the switch.
 */
#include "shell/log.h"

#include <cstring>
#include <unistd.h>

#include "platform/win32/debug.h"
#include "platform/win32/ntfile.h"
#include "shell/error_info.h"
#include "shell/nt_file.h"
#include "shell/nt_path.h"

FILE* g_logFile = stdout;

namespace local_log {
namespace {

void WriteLine(FILE* stream, const char* prefix, const std::string& text) {
  std::fputs(prefix, stream);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  // Flushed per line, so that the file holds each line even if the process ends abruptly.
  std::fflush(stream);
}

}  // namespace

void WriteLogLine(LogLevel level, const std::string& text) {
  const char* prefix = level == LogLevel::Error ? "ERROR: " : "DEBUG: ";
  // Lines written before static initialisation has set the destination go to standard output.
  FILE* file = g_logFile ? g_logFile : stdout;
  WriteLine(file, prefix, text);
  if (file == stdout) return;
  WriteLine(stdout, prefix, text);

  OutputDebugStringW(level == LogLevel::Error ? u"ERROR: " : u"\nDEBUG: ");
  char debugText[512];
  // Cuts the text to 511 characters and a terminator; the file and standard output get it whole.
  std::snprintf(debugText, sizeof(debugText), "%s", text.c_str());
  OutputDebugStringA(debugText);
}

}  // namespace local_log

std::size_t UpdateLogFileName(const std::tm& localTime, char (&name)[100]) {
  return std::strftime(name, sizeof(name), "update_%Y-%m-%d %H-%M-%S.log", &localTime);
}

void OpenUpdateLog(const UNICODE_STRING& logsFolder) {
  // Must come first: the old file is held without sharing, so opening the same name again would
  // fail.
  CloseUpdateLog();

  std::time_t now = std::time(nullptr);
  std::tm localTime{};
  if (!localtime_r(&now, &localTime)) return;
  char name[100];
  std::size_t nameLength = UpdateLogFileName(localTime, name);
  if (nameLength == 0) return;

  NtPath path = JoinNtPath(logsFolder, name, nameLength);
  if (!path.Buffer) return;

  ErrorInfo error;  // the failure is not reported: the log stays on standard output
  NtHandle file = CreateFileForWriting(path, true, &error);
  if (!file) return;

  // The stream needs a handle of its own, since `file` closes the original on return.
  HANDLE duplicate = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), file.get(), GetCurrentProcess(), &duplicate, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return;
  }
  int fd = _open_osfhandle(reinterpret_cast<LONG_PTR>(duplicate), _O_WRONLY);
  if (fd == -1) {
    CloseHandle(duplicate);
    return;
  }
  FILE* stream = _fdopen(fd, "wb");
  if (!stream) {
    close(fd);
    return;
  }
  // An existing file opens at position 0; without the seek, new lines would overwrite old ones.
  if (std::fseek(stream, 0, SEEK_END) != 0) {
    std::fclose(stream);
    return;
  }
  g_logFile = stream;
  // `file` closes the original handle; the stream keeps the duplicate.
}

void CloseUpdateLog() {
  if (g_logFile && g_logFile != stdout) {
    std::fclose(g_logFile);
    g_logFile = stdout;
  }
}
