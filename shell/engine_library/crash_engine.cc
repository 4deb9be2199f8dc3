// An engine library whose entry point crashes: it notes in the file that ORVIX_TEST_ENGINE_RECORD
// names that it ran, then writes through a null pointer, or calls abort() when
// ORVIX_TEST_ENGINE_CRASH is "abort". The fault happens in EntryPoint itself, so that a report's
// crashing frame names it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The null store is on purpose: the sanitizers must let it fault.
extern "C" __attribute__((noinline, no_sanitize("undefined"))) void EntryPoint(void* instance) {
  const char* mode = std::getenv("ORVIX_TEST_ENGINE_CRASH");
  const bool aborting = mode != nullptr && std::strcmp(mode, "abort") == 0;
  if (const char* path = std::getenv("ORVIX_TEST_ENGINE_RECORD"); path != nullptr && path[0]) {
    if (FILE* record = std::fopen(path, "a")) {
      std::fprintf(record, "EntryPoint ran: crash by %s\ninstance: %p\n",
                   aborting ? "abort" : "null write", instance);
      std::fclose(record);
    }
  }
  if (aborting) std::abort();
  // Volatile on both levels: the pointer is read back and the store through it must be made.
  volatile int* volatile target = nullptr;
  *target = 1;
}
