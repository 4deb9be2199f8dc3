/*
 * Fills the record of a failed update step and translates its numeric action and reason into
 * names. Both ways of recording a failure end in the same Set, which turns missing text into empty
 * strings, while the file concerned is stored by a separate call. The name lookups are independent
 * of the record and answer null for numbers outside their range, which includes the values an
 * empty record starts with.
 */
#include "patcher/update_failure.h"

#include <utility>

// Overwrites an earlier failure completely except for its subject, so a subject set before this
// call survives it, and one from a previous failure stays until SetSubject replaces it.
void UpdateFailure::Set(std::int32_t action, std::int32_t reason, const char* method,
                        std::int32_t code, std::string details) {
  attemptedAction = action;
  cannotProceedReason = reason;
  // Assigning a null pointer to a std::string is undefined, hence the empty string.
  failedMethod = method != nullptr ? method : "";
  errorCode = code;
  errorDetails = std::move(details);
}

void UpdateFailure::SetFromError(std::int32_t action, std::int32_t reason,
                                 const ErrorInfo& error) {
  // May be null, so it is replaced by "" before it becomes the `details` string; a null
  // `error.method` is left for Set to handle.
  const char* text = error.MessageText();
  Set(action, reason, error.method, error.code, text != nullptr ? text : "");
}

void UpdateFailure::SetSubject(const UNICODE_STRING& path) { subject.CopyFrom(path); }

const char* AttemptedActionName(std::int32_t action) {
  // Indexed by the enumerator's value, so the order must follow AttemptedAction: 9 gives
  // "DownloadPatch", while 12, the count, gives null. A new action needs its entry here at the
  // same position, or the range check would admit an index past the end.
  static const char* const kNames[] = {
      "CheckForUpdate",  "DownloadSelfUpdate",  "DecompressSelfUpdate", "SaveDownloadedSelfUpdate",
      "Restart",         "DownloadManifest",    "UpdateVcRedist",       "VerifyGameIntegrity",
      "ReorganizeFiles", "DownloadPatch",       "AddTopLevelFileToDownloadQueue",
      "MergeDownloadJobs"};
  if (action < 0 || action >= kAttemptedActionCount) return nullptr;
  return kNames[action];
}

const char* CannotProceedReasonIssueName(std::int32_t reason) {
  // Position is the reason's number, from 0 to 20; inserting a name in the middle would shift all
  // those after it.
  static const char* const kNames[] = {"UnableToConnectToTheUpdateService",
                                       "UnableToReadRequiredGameFile",
                                       "UnableToObtainTheSizeOfTheRequiredGameFile",
                                       "UnableToReplaceOutdatedGameFile",
                                       "UnableToConstructWzArchive",
                                       "UnableToReserveSpaceForWzEntry",
                                       "UnableToInitializeNetworkLibrary",
                                       "UnableToDecompressData",
                                       "UnableToResolveSavePath",
                                       "UnableToCreateDesktopShortcut",
                                       "UnableToStartNewProcess",
                                       "DownloadJobWithMoreThanOneWriteJob",
                                       "ErrorDownloadingFile",
                                       "ProcessExitedWithUnsuccessfulErrorCode",
                                       "CanceledByUser",
                                       "DownloadFinishedBeforeTheJobIsComplete",
                                       "DownloadedTooMuchData",
                                       "UnableToSaveDataToDisk",
                                       "InvalidHttpResponse",
                                       "InvalidDownloadJob",
                                       "UnableToOpenOutputFileForWriting"};
  // Also catches kCannotProceedReasonCount, the reason of an empty record, so callers must expect
  // null.
  if (reason < 0 || reason >= kCannotProceedReasonCount) return nullptr;
  return kNames[reason];
}
