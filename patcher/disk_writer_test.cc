#include "patcher/disk_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

}  // namespace
