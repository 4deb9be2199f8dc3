// The recursive directory walk of nt_file.h and the walks built on it.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "shell/directory_walk.h"
#include "shell/nt_file.h"

// An empty callback counts as success, so a caller may pass just the one it needs. Walking without
// draining means that a callback returning false ends the walk at once, with the rest of the
// listing unread.
bool WalkDirectoryTree(const UNICODE_STRING& directory, const FileCallback& onFile,
                       const DirectoryCallback& onDirectory, ErrorInfo* error) {
  auto visitFile = [&](const UNICODE_STRING& path, std::uint64_t size, ErrorInfo* walkError) {
    return !onFile || onFile(path, size, walkError);
  };
  auto visitDirectory = [&](const UNICODE_STRING& path, ErrorInfo* walkError) {
    return !onDirectory || onDirectory(path, walkError);
  };
  return directory_walk::WalkTree<false>(directory, visitFile, visitDirectory, error);
}

// Adds to *total without clearing it, so the caller sets the start value. After a failure it holds
// the sizes counted so far.
bool GetDirectorySize(const UNICODE_STRING& directory, std::uint64_t* total, ErrorInfo* error) {
  return WalkDirectoryTree(
      directory,
      [total](const UNICODE_STRING&, std::uint64_t size, ErrorInfo*) {
        *total += size;
        return true;
      },
      [](const UNICODE_STRING&, ErrorInfo*) { return true; }, error);
}

bool DeletePathCallback(const UNICODE_STRING& path, ErrorInfo* error) {
  return DeleteFileByPath(path, error);
}
