// The disk side of the patch download: one thread that runs the writes and the decompression the
// transfers hand over, in the order they were handed over, so that the transfers' thread keeps
// receiving while the disk works. Every file sees its writes in the order they were posted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class DiskWriter {
 public:
  // What may wait in the queue before Post blocks the caller.
  static constexpr std::size_t kMaxPendingBytes = std::size_t{64} << 20;
  // Buffers kept for reuse once their write has run: as much as the queue may hold, so that while
  // the disk is the slower side the buffers go round rather than being freed and faulted in anew.
  static constexpr std::size_t kMaxSpareBytes = kMaxPendingBytes;
  // Buffers are allocated in steps of this size, and a spare buffer serves a request of `size`
  // bytes only up to 4 * size + kBufferStep: what a posted write holds counts against
  // kMaxPendingBytes by its buffer's capacity.
  static constexpr std::size_t kBufferStep = std::size_t{64} << 10;
  // A buffer that would reach this size is mapped on its own in whole steps of it, and asks for
  // transparent huge pages: the transfers' thread is the first to write a buffer, and one fault
  // per 2 MiB costs it far less than one per 4 KiB (first writes to 64 MiB on a virtual machine:
  // 0.17-0.21 s against 0.004-0.1 s). Without huge pages it is plain memory.
  static constexpr std::size_t kHugeStep = std::size_t{2} << 20;

  // A block that pieces are received into and posted writes read from: from the heap, or mapped
  // (`mapped`) when TakeBuffer made it of kHugeStep or more.
  struct Buffer {
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
    bool mapped = false;
  };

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

  // A buffer of at least `size` bytes: a spare one that fits (of the smallest fitting ones, the one
  // returned last, which is the likeliest still in a cache), else a new one (its data null when
  // the allocation fails). Memory that is already mapped takes a piece without a page fault per
  // 4 KiB. Any thread.
  Buffer TakeBuffer(std::size_t size);
  // Keeps `buffer` (from TakeBuffer, or from malloc with `mapped` false) as a spare while the
  // spares stay within kMaxSpareBytes; frees it otherwise. Any thread.
  void ReturnBuffer(Buffer buffer);
  // What the spare buffers hold now.
  std::size_t SpareBytesForTesting();
  // Frees the spare buffers now, and the scratch buffer once the work queued before has run.
  void ReleaseBuffers();
  // Where the work on the writer's thread decompresses pieces: one buffer for every transfer,
  // grown to the largest piece. Only that work may use it.
  Buffer& Scratch() { return scratch_; }

 private:
  struct Work {
    std::function<void()> run;
    std::size_t bytes;
    int* pending;
  };
  void Run();
  static void Free(const Buffer& buffer);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Work> queue_;
  std::size_t pendingBytes_ = 0;
  bool stopping_ = false;
  std::thread thread_;

  std::mutex spareMutex_;
  std::multimap<std::size_t, Buffer> spares_;  // by capacity, in the order returned
  std::size_t spareBytes_ = 0;
  int releasePending_ = 0;
  Buffer scratch_;
};
