// Test hooks of the remote logger's sender. Only tests and benchmarks include this header; the
// product runs with the defaults.
#pragma once

#include <chrono>

namespace remote_logger_testing {

// How long the sender waits for one more event after a failed call before sending again
// (default 60 s).
void SetRetryWait(std::chrono::milliseconds wait);

// The deadline of each ReportEvent call (default 30 s).
void SetCallDeadline(std::chrono::milliseconds deadline);

// The number of RemoteLogger::Shutdown(true) calls that are joining the sender right now.
int JoiningShutdowns();

}  // namespace remote_logger_testing
