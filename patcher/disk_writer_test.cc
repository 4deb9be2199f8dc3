#include "patcher/disk_writer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(DiskWriterTest, RunsWorkInOrderAndWaitsOnlyForTheCountItIsGiven) {
  DiskWriter writer;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<int> order;
  int first = 0;
  int second = 0;
  // The first work holds the thread until released; the second's count waits behind it.
  writer.Post(
      [&, released] {
        released.wait();
        order.push_back(1);
      },
      10, &first);
  for (int i = 2; i <= 50; ++i) writer.Post([&order, i] { order.push_back(i); }, 10, &second);

  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    writer.WaitForAll(&second);
    waited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waited) << "work still queued was taken as done";
  release.set_value();
  waiter.join();
  writer.WaitForAll(&first);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i + 1);
}

// A lane held by a slow write does not hold the other: each runs its own work in order, a count
// may span both, and what both hold counts against one bound. The end runs what both still hold.
TEST(DiskWriterTest, LanesRunSideBySideEachInOrderUnderOneBound) {
  static_assert(DiskWriter::kLanes == 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<int> held;
  std::vector<int> beside;
  int heldCount = 0;
  int besideCount = 0;
  int both = 0;
  {
    DiskWriter writer;
    writer.Post(
        [&held, released] {
          released.wait();
          held.push_back(0);
        },
        DiskWriter::kMaxPendingBytes / 2, &heldCount, 0);
    for (int i = 1; i <= 20; ++i) writer.Post([&held, i] { held.push_back(i); }, 1, &heldCount, 0);
    for (int i = 0; i < 20; ++i) {
      writer.Post([&beside, i] { beside.push_back(i); }, 1, &besideCount, 1);
    }
    std::future<void> besideDone =
        std::async(std::launch::async, [&] { writer.WaitForAll(&besideCount); });
    if (besideDone.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "lane 1 waited for the work held on lane 0";
      release.set_value();
      return;
    }
    EXPECT_EQ(beside.size(), 20u);
    for (std::size_t i = 0; i < beside.size(); ++i) EXPECT_EQ(beside[i], static_cast<int>(i));

    // Lane 0 holds half the bound: a work of more than the other half waits, on either lane.
    writer.Post([] {}, 1, &both, 1);
    std::atomic<bool> posted{false};
    std::thread poster([&] {
      writer.Post([] {}, DiskWriter::kMaxPendingBytes / 2 + 2, &both, 1);
      posted = true;
    });
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
      writer.WaitForAll(&heldCount);
      waited = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(posted) << "the lanes together went past the bound";
    EXPECT_FALSE(waited) << "work held on lane 0 was taken as done";
    release.set_value();
    poster.join();
    waiter.join();
    ASSERT_EQ(held.size(), 21u);
    for (int i = 0; i <= 20; ++i) EXPECT_EQ(held[i], i);
    for (int lane = 0; lane < DiskWriter::kLanes; ++lane) {
      for (int i = 0; i < 10; ++i) writer.Post([] {}, 1, &both, lane);
    }
  }
  EXPECT_EQ(both, 0) << "work still queued when the writer ended";
}

TEST(DiskWriterTest, PieceLargerThanTheBoundPassesAndEverythingQueuedRunsBeforeTheEnd) {
  std::atomic<int> runs{0};
  int pending = 0;
  {
    DiskWriter writer;
    writer.Post([&] { ++runs; }, DiskWriter::kMaxPendingBytes * 2, &pending);
    for (int i = 0; i < 100; ++i) {
      writer.Post([&] { ++runs; }, DiskWriter::kMaxPendingBytes / 4, &pending);
    }
  }
  EXPECT_EQ(runs, 101);
  EXPECT_EQ(pending, 0);
}

// Which spare a request gets: the smallest that holds it, unless it holds much more; a new
// buffer in whole steps otherwise.
TEST(DiskWriterTest, TakeBufferGivesTheSmallestSpareThatFitsWithoutWastingMuch) {
  constexpr std::size_t kStep = DiskWriter::kBufferStep;
  constexpr std::size_t kHuge = DiskWriter::kHugeStep;
  struct Case {
    std::string label;
    std::vector<std::size_t> spares;
    std::size_t size;
    std::size_t capacity;  // of the buffer given; a new one unless it is one of the spares
  };
  const std::vector<Case> cases = {
      {"no spare: a small request exactly", {}, 1000, 1000},
      {"no spare: a large request in whole steps", {}, kStep + 1, 2 * kStep},
      {"no spare: a request of whole steps", {}, 3 * kStep, 3 * kStep},
      {"the exact spare", {5000}, 5000, 5000},
      {"the smallest of those that hold it", {9000, 6000, 4000, 7000}, 5000, 6000},
      {"a spare too small is not taken", {4999}, 5000, 5000},
      {"the largest spare allowed", {4 * 5000 + kStep}, 5000, 4 * 5000 + kStep},
      {"a spare one byte larger is not taken", {4 * 5000 + kStep + 1}, 5000, 5000},
      {"an empty request takes a small spare", {100}, 0, 100},
      {"of equal spares, the one returned last", {6000, 9000, 6000, 4000}, 5000, 6000},
      {"no spare: a request just short of the mapped size", {}, kHuge - kStep, kHuge - kStep},
      {"no spare: a request whose steps reach the mapped size", {}, kHuge - kStep + 1, kHuge},
      {"no spare: a mapped request in whole huge steps", {}, kHuge + 1, 2 * kHuge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DiskWriter writer;
    std::vector<std::uint8_t*> spareData;
    for (const std::size_t capacity : c.spares) {
      DiskWriter::Buffer spare{static_cast<std::uint8_t*>(std::malloc(capacity)), capacity};
      spareData.push_back(spare.data);
      writer.ReturnBuffer(spare);
    }
    const DiskWriter::Buffer taken = writer.TakeBuffer(c.size);
    ASSERT_NE(taken.data, nullptr);
    EXPECT_EQ(taken.capacity, c.capacity);
    if (!std::count(c.spares.begin(), c.spares.end(), c.capacity)) {
      EXPECT_EQ(taken.mapped, c.capacity >= kHuge) << "new buffers of the huge step are mapped";
    }
    if (taken.mapped) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(taken.data) % kHuge, 0u) << "not aligned";
      std::fill(taken.data, taken.data + taken.capacity, 0x5a);  // every byte is there
    }
    const auto spareIndex = std::find(c.spares.rbegin(), c.spares.rend(), c.capacity);
    const bool isSpare = std::find(spareData.begin(), spareData.end(), taken.data) !=
                         spareData.end();
    EXPECT_EQ(isSpare, spareIndex != c.spares.rend()) << "a spare was given or a new buffer not";
    if (isSpare) {
      EXPECT_EQ(taken.data, spareData[c.spares.size() - 1 -
                                      static_cast<std::size_t>(spareIndex - c.spares.rbegin())]);
    }
    writer.ReturnBuffer(taken);
  }
}

