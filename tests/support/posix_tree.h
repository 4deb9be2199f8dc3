// Trees whose whole paths may be longer than PATH_MAX: made and removed through descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Removes `name` under the folder `parent` (a descriptor) through directory descriptors.
inline void RemoveTreeAt(int parent, const char* name) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    unlinkat(parent, name, 0);
    return;
  }
  DIR* dir = fdopendir(fd);
  std::vector<std::string> children;
  while (dirent* entry = readdir(dir)) {
    const std::string_view child(entry->d_name);
    if (child != "." && child != "..") children.emplace_back(child);
  }
  for (const std::string& child : children) RemoveTreeAt(dirfd(dir), child.c_str());
  closedir(dir);
  unlinkat(parent, name, AT_REMOVEDIR);
}

// Makes <folder>/<name>/<name>/... until the POSIX path is longer than PATH_MAX, so that the last
// folder can be listed in its parent but not opened by path. False when a step fails.
inline bool MakeFolderChainBeyondPathMax(const std::string& folder, char letter = 'd') {
  const std::string name(200, letter);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (std::size_t length = folder.size(); length <= PATH_MAX; length += name.size() + 1) {
    const bool made = mkdirat(fd, name.c_str(), 0755) == 0;
    const int next = made ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    close(fd);
    if (next < 0) return false;
    fd = next;
  }
  close(fd);
  return true;
}

}  // namespace test_support
