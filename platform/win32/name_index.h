// Per-folder indexes of names folded to ASCII lower case, so that looking up a name that is not
// there does not read the whole folder. Each index is kept current by an inotify watch added
// before the folder is read; every lookup first applies the events queued since. Folders whose
// watch cannot be had are read in full on each lookup. Not for the launcher's own code.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Indexed folders at most; the least recently used one goes (with its watch) beyond that.
constexpr std::size_t kNameIndexFolderLimit = 128;

// The entries of `folder` whose names equal `name` without regard to ASCII case, in no
// particular order; "." and ".." never. `dev` and `ino` are the folder's stat as the caller
// found it. Entries are as current as the call: a change made before it started, by any process,
// is seen. The caller checks each entry still exists.
std::vector<std::string> CaseVariantsIn(const std::string& folder, dev_t dev, ino_t ino,
                                        std::string_view name);

namespace name_index_testing {

struct Counters {
  std::uint64_t indexReads = 0;  // whole-folder reads that filled an index
  std::uint64_t plainReads = 0;  // whole-folder reads without an index
  std::uint64_t indexAnswers = 0;
  std::uint64_t overflows = 0;
};
Counters GetCounters();

std::size_t IndexedFolders();
// The inotify descriptor, or -1 while there is none.
int InstanceDescriptor();

// Overrides: the folder bound; a watch limit (add_watch then fails as with ENOSPC; -1: none);
// whether creating the inotify instance fails.
void SetFolderLimit(std::size_t limit);
void SetWatchLimit(int limit);
void SetInstanceFails(bool fails);

// Drops every index and the instance, and restores the defaults.
void Reset();

}  // namespace name_index_testing
}  // namespace platform
