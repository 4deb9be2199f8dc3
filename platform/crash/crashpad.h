// The crash client the launcher calls: a report database in a folder, and a client that starts
// the handler program and hands this process's fatal signals to it. The handler reads the
// stopped process, writes one report per crash into the database and uploads it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace base {

// A path as wide text: a DOS path ("Z:\a\b") or an NT path ("\??\Z:\a\b").
class FilePath {
 public:
  FilePath() = default;
  explicit FilePath(std::u16string value) : value_(std::move(value)) {}
  const std::u16string& value() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  std::u16string value_;
};

}  // namespace base

namespace crashpad {

// The database's settings, kept in its "settings.json".
class Settings {
 public:
  explicit Settings(std::string file) : file_(std::move(file)) {}
  // Rewrites the settings file (atomically); false when it cannot be written.
  bool SetUploadsEnabled(bool enabled);
  // False when the settings cannot be read; a missing or damaged file reads as disabled.
  bool GetUploadsEnabled(bool* enabled) const;

 private:
  std::string file_;
};

// The report database: a folder holding "settings.json" and the folders "new" (reports being
// written), "pending" (written, not uploaded) and "completed" (uploaded).
class CrashReportDatabase {
 public:
  // Opens the database in `path`, creating that folder (not its parents), its subfolders and a
  // settings file with uploads disabled. Null on failure.
  static std::unique_ptr<CrashReportDatabase> Initialize(const base::FilePath& path);
  Settings* GetSettings() { return &settings_; }
  const std::string& Folder() const { return folder_; }

 private:
  explicit CrashReportDatabase(std::string folder);
  std::string folder_;
  Settings settings_;
};

class CrashpadClient {
 public:
  CrashpadClient();
  ~CrashpadClient();
  CrashpadClient(const CrashpadClient&) = delete;
  CrashpadClient& operator=(const CrashpadClient&) = delete;

  // Starts `handler` for `database` and `url` and hands this process's fatal signals to it,
  // replacing a handler an earlier call started. True when the handler runs and has taken the
  // process on. The handler outlives this object. With `restartable`, a handler that ends while
  // the process runs is started again for the next crash. Asynchronous start is not offered:
  // the call always waits for the handler (bounded). `metrics_dir` and `attachments` are not used.
  bool StartHandler(const base::FilePath& handler, const base::FilePath& database,
                    const base::FilePath& metrics_dir, const std::string& url,
                    const std::map<std::string, std::string>& annotations,
                    const std::vector<std::string>& arguments, bool restartable,
                    bool asynchronous_start,
                    const std::vector<base::FilePath>& attachments = {});
};

}  // namespace crashpad

namespace platform {

// The run identifier a crash report carries (at most 63 bytes are kept). Safe to call at any
// time; the crash path reads it without locking.
void SetCrashRunIdentifier(const char* runId, std::size_t size);

// The process id of the handler this process's crashes go to, 0 when there is none.
int CrashHandlerProcessId();

}  // namespace platform
