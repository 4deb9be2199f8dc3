// Performance counter (CLOCK_MONOTONIC in nanoseconds) and sleeping.
#pragma once

#include "platform/win32/types.h"

BOOL QueryPerformanceFrequency(PLARGE_INTEGER frequency);  // always 1,000,000,000
BOOL QueryPerformanceCounter(PLARGE_INTEGER counter);
void Sleep(DWORD milliseconds);
