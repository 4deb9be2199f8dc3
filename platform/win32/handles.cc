/*
 * Maps handle values to shared objects in one table for the whole process, guarded by a mutex.
 * Inserting hands out a key, lookup shares the object, and removal passes the table's reference to
 * the caller.
 */
#include <mutex>
#include <unordered_map>

#include "platform/win32/internal.h"

namespace platform {
namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<LONG_PTR, std::shared_ptr<KernelObject>> objects;
  LONG_PTR next = 4;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives static destructors of other units
  return *table;
}

LONG_PTR Key(HANDLE handle) { return reinterpret_cast<LONG_PTR>(handle); }

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& t = Table();
  std::lock_guard lock(t.mutex);
  LONG_PTR key = t.next;
  t.next += 4;
  t.objects.emplace(key, std::move(object));
  return reinterpret_cast<HANDLE>(key);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& t = Table();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(Key(handle));
  // The returned copy keeps the object alive even if another thread removes the handle meanwhile.
  return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
  // Declared outside the locked block, so an object's destructor never runs under the mutex and
  // may use the table itself.
  std::shared_ptr<KernelObject> object;
  HandleTable& t = Table();
  {
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(Key(handle));
    if (it == t.objects.end()) return nullptr;
    object = std::move(it->second);
    t.objects.erase(it);
  }
  return object;  // released by the caller, outside the lock
}

}  // namespace platform
