/*
 * Keeps crash reports as plain files and uses renames as the state changes, so no lock or index is
 * needed. Create must have succeeded before reports are written, because the other methods expect
 * the subfolders to exist. A report then goes through WriteReport, is listed by PendingReports and
 * leaves through MarkUploaded. Both writers share WriteNewFile, which syncs the content before a
 * rename makes it visible under its final name. The object holds just the folder path, so separate
 * processes can work on one database.
 */
#include "platform/crash/database.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace crash {
namespace {

bool MakeFolder(const std::string& path, std::string* error) {
  // EEXIST also comes back when a plain file has this name, so the stat decides whether the path
  // is usable.
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    if (error != nullptr) *error = path + " is not a folder";
    return false;
  }
  if (error != nullptr) *error = "mkdir " + path + ": " + std::strerror(errno);
  return false;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  // A write may take fewer bytes than asked for, so the loop moves on by what was taken; a signal
  // before any byte was written just repeats the call.
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes and syncs `text` into a new file `path` that must not exist.
bool WriteNewFile(const std::string& path, const std::string& text, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error != nullptr) *error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  // close and unlink may change errno, so the cause of the failure is kept for the message.
  int saved = errno;
  close(fd);
  if (!ok) {
    unlink(path.c_str());
    if (error != nullptr) *error = "write " + path + ": " + std::strerror(saved);
  }
  return ok;
}

// A rename survives a power loss only once the folder holding the name is synced too. This is best
// effort: callers have already renamed and do not learn of a failure.
void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
std::string Parent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// The identifier becomes part of a file name, so this check also keeps slashes and dots out of the
// paths built from it.
bool IsReportId(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* text, std::string* error) {
  auto fail = [&](const char* what) {
    if (error != nullptr) *error = std::string(what) + " " + path + ": " + std::strerror(errno);
    return false;
  };
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open");
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    if (error != nullptr) *error = path + " is not a regular file";
    return false;
  }
  text->clear();
  // The size is only a hint: /proc files report 0, so the loop below reads until read returns 0.
  text->reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      close(fd);
      // fail builds its message from errno, which close may have overwritten.
      errno = saved;
      return fail("read");
    }
    if (n == 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%d.tmp", static_cast<int>(getpid()));
  std::string temporary = path + suffix;
  // A leftover from an earlier process with the same id would make the O_EXCL open in WriteNewFile
  // fail.
  unlink(temporary.c_str());
  if (!WriteNewFile(temporary, text, error)) return false;
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    if (error != nullptr) *error = "rename " + temporary + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  SyncFolder(Parent(path));
  return true;
}

bool ReportDatabase::Create(std::string* error) const {
  if (folder_.empty() || folder_[0] != '/') {
    if (error != nullptr) *error = "the database folder is not an absolute path";
    return false;
  }
  // The empty entry stands for the database folder itself and must come first, since mkdir creates
  // one level at a time.
  for (const char* sub : {"", "/new", "/pending", "/completed"}) {
    if (!MakeFolder(folder_ + sub, error)) return false;
  }
  struct stat st;
  // An existing settings file is kept whatever it holds, so opening the database again does not
  // reset the upload choice.
  if (stat(SettingsFile().c_str(), &st) == 0) return true;
  return WriteFileAtomically(SettingsFile(), "{\"uploads_enabled\":false}\n", error);
}

std::string ReportDatabase::PendingPath(const std::string& id) const {
  return folder_ + "/pending/" + id + ".json";
}

std::string ReportDatabase::CompletedPath(const std::string& id) const {
  return folder_ + "/completed/" + id + ".json";
}

bool ReportDatabase::UploadsEnabled() const {
  std::string text;
  if (!ReadWholeFile(SettingsFile(), &text)) return false;
  // With exceptions turned off, damaged text gives a discarded value, which is not an object and
  // so reads as disabled.
  nlohmann::json settings = nlohmann::json::parse(text, nullptr, false);
  if (!settings.is_object()) return false;
  auto found = settings.find("uploads_enabled");
  return found != settings.end() && found->is_boolean() && found->get<bool>();
}

bool ReportDatabase::WriteReport(const std::string& id, const std::string& text,
                                 std::string* error) const {
  if (!IsReportId(id)) {
    if (error != nullptr) *error = "not a report identifier: " + id;
    return false;
  }
  std::string temporary = folder_ + "/new/" + id + ".json.tmp";
  unlink(temporary.c_str());
  if (!WriteNewFile(temporary, text, error)) return false;
  std::string pending = PendingPath(id);
  // A report never replaces another one of the same identifier.
  if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, pending.c_str(), RENAME_NOREPLACE) != 0) {
    if (error != nullptr) *error = "rename to " + pending + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  SyncFolder(folder_ + "/pending");
  return true;
}

std::vector<std::string> ReportDatabase::PendingReports() const {
  std::vector<std::pair<std::pair<std::int64_t, std::string>, std::string>> found;
  std::string folder = folder_ + "/pending";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return {};
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // 36 characters of identifier plus 5 of ".json" make 41.
    if (name.size() != 41 || name.compare(36, 5, ".json") != 0) continue;
    std::string id = name.substr(0, 36);
    if (!IsReportId(id)) continue;
    struct stat st;
    // A report may be moved away between readdir and this stat; it is then skipped.
    if (stat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Nanoseconds keep reports written within the same second in order: 2 s and 5 ns become
    // 2000000005.
    std::int64_t time = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                        st.st_mtim.tv_nsec;
    found.push_back({{time, id}, id});
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  std::vector<std::string> ids;
  for (auto& item : found) ids.push_back(std::move(item.second));
  return ids;
}

bool ReportDatabase::MarkUploaded(const std::string& id) const {
  if (!IsReportId(id)) return false;
  // The rename is also the test for being pending: if two uploaders finish the same report, the
  // second finds no source file and gets false.
  if (rename(PendingPath(id).c_str(), CompletedPath(id).c_str()) != 0) return false;
  SyncFolder(folder_ + "/completed");
  return true;
}

}  // namespace crash
