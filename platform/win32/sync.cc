/*
 * Forwards slim-lock calls to the pthread rwlock inside SRWLOCK, which keeps all the state.
 */
#include "platform/win32/sync.h"

#include <errno.h>
#include <sched.h>

// Overwrites the whole state, so no thread may hold or await the lock.
void InitializeSRWLock(PSRWLOCK lock) { *lock = SRWLOCK SRWLOCK_INIT; }

void AcquireSRWLockShared(PSRWLOCK lock) {
  // EAGAIN: the reader count is exhausted (about 2^30 holders); wait for one to leave.
  while (pthread_rwlock_rdlock(&lock->lock) == EAGAIN) sched_yield();
}

void AcquireSRWLockExclusive(PSRWLOCK lock) { pthread_rwlock_wrlock(&lock->lock); }

void ReleaseSRWLockShared(PSRWLOCK lock) { pthread_rwlock_unlock(&lock->lock); }

void ReleaseSRWLockExclusive(PSRWLOCK lock) { pthread_rwlock_unlock(&lock->lock); }

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock) {
  // EBUSY and EAGAIN both give FALSE; an exhausted reader count is not retried here.
  return pthread_rwlock_tryrdlock(&lock->lock) == 0 ? TRUE : FALSE;
}

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock) {
  return pthread_rwlock_trywrlock(&lock->lock) == 0 ? TRUE : FALSE;
}
