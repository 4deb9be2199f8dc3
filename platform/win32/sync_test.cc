#include "platform/win32/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Initialised statically, as a global lock of the launcher is.
constinit SRWLOCK g_lock = SRWLOCK_INIT;

// Runs `probe` on another thread and returns its answer (try-acquires must come from a thread
// that does not hold the lock).
template <class F>
BOOLEAN OnOtherThread(F probe) {
  BOOLEAN result = FALSE;
  std::thread([&] { result = probe(); }).join();
  return result;
}

TEST(SlimLock, SharedHoldersCoexistExclusiveHolderIsAlone) {
  auto tryShared = [] {
    BOOLEAN got = TryAcquireSRWLockShared(&g_lock);
    if (got) ReleaseSRWLockShared(&g_lock);
    return got;
  };
  auto tryExclusive = [] {
    BOOLEAN got = TryAcquireSRWLockExclusive(&g_lock);
    if (got) ReleaseSRWLockExclusive(&g_lock);
    return got;
  };

  EXPECT_TRUE(OnOtherThread(tryShared));
  EXPECT_TRUE(OnOtherThread(tryExclusive));

  AcquireSRWLockShared(&g_lock);
  EXPECT_TRUE(OnOtherThread(tryShared));
  EXPECT_FALSE(OnOtherThread(tryExclusive));
  ReleaseSRWLockShared(&g_lock);

  AcquireSRWLockExclusive(&g_lock);
  EXPECT_FALSE(OnOtherThread(tryShared));
  EXPECT_FALSE(OnOtherThread(tryExclusive));
  ReleaseSRWLockExclusive(&g_lock);

  EXPECT_TRUE(OnOtherThread(tryExclusive));
}

TEST(SlimLock, AWaitingWriterGoesBeforeNewReaders) {
  SRWLOCK lock;
  InitializeSRWLock(&lock);
  AcquireSRWLockShared(&lock);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    AcquireSRWLockExclusive(&lock);
    written = true;
    ReleaseSRWLockExclusive(&lock);
  });

  // Once the writer waits, a new reader is turned away although only readers hold the lock.
  bool turnedAway = false;
  for (int i = 0; i < 10000 && !turnedAway; ++i) {
    BOOLEAN got = OnOtherThread([&] {
      BOOLEAN g = TryAcquireSRWLockShared(&lock);
      if (g) ReleaseSRWLockShared(&lock);
      return g;
    });
    turnedAway = !got;
    if (!turnedAway) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(turnedAway);
  EXPECT_FALSE(written);
  ReleaseSRWLockShared(&lock);
  writer.join();
  EXPECT_TRUE(written);
}

TEST(SlimLock, ReadersNeverSeeAHalfDoneWrite) {
  SRWLOCK lock = SRWLOCK_INIT;
  long first = 0;
  long second = 0;  // always equal to `first` outside the exclusive hold
  std::atomic<long> torn{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if ((i + t) % 4 == 0) {
          AcquireSRWLockExclusive(&lock);
          ++first;
          ++second;
          ReleaseSRWLockExclusive(&lock);
        } else {
          AcquireSRWLockShared(&lock);
          if (first != second) ++torn;
          ReleaseSRWLockShared(&lock);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(first, 8 * 20000 / 4);
  EXPECT_EQ(second, first);
}

}  // namespace