// While the disk is the slower side the queue fills; once written, a full queue's buffers are all
// taken again rather than freed and allocated anew.
TEST(DiskWriterTest, AFullQueuesBuffersAreAllUsedAgain) {
  constexpr std::size_t kRun = std::size_t{1} << 20;
  constexpr std::size_t kCount = DiskWriter::kMaxPendingBytes / kRun;
  DiskWriter writer;
  int pending = 0;
  std::promise<void> diskSlow;
  writer.Post([wait = diskSlow.get_future().share()] { wait.wait(); }, 0, &pending);
  std::vector<std::uint8_t*> first;
  for (std::size_t i = 0; i < kCount; ++i) {
    const DiskWriter::Buffer buffer = writer.TakeBuffer(kRun);
    EXPECT_NE(buffer.data, nullptr);
    first.push_back(buffer.data);
    writer.Post([&writer, buffer] { writer.ReturnBuffer(buffer); }, buffer.capacity, &pending);
  }
  diskSlow.set_value();
  writer.WaitForAll(&pending);
  EXPECT_EQ(writer.SpareBytesForTesting(), kCount * kRun);
  std::size_t reused = 0;
  std::vector<DiskWriter::Buffer> second;
  for (std::size_t i = 0; i < kCount; ++i) {
    second.push_back(writer.TakeBuffer(kRun));
    reused += std::count(first.begin(), first.end(), second.back().data);
  }
  EXPECT_EQ(reused, kCount);
  for (const DiskWriter::Buffer& buffer : second) writer.ReturnBuffer(buffer);
}

