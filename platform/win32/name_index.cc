// Folder name indexes kept current by inotify.
//
// The kernel queues a directory event before the call that changed the folder returns, so a
// lookup that first drains the queue sees every change completed before it started, whichever
// process made it. The watch is added before the folder is read: events racing the read are
// applied afterwards, and applying an entry's events in order leaves its last state.
// Indexes are keyed by device and inode (the folder's content does not depend on the path that
// named it); a folder that is removed or unmounted drops its index before its inode can be
// reused. A queue overflow drops every index.
#include "platform/win32/name_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_set>

namespace platform {
namespace {

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

struct FoldedHash {
  std::size_t operator()(const std::string& s) const {
    std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a over the folded bytes
    for (char c : s) h = (h ^ static_cast<unsigned char>(FoldAscii(c))) * 0x100000001b3ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

struct FoldedEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
  }
};

// The names of one folder as on disk; case variants of a name sit under one folded key.
using NameSet = std::unordered_multiset<std::string, FoldedHash, FoldedEqual>;

void AddName(NameSet& names, std::string name) {
  auto [first, last] = names.equal_range(name);
  for (auto it = first; it != last; ++it)
    if (*it == name) return;
  names.insert(std::move(name));
}

void RemoveName(NameSet& names, const std::string& name) {
  auto [first, last] = names.equal_range(name);
  for (auto it = first; it != last; ++it) {
    if (*it == name) {
      names.erase(it);
      return;
    }
  }
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads every entry of the folder open on `fd` (taken over) into `names`; false on a read error.
bool ReadFolder(int fd, NameSet* names) {
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    if (!IsDotOrDotDot(entry->d_name)) AddName(*names, entry->d_name);
    errno = 0;
  }
  bool ok = errno == 0;
  closedir(dir);
  return ok;
}

// Local file systems, where every change goes through this kernel and so raises its events.
// Network and FUSE file systems can change behind the kernel's back: those are read in full.
bool WatchableFileSystem(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case 0xEF53:      // ext2/3/4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlayfs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x52654973:  // reiserfs
    case 0x3153464A:  // jfs
    case 0x00003434:  // nilfs
    case 0x0000482B:  // hfsplus
    case 0x00004D44:  // vfat
    case 0x2011BAB0:  // exfat
    case 0x7366746E:  // ntfs3
      return true;
    default:
      return false;
  }
}

struct FolderIndex {
  dev_t dev;
  ino_t ino;
  int wd;
  NameSet names;
};

constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

class NameIndex {
 public:
  static NameIndex& Get() {
    static NameIndex* index = new NameIndex;  // never destroyed: used until the process ends
    return *index;
  }

  std::vector<std::string> Variants(const std::string& folder, dev_t dev, ino_t ino,
                                    const std::string& name) {
    std::vector<std::string> found;
    {
      std::lock_guard lock(mutex_);
      if (owner_ != getpid()) ForgetInheritedState();
      if (OpenInstance()) Drain();
      FolderIndex* index = Find(dev, ino);
      if (!index && fd_ >= 0) index = Build(folder, dev, ino);
      if (index) {
        ++counters_.indexAnswers;
        auto [first, last] = index->names.equal_range(name);
        for (auto it = first; it != last; ++it) found.push_back(*it);
        return found;
      }
      ++counters_.plainReads;
    }
    DIR* dir = opendir(folder.c_str());  // opendir uses O_CLOEXEC
    if (!dir) return found;
    FoldedEqual equal;
    while (dirent* entry = readdir(dir)) {
      if (!IsDotOrDotDot(entry->d_name) && equal(entry->d_name, name))
        found.emplace_back(entry->d_name);
    }
    closedir(dir);
    return found;
  }

  // For the tests' hooks; everything below is guarded by the mutex.
  std::mutex mutex_;
  name_index_testing::Counters counters_;
  std::size_t folderLimit_ = kNameIndexFolderLimit;
  int watchLimit_ = -1;
  bool instanceFails_ = false;
  int fd_ = -1;
  std::list<FolderIndex> folders_;  // most recently used first

