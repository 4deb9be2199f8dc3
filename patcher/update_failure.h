// The record of a failed update step: what the launcher was doing, why it cannot go on, the
// failed call with its code and text, and the file concerned.
#pragma once

#include <cstdint>
#include <string>

#include "shell/error_info.h"
#include "shell/nt_path.h"

enum AttemptedAction : std::int32_t {
  CheckForUpdate = 0,
  DownloadSelfUpdate = 1,
  DecompressSelfUpdate = 2,
  SaveDownloadedSelfUpdate = 3,
  Restart = 4,
  DownloadManifest = 5,
  UpdateVcRedist = 6,
  VerifyGameIntegrity = 7,
  ReorganizeFiles = 8,
  DownloadPatch = 9,
  AddTopLevelFileToDownloadQueue = 10,
  MergeDownloadJobs = 11,
  kAttemptedActionCount = 12,  // also the action of a record that holds no failure
};

enum CannotProceedReason : std::int32_t {
  UnableToConnectToTheUpdateService = 0,
  UnableToReadRequiredGameFile = 1,
  UnableToObtainTheSizeOfTheRequiredGameFile = 2,
  UnableToReplaceOutdatedGameFile = 3,
  UnableToConstructT4zArchive = 4,
  UnableToReserveSpaceForT4zEntry = 5,
  UnableToInitializeNetworkLibrary = 6,
  UnableToDecompressData = 7,
  UnableToResolveSavePath = 8,
  UnableToCreateDesktopShortcut = 9,
  UnableToStartNewProcess = 10,
  DownloadJobWithMoreThanOneWriteJob = 11,
  ErrorDownloadingFile = 12,
  ProcessExitedWithUnsuccessfulErrorCode = 13,
  CanceledByUser = 14,
  DownloadFinishedBeforeTheJobIsComplete = 15,
  DownloadedTooMuchData = 16,
  UnableToSaveDataToDisk = 17,
  InvalidHttpResponse = 18,
  InvalidDownloadJob = 19,
  UnableToOpenOutputFileForWriting = 20,
  kCannotProceedReasonCount = 21,  // also the reason of a record that holds no failure
};

struct UpdateFailure {
  std::int32_t attemptedAction = kAttemptedActionCount;
  std::int32_t cannotProceedReason = kCannotProceedReasonCount;
  std::int32_t errorCode = 0;
  std::string failedMethod;
  std::string errorDetails;
  NtPath subject;  // empty when no file is concerned

  // True while the record holds no failure (the values it starts with).
  bool IsEmpty() const { return cannotProceedReason == kCannotProceedReasonCount; }

  // Action, reason, method, code and text; the subject is left as it is.
  void Set(std::int32_t action, std::int32_t reason, const char* method, std::int32_t code,
           std::string details);
  // Action and reason, with the failed call, its code and its message text (caption skipped)
  // taken from `error`.
  void SetFromError(std::int32_t action, std::int32_t reason, const ErrorInfo& error);
  // A copy of `path` becomes the subject.
  void SetSubject(const UNICODE_STRING& path);
};

// The names the telemetry issue uses for actions and reasons; null outside the enumerations.
const char* AttemptedActionName(std::int32_t action);
const char* CannotProceedReasonIssueName(std::int32_t reason);
