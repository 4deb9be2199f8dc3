/*
 * Serves both counter calls on one nanosecond scale, so a tick difference divided by the frequency
 * gives seconds.
 */
#include "platform/win32/clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

BOOL QueryPerformanceFrequency(PLARGE_INTEGER frequency) {
  frequency->QuadPart = 1'000'000'000;
  return TRUE;
}

BOOL QueryPerformanceCounter(PLARGE_INTEGER counter) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  counter->QuadPart = static_cast<LONGLONG>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return TRUE;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  constexpr DWORD kInfinite = 0xFFFFFFFF;
  for (;;) {
    timespec wait{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1'000'000};
    // An endless wait is slept in one-hour pieces, and the outer loop starts the next.
    if (milliseconds == kInfinite) wait = {3600, 0};
    // A signal leaves the unslept remainder in wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, &wait) == EINTR) {
    }
    if (milliseconds != kInfinite) return;
  }
}
