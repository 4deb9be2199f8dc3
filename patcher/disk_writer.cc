#include "patcher/disk_writer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <iterator>
#include <utility>

namespace {

// `capacity` bytes, a multiple of kHugeStep, mapped at an address aligned to it and marked for
// huge pages (advice only: without them the pages are the usual ones); null when there is no room.
std::uint8_t* MapInHugePages(std::size_t capacity) {
  constexpr std::size_t kStep = DiskWriter::kHugeStep;
  void* mapped =
      mmap(nullptr, capacity + kStep, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kStep - 1) & ~(kStep - 1);
  if (aligned != start) munmap(mapped, aligned - start);
  const std::size_t tail = kStep - (aligned - start);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + capacity), tail);
  madvise(reinterpret_cast<void*>(aligned), capacity, MADV_HUGEPAGE);
  return reinterpret_cast<std::uint8_t*>(aligned);
}

}  // namespace

void DiskWriter::Free(const Buffer& buffer) {
  if (buffer.mapped) {
    munmap(buffer.data, buffer.capacity);
  } else {
    std::free(buffer.data);
  }
}

DiskWriter::~DiskWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  for (Lane& lane : lanes_) lane.ready.notify_all();
  for (Lane& lane : lanes_) {
    if (lane.thread.joinable()) lane.thread.join();
    std::free(lane.scratch.data);
  }
  for (const auto& spare : spares_) Free(spare.second);
}

DiskWriter::Buffer DiskWriter::TakeBuffer(std::size_t size) {
  {
    std::lock_guard<std::mutex> lock(spareMutex_);
    // The smallest spare that holds `size`, unless it would hold much more.
    const auto fitting = spares_.lower_bound(size);
    if (fitting != spares_.end() && fitting->first - size <= 3 * size + kBufferStep) {
      const auto last = std::prev(spares_.upper_bound(fitting->first));
      const Buffer found = last->second;
      spares_.erase(last);
      spareBytes_ -= found.capacity;
      return found;
    }
  }
  // Whole steps, so that a buffer serves later pieces of about the same size.
  std::size_t capacity =
      size > kBufferStep ? (size + kBufferStep - 1) / kBufferStep * kBufferStep : size;
  Buffer buffer;
  if (capacity >= kHugeStep) {
    capacity = (capacity + kHugeStep - 1) / kHugeStep * kHugeStep;
    buffer.data = MapInHugePages(capacity);
    buffer.mapped = buffer.data != nullptr;
  } else {
    buffer.data = static_cast<std::uint8_t*>(std::malloc(capacity == 0 ? 1 : capacity));
  }
  buffer.capacity = buffer.data != nullptr ? capacity : 0;
  return buffer;
}

void DiskWriter::ReturnBuffer(Buffer buffer) {
  if (buffer.data == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(spareMutex_);
    if (spareBytes_ + buffer.capacity <= kMaxSpareBytes) {
      spares_.emplace_hint(spares_.upper_bound(buffer.capacity), buffer.capacity, buffer);
      spareBytes_ += buffer.capacity;
      return;
    }
  }
  Free(buffer);
}

std::size_t DiskWriter::SpareBytesForTesting() {
  std::lock_guard<std::mutex> lock(spareMutex_);
  return spareBytes_;
}

void DiskWriter::ReleaseBuffers() {
  std::multimap<std::size_t, Buffer> spares;
  {
    std::lock_guard<std::mutex> lock(spareMutex_);
    spares.swap(spares_);
    spareBytes_ = 0;
  }
  for (const auto& spare : spares) Free(spare.second);
  // A scratch buffer belongs to its lane's thread: freed there, behind the work before.
  for (int index = 0; index < kLanes; ++index) {
    Lane& lane = lanes_[index];
    bool scratchHeld = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      scratchHeld = lane.thread.joinable();
    }
    if (!scratchHeld) continue;
    Post(
        [&lane] {
          std::free(lane.scratch.data);
          lane.scratch = {};
        },
        0, &lane.releasePending, index);
  }
}

void DiskWriter::Post(std::function<void()> work, std::size_t bytes, int* pending, int lane) {
  Lane& to = lanes_[lane];
  std::unique_lock<std::mutex> lock(mutex_);
  if (!to.thread.joinable()) to.thread = std::thread(&DiskWriter::Run, this, std::ref(to));
  // A single piece larger than the bound still goes through once the queues are empty.
  done_.wait(lock, [&] { return pendingBytes_ == 0 || pendingBytes_ + bytes <= kMaxPendingBytes; });
  to.queue.push_back({std::move(work), bytes, pending});
  pendingBytes_ += bytes;
  ++*pending;
  lock.unlock();
  to.ready.notify_one();
}

void DiskWriter::WaitForAll(const int* pending) {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return *pending == 0; });
}

void DiskWriter::Run(Lane& lane) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    lane.ready.wait(lock, [&] { return stopping_ || !lane.queue.empty(); });
    if (lane.queue.empty()) return;
    Work work = std::move(lane.queue.front());
    lane.queue.pop_front();
    lock.unlock();
    work.run();
    work.run = nullptr;  // what the work held is released before it counts as done
    lock.lock();
    pendingBytes_ -= work.bytes;
    --*work.pending;
    done_.notify_all();
  }
}
