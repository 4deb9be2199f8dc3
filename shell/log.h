// The local log: one "ERROR: " or "DEBUG: " line per call, written to the update log file once it
// is open (and then also to standard output and the debugger), else to standard output.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/win32/text.h"
#include "platform/win32/types.h"

// The log's destination: standard output until OpenUpdateLog succeeds.
extern FILE* g_logFile;

namespace local_log {

enum class LogLevel { Error, Debug };

// Writes one formatted line to the log's destinations.
void WriteLogLine(LogLevel level, const std::string& text);

}  // namespace local_log

// printf-style, with "%ls" / "%.*ls" taking UTF-16 text and a null "%s" printing "(null)".
// The arguments are taken by value so that text literals arrive as pointers.
template <class... Args>
void LogError(const char* format, Args... args) {
  local_log::WriteLogLine(local_log::LogLevel::Error, platform::Format(format, args...));
}

template <class... Args>
void LogDebug(const char* format, Args... args) {
  local_log::WriteLogLine(local_log::LogLevel::Debug, platform::Format(format, args...));
}

// The update log's file name for a local time, "update_%Y-%m-%d %H-%M-%S.log". Returns its length,
// 0 when it does not fit.
std::size_t UpdateLogFileName(const std::tm& localTime, char (&name)[100]);

// Switches the log to a new (or, within the same second, the same) file named after the current
// local time in `logsFolder`, creating missing folders. The file is held without sharing while
// it is open. On any failure the log stays on standard output and nothing is reported.
void OpenUpdateLog(const UNICODE_STRING& logsFolder);

// Closes the update log file, if one is open, and puts the log back on standard output.
void CloseUpdateLog();
