/*
 * Brackets two counter readings between direct reads of the system clock, which ties the counter
 * to that clock's origin as well as its unit.
 */
#include "platform/win32/clock.h"

#include <gtest/gtest.h>
#include <time.h>

namespace {

TEST(PerformanceCounter, CountsMonotonicNanoseconds) {
  LARGE_INTEGER frequency;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency.QuadPart, 1'000'000'000);

  timespec before;
  clock_gettime(CLOCK_MONOTONIC, &before);
  LARGE_INTEGER first, second;
  ASSERT_TRUE(QueryPerformanceCounter(&first));
  Sleep(20);
  ASSERT_TRUE(QueryPerformanceCounter(&second));
  timespec after;
  clock_gettime(CLOCK_MONOTONIC, &after);

  // The same clock as CLOCK_MONOTONIC, and Sleep waited at least as long as asked.
  EXPECT_GE(first.QuadPart, before.tv_sec * 1'000'000'000LL + before.tv_nsec);
  EXPECT_LE(second.QuadPart, after.tv_sec * 1'000'000'000LL + after.tv_nsec);
  // 20 ms is 20 * 1,000,000 ns; there is no upper bound because a loaded machine may wake late.
  EXPECT_GE(second.QuadPart - first.QuadPart, 20'000'000);
}

}  // namespace
