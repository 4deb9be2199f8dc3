// A write-fault hook for tests: a byte budget shared by WriteFileAt and WriteToFile of the whole
// process, to stop a run at any byte as a full disk or a crash would.
#pragma once

#include <cstdint>

// Negative: unlimited (the default). Otherwise a write succeeds whole while it fits into the
// bytes left; the write that does not fit writes only the bytes that do and fails with
// "NtWriteFile" / STATUS_DISK_FULL, and every later write fails without writing.
void SetWriteBudgetForTesting(std::int64_t bytes);
// The bytes left; negative while unlimited.
std::int64_t WriteBudgetForTesting();
