#include "patcher/disk_writer.h"

#include <cstdlib>
#include <utility>

DiskWriter::~DiskWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (const Buffer& spare : spares_) std::free(spare.data);
  std::free(scratch_.data);
}

DiskWriter::Buffer DiskWriter::TakeBuffer(std::size_t size) {
  {
    std::lock_guard<std::mutex> lock(spareMutex_);
    // The smallest spare that holds `size`, unless it would hold much more.
    std::size_t best = spares_.size();
    for (std::size_t i = 0; i < spares_.size(); ++i) {
      if (spares_[i].capacity >= size &&
          (best == spares_.size() || spares_[i].capacity < spares_[best].capacity)) {
        best = i;
      }
    }
    if (best != spares_.size() && spares_[best].capacity - size <= 3 * size + kBufferStep) {
      const Buffer found = spares_[best];
      spares_[best] = spares_.back();
      spares_.pop_back();
      spareBytes_ -= found.capacity;
      return found;
    }
  }
  // Whole steps, so that a buffer serves later pieces of about the same size.
  const std::size_t capacity =
      size > kBufferStep ? (size + kBufferStep - 1) / kBufferStep * kBufferStep : size;
  Buffer buffer;
  buffer.data = static_cast<std::uint8_t*>(std::malloc(capacity == 0 ? 1 : capacity));
  buffer.capacity = buffer.data != nullptr ? capacity : 0;
  return buffer;
}

void DiskWriter::ReturnBuffer(Buffer buffer) {
  if (buffer.data == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(spareMutex_);
    if (spareBytes_ + buffer.capacity <= kMaxSpareBytes) {
      spares_.push_back(buffer);
      spareBytes_ += buffer.capacity;
      return;
    }
  }
  std::free(buffer.data);
}

void DiskWriter::ReleaseBuffers() {
  std::vector<Buffer> spares;
  {
    std::lock_guard<std::mutex> lock(spareMutex_);
    spares.swap(spares_);
    spareBytes_ = 0;
  }
  for (const Buffer& spare : spares) std::free(spare.data);
  // The scratch buffer belongs to the writer's thread: freed there, behind the work before.
  bool scratchHeld = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    scratchHeld = thread_.joinable();
  }
  if (!scratchHeld) return;
  Post(
      [this] {
        std::free(scratch_.data);
        scratch_ = {};
      },
      0, &releasePending_);
}

void DiskWriter::Post(std::function<void()> work, std::size_t bytes, int* pending) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread(&DiskWriter::Run, this);
  // A single piece larger than the bound still goes through once the queue is empty.
  changed_.wait(lock, [&] { return pendingBytes_ == 0 || pendingBytes_ + bytes <= kMaxPendingBytes;
  });
  queue_.push_back({std::move(work), bytes, pending});
  pendingBytes_ += bytes;
  ++*pending;
  lock.unlock();
  changed_.notify_all();
}

void DiskWriter::WaitForAll(const int* pending) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return *pending == 0; });
}

void DiskWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Work work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work.run();
    work.run = nullptr;  // what the work held is released before it counts as done
    lock.lock();
    pendingBytes_ -= work.bytes;
    --*work.pending;
    changed_.notify_all();
  }
}
