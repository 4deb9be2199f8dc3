// The disk side of the patch download: threads that run the writes and the decompression the
// transfers hand over, so that the transfers' thread keeps receiving while the disk works. Work
// goes to one of kLanes lanes, each a thread that runs its queue in the order it was handed over;
// the lanes run side by side. Every file whose writes all go to one lane sees them in the order
// they were posted.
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
  // What may wait in the queues together before Post blocks the caller.
  static constexpr std::size_t kMaxPendingBytes = std::size_t{64} << 20;
  static constexpr int kLanes = 2;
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
  // Runs what is still queued, then ends the threads.
  ~DiskWriter();
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  // Queues `work` on `lane` (0 to kLanes - 1); it holds `bytes` of memory until it has run, and
  // is counted in `*pending` until it has run and what it held is released. Waits first while the
  // queues hold more than kMaxPendingBytes. A lane's thread starts with its first work.
  // `*pending`, which may count work of every lane, is guarded by the queues' lock: read it only
  // through WaitForAll.
  void Post(std::function<void()> work, std::size_t bytes, int* pending, int lane = 0);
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
  // Frees the spare buffers now, and each lane's scratch buffer once the work queued on it before
  // has run.
  void ReleaseBuffers();
  // Where work on `lane` decompresses pieces: one buffer for every transfer, grown to the largest
  // piece. Only work on that lane may use it.
  Buffer& Scratch(int lane) { return lanes_[lane].scratch; }

 private:
  struct Work {
    std::function<void()> run;
    std::size_t bytes;
    int* pending;
  };
  struct Lane {
    std::deque<Work> queue;
    std::condition_variable ready;  // work queued, or the writer ends
    std::thread thread;
    Buffer scratch;
    int releasePending = 0;
  };
  void Run(Lane& lane);
  static void Free(const Buffer& buffer);

  std::mutex mutex_;
  std::condition_variable done_;  // a work has run: room in the queues, a count lower
  Lane lanes_[kLanes];
  std::size_t pendingBytes_ = 0;
  bool stopping_ = false;

  std::mutex spareMutex_;
  std::multimap<std::size_t, Buffer> spares_;  // by capacity, in the order returned
  std::size_t spareBytes_ = 0;
};
