// Test support for runs that must stay out of the account's own folders: the home the password
// database names (Mesa's shader cache falls back to it whatever HOME says), listings of folders
// with their files' times and sizes, and what a tree of processes maps or holds open below some
// folders.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace user_folders {

// The account's home from the password database; empty when it has none.
inline std::string AccountHome() {
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

// The account's default cache, data and configuration folders, where libraries keep their files
// when the XDG variables do not say otherwise.
inline std::vector<std::string> AccountFolders() {
  const std::filesystem::path home = AccountHome();
  if (home.empty()) return {};
  return {home / ".cache", home / ".local/share", home / ".config"};
}

// Every file and folder at and below `roots` (missing ones are left out) with its modification
// time and size, so that two listings differ when something was made, written or removed there.
using Listing = std::map<std::string, std::string>;

inline Listing ListFolders(const std::vector<std::string>& roots) {
  namespace fs = std::filesystem;
  Listing listing;
  const auto add = [&](const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    listing[path.string()] = std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec) + " " +
                             std::to_string(st.st_size);
  };
  for (const std::string& root : roots) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(root, error))) continue;
    add(root);
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                             error),
         end;
         !error && it != end; it.increment(error)) {
      add(it->path());
    }
  }
  return listing;
}

// What differs between two listings, one line per path: "new P", "changed P" or "removed P".
inline std::vector<std::string> Changes(const Listing& before, const Listing& after) {
  std::vector<std::string> changes;
  for (const auto& [path, stamp] : after) {
    const auto old = before.find(path);
    if (old == before.end()) {
      changes.push_back("new " + path);
    } else if (old->second != stamp) {
      changes.push_back("changed " + path);
    }
  }
  for (const auto& [path, stamp] : before) {
    if (after.count(path) == 0) changes.push_back("removed " + path);
  }
  return changes;
}

// The folders named `name` at or below `root`.
inline std::vector<std::string> FoldersNamed(const std::string& root, const std::string& name) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                           error),
       end;
       !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->path().filename() == name && it->is_directory(ignored)) found.push_back(it->path());
  }
  return found;
}

// `root` and every live process below it, parents before their children.
inline std::vector<pid_t> ProcessTree(pid_t root) {
  namespace fs = std::filesystem;
  std::vector<pid_t> tree = {root};
  for (std::size_t at = 0; at < tree.size(); ++at) {
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(tree[at]) + "/task", error)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child = 0; children >> child;) {
        if (std::find(tree.begin(), tree.end(), child) == tree.end()) tree.push_back(child);
      }
    }
  }
  return tree;
}

// The files at or below `folders` that the process maps or holds open, as "PID PATH".
inline std::vector<std::string> HeldBelow(pid_t pid, const std::vector<std::string>& folders) {
  namespace fs = std::filesystem;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> paths;
  std::ifstream maps(proc + "/maps");
  for (std::string line; std::getline(maps, line);) {
    // The path is the last column; the columns before it hold no slash.
    const std::size_t slash = line.find('/');
    if (slash != std::string::npos) paths.insert(line.substr(slash));
  }
  std::error_code error;
  for (const auto& fd : fs::directory_iterator(proc + "/fd", error)) {
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(fd.path(), unreadable);
    if (!unreadable) paths.insert(target);
  }
  std::vector<std::string> held;
  for (const std::string& path : paths) {
    for (const std::string& folder : folders) {
      if (path == folder || path.starts_with(folder + "/")) {
        held.push_back(std::to_string(pid) + " " + path);
        break;
      }
    }
  }
  return held;
}

}  // namespace user_folders
