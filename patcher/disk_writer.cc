#include "patcher/disk_writer.h"

#include <utility>

DiskWriter::~DiskWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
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