// Spares are kept up to the bound, each given out once; ReleaseBuffers drops them all.
TEST(DiskWriterTest, SparesStayWithinTheBoundAndAreDroppedOnRelease) {
  constexpr std::size_t kSize = DiskWriter::kMaxSpareBytes / 4;
  DiskWriter writer;
  std::vector<DiskWriter::Buffer> returned;
  for (int i = 0; i < 6; ++i) {
    returned.push_back({static_cast<std::uint8_t*>(std::malloc(kSize)), kSize});
    writer.ReturnBuffer(returned.back());
  }
  // Four fit within the bound; the two beyond it were freed.
  std::vector<DiskWriter::Buffer> taken;
  for (int i = 0; i < 6; ++i) taken.push_back(writer.TakeBuffer(kSize));
  int reused = 0;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 4; ++j) reused += taken[i].data == returned[j].data ? 1 : 0;
  }
  EXPECT_EQ(reused, 4) << "the first four spares, each given out once";
  for (const DiskWriter::Buffer& buffer : taken) writer.ReturnBuffer(buffer);

  // Released, a spare no longer serves a request it fits: a new buffer comes in whole steps.
  writer.ReleaseBuffers();
  const std::size_t odd = DiskWriter::kBufferStep * 3 + 5;
  writer.ReturnBuffer({static_cast<std::uint8_t*>(std::malloc(odd)), odd});
  writer.ReleaseBuffers();
  const DiskWriter::Buffer fresh = writer.TakeBuffer(odd);
  EXPECT_EQ(fresh.capacity, DiskWriter::kBufferStep * 4);
  writer.ReturnBuffer(fresh);
}

// Whether [data, data + size) is still mapped in this process.
bool IsMapped(const std::uint8_t* data, std::size_t size) {
  return msync(const_cast<std::uint8_t*>(data), size, MS_ASYNC) == 0 || errno != ENOMEM;
}

// Mapped buffers and heap ones of the same sizes mix as spares; each kind is given back its own
// way, whether dropped beyond the bound, on release or with the writer.
TEST(DiskWriterTest, MappedBuffersAreUnmappedWhereverTheyAreDropped) {
  constexpr std::size_t kHuge = DiskWriter::kHugeStep;
  constexpr std::size_t kCount = DiskWriter::kMaxSpareBytes / kHuge;
  std::vector<DiskWriter::Buffer> dropped;
  {
    DiskWriter writer;
    std::vector<DiskWriter::Buffer> taken;
    for (std::size_t i = 0; i < kCount + 2; ++i) taken.push_back(writer.TakeBuffer(kHuge));
    for (const DiskWriter::Buffer& buffer : taken) {
      ASSERT_TRUE(buffer.mapped);
      ASSERT_TRUE(IsMapped(buffer.data, buffer.capacity));
    }
    // A heap buffer of the same size counts as a spare like the others.
    writer.ReturnBuffer({static_cast<std::uint8_t*>(std::malloc(kHuge)), kHuge});
    for (const DiskWriter::Buffer& buffer : taken) writer.ReturnBuffer(buffer);
    // The spares were full after kCount - 1 of them: the last three were unmapped at once.
    for (std::size_t i = kCount - 1; i < taken.size(); ++i) {
      EXPECT_FALSE(IsMapped(taken[i].data, taken[i].capacity)) << i;
    }
    writer.ReleaseBuffers();
    for (std::size_t i = 0; i + 1 < kCount; ++i) {
      EXPECT_FALSE(IsMapped(taken[i].data, taken[i].capacity)) << i;
    }
    dropped.push_back(writer.TakeBuffer(3 * kHuge - 1));
    writer.ReturnBuffer(dropped.back());
    writer.ReturnBuffer({static_cast<std::uint8_t*>(std::malloc(kHuge)), kHuge});
  }
  EXPECT_EQ(dropped.back().capacity, 3 * kHuge);
  EXPECT_FALSE(IsMapped(dropped.back().data, dropped.back().capacity)) << "kept by the writer";
}

}  // namespace
