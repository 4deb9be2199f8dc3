// The disk side of the patch download: one thread that runs the writes and the decompression the
// transfers hand over, in the order they were handed over, so that the transfers' thread keeps
// receiving while the disk works. Every file sees its writes in the order they were posted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class DiskWriter {
 public:
  // What may wait in the queue before Post blocks the caller.
  static constexpr std::size_t kMaxPendingBytes = std::size_t{64} << 20;

  DiskWriter() = default;
  // Runs what is still queued, then ends the thread.
  ~DiskWriter();
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  // Queues `work`, which holds `bytes` of memory until it has run, and counts it in `*pending`
  // until it has run and what it held is released; waits first while the queue holds more than
  // kMaxPendingBytes. The thread starts with the first call. `*pending` is guarded by the queue's
  // lock: read it only through WaitForAll.
  void Post(std::function<void()> work, std::size_t bytes, int* pending);
  // Waits until every work counted in `*pending` has run.
  void WaitForAll(const int* pending);

 private:
  struct Work {
    std::function<void()> run;
    std::size_t bytes;
    int* pending;
  };
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Work> queue_;
  std::size_t pendingBytes_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};
