// The report database on disk, as the handler and the uploader use it.
//
//   FOLDER/settings.json      {"uploads_enabled": true|false}
//   FOLDER/new/ID.json.tmp    a report being written
//   FOLDER/pending/ID.json    a complete report, not uploaded yet
//   FOLDER/completed/ID.json  a report the server has taken
//
// A report only ever appears under pending/ whole: it is written and synced under new/, then
// renamed. Uploading moves it from pending/ to completed/ by rename.
#pragma once

#include <string>
#include <vector>

namespace crash {

class ReportDatabase {
 public:
  explicit ReportDatabase(std::string folder) : folder_(std::move(folder)) {}

  // Creates the folder (not its parents), its subfolders and, when missing, the settings file
  // with uploads disabled. False with `error` on failure.
  bool Create(std::string* error) const;

  const std::string& Folder() const { return folder_; }
  std::string SettingsFile() const { return folder_ + "/settings.json"; }
  std::string PendingPath(const std::string& id) const;
  std::string CompletedPath(const std::string& id) const;

  // The settings file's flag; false when it is missing or damaged.
  bool UploadsEnabled() const;

  // Writes `text` as report `id` (new/, fsync, rename into pending/). False with `error`.
  bool WriteReport(const std::string& id, const std::string& text, std::string* error) const;
  // Identifiers of the pending reports, oldest first (by modification time, then name). Files
  // that are not "ID.json" with a well-formed identifier are left alone.
  std::vector<std::string> PendingReports() const;
  // Moves a pending report to completed/. False when it is no longer pending.
  bool MarkUploaded(const std::string& id) const;

 private:
  std::string folder_;
};

// Reads a whole regular file (also a /proc text, whose size is not known ahead). False, with
// `error` when it is not null, when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error = nullptr);

// Writes `text` to `path` atomically: a temporary file beside it, fsync, rename.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error);

// True for a 36-character lower-case UUID text.
bool IsReportId(const std::string& id);

}  // namespace crash