  void CloseInstance() {
    DropAll();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  NameIndex() {
    pthread_atfork([] { Get().mutex_.lock(); }, [] { Get().mutex_.unlock(); },
                   [] { Get().AfterForkInChild(); });
  }

  // The child of a fork shares the parent's inotify description: reading it would take the
  // parent's events, removing a watch would remove the parent's. The child starts afresh.
  void AfterForkInChild() {
    if (fd_ >= 0) close(fd_);  // this process's copy only
    fd_ = -1;
    mutex_.unlock();
  }

  // State inherited without the fork handler (a raw clone): dropped without touching the
  // descriptor, whose number may by now mean something else.
  void ForgetInheritedState() {
    fd_ = -1;
    folders_.clear();
    owner_ = getpid();
  }

  bool OpenInstance() {
    if (fd_ >= 0) return true;
    folders_.clear();  // a parent's indexes, left after a fork
    if (instanceFails_) return false;
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    return fd_ >= 0;
  }

  void DropAll() {
    for (FolderIndex& index : folders_) inotify_rm_watch(fd_, index.wd);
    folders_.clear();
  }

  FolderIndex* Find(dev_t dev, ino_t ino) {
    for (auto it = folders_.begin(); it != folders_.end(); ++it) {
      if (it->dev == dev && it->ino == ino) {
        folders_.splice(folders_.begin(), folders_, it);
        return &folders_.front();
      }
    }
    return nullptr;
  }

  FolderIndex* FindWatch(int wd) {
    for (FolderIndex& index : folders_)
      if (index.wd == wd) return &index;
    return nullptr;
  }

  void Drop(int wd, bool removeWatch) {
    for (auto it = folders_.begin(); it != folders_.end(); ++it) {
      if (it->wd == wd) {
        if (removeWatch) inotify_rm_watch(fd_, wd);
        folders_.erase(it);
        return;
      }
    }
  }

  // Applies every queued event. A read that leaves room for the largest event emptied the queue.
  void Drain() {
    constexpr std::size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;
    alignas(inotify_event) char buffer[16 * kLargestEvent];
    for (;;) {
      ssize_t n = read(fd_, buffer, sizeof(buffer));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) CloseInstance();  // not expected: start afresh at the next lookup
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        Apply(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (sizeof(buffer) - static_cast<std::size_t>(n) >= kLargestEvent) return;
    }
  }

  void Apply(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      ++counters_.overflows;
      DropAll();
    } else if (event.mask & IN_IGNORED) {  // the watch is gone: folder removed, unmounted, ours
      Drop(event.wd, false);
    } else if (event.mask & (IN_DELETE_SELF | IN_UNMOUNT)) {
      Drop(event.wd, true);
    } else if (FolderIndex* index = event.len > 0 ? FindWatch(event.wd) : nullptr) {
      std::string name(event.name, strnlen(event.name, event.len));
      if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
        AddName(index->names, std::move(name));
      } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
        RemoveName(index->names, name);
      }
    }
  }

  FolderIndex* Build(const std::string& folder, dev_t dev, ino_t ino) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino || !WatchableFileSystem(fd) ||
        (watchLimit_ >= 0 && folders_.size() >= static_cast<std::size_t>(watchLimit_))) {
      close(fd);
      return nullptr;
    }
    while (!folders_.empty() && folders_.size() >= std::max<std::size_t>(folderLimit_, 1)) {
      inotify_rm_watch(fd_, folders_.back().wd);
      folders_.pop_back();
    }
    // The watch goes on the folder just opened, whatever its path names by now.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int wd = inotify_add_watch(fd_, self.c_str(), kWatchMask);
    if (wd < 0) {  // ENOSPC (the user's watches), no /proc, a file system without inotify
      close(fd);
      return nullptr;
    }
    Drop(wd, false);  // never two indexes on one watch
    FolderIndex index{dev, ino, wd, {}};
    if (!ReadFolder(fd, &index.names)) {
      inotify_rm_watch(fd_, wd);
      return nullptr;
    }
    ++counters_.indexReads;
    folders_.push_front(std::move(index));
    return &folders_.front();
  }

  pid_t owner_ = 0;
};

}  // namespace

std::vector<std::string> CaseVariantsIn(const std::string& folder, dev_t dev, ino_t ino,
                                        std::string_view name) {
  return NameIndex::Get().Variants(folder, dev, ino, std::string(name));
}

namespace name_index_testing {

Counters GetCounters() {
  NameIndex& index = NameIndex::Get();
  std::lock_guard lock(index.mutex_);
  return index.counters_;
}

std::size_t IndexedFolders() {
  NameIndex& index = NameIndex::Get();
  std::lock_guard lock(index.mutex_);
  return index.folders_.size();
}

int InstanceDescriptor() {
  NameIndex& index = NameIndex::Get();
  std::lock_guard lock(index.mutex_);
  return index.fd_;
}

void SetFolderLimit(std::size_t limit) {
  NameIndex& index = NameIndex::Get();
  std::lock_guard lock(index.mutex_);
  index.folderLimit_ = limit;
}

void SetWatchLimit(int limit) {
  NameIndex& index = NameIndex::Get();
  std::lock_guard lock(index.mutex_);
  index.watchLimit_ = limit;
}

void SetInstanceFails(bool fails) {
  NameIndex& index = NameIndex::Get();
  std::lock_guard lock(index.mutex_);
  index.instanceFails_ = fails;
}

void Reset() {
  NameIndex& index = NameIndex::Get();
  std::lock_guard lock(index.mutex_);
  index.CloseInstance();
  index.folderLimit_ = kNameIndexFolderLimit;
  index.watchLimit_ = -1;
  index.instanceFails_ = false;
}

}  // namespace name_index_testing
}  // namespace platform
