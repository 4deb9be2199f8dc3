// Slim reader-writer locks: any number of shared holders or one exclusive holder. A lock needs
// no set-up beyond SRWLOCK_INIT (usable in a static initialiser) and no clean-up. As on Windows,
// a lock is not recursive and cannot be upgraded: a thread that holds it shared releases it before
// taking it exclusively. Waiting writers go before new readers, so readers cannot starve a rebuild.
#pragma once

#include <pthread.h>

#include "platform/win32/types.h"

struct SRWLOCK {
  pthread_rwlock_t lock;
};
using PSRWLOCK = SRWLOCK*;

#define SRWLOCK_INIT \
  { PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP }

void InitializeSRWLock(PSRWLOCK lock);
void AcquireSRWLockShared(PSRWLOCK lock);
void AcquireSRWLockExclusive(PSRWLOCK lock);
void ReleaseSRWLockShared(PSRWLOCK lock);
void ReleaseSRWLockExclusive(PSRWLOCK lock);
// TRUE when the lock was taken without waiting.
BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock);
