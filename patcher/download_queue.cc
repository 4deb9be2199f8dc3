#include "patcher/download_queue.h"

#include <cstdint>
#include <string>
#include <utility>

#include "patcher/manifest_file.h"
#include "shell/error_info.h"
#include "shell/log.h"

bool DownloadQueue::AddTopLevelFile(UpdateFailure& failure, const UNICODE_STRING& installRoot,
                                    ChunkCache& cache, void* /*decompressionContext*/,
                                    std::uint64_t dataHash, const std::string& patchChunkUrl,
                                    std::int64_t dataOffset, std::uint32_t dataSize,
                                    const std::string& filename) {
  NtPath target = JoinNtPath(installRoot, filename.data(), filename.size());
  if (target.Buffer == nullptr) {
    failure.Set(AddTopLevelFileToDownloadQueue, UnableToOpenOutputFileForWriting, "", 0, "");
    failure.subject = NtPath();
    return false;
  }

  // Nothing is created for a name that could lead outside the root or never match a local file.
  if (!IsSafeManifestFileName(filename)) {
    LogError("AddTopLevelFile() failed, invalid file name %s in the manifest", filename.c_str());
    failure.Set(AddTopLevelFileToDownloadQueue, UnableToOpenOutputFileForWriting, "AddTopLevelFile",
                0, "Invalid file name in the manifest: " + filename);
    failure.subject = NtPath();
    return false;
  }

  // The range [offset, offset + size) must lie within what a 64-bit offset can name.
  if (dataOffset < 0 || dataOffset > INT64_MAX - static_cast<std::int64_t>(dataSize)) {
    LogError("AddTopLevelFile() failed, invalid range at %lld of %u bytes for %s in the manifest",
             static_cast<long long>(dataOffset), dataSize, filename.c_str());
    failure.Set(AddTopLevelFileToDownloadQueue, InvalidDownloadJob, "AddTopLevelFile", 0,
                "Invalid range in the patch chunk: offset " + std::to_string(dataOffset) +
                    ", size " + std::to_string(dataSize));
    failure.subject = NtPath();
    return false;
  }

  // Emptied now: the file stays empty until its piece has been written.
  ErrorInfo error;
  NtHandle file = CreateFileForWriting(target, false, &error);
  if (!file) {
    LogError("AddTopLevelFile() failed, %s returned error code %d / %s", error.method, error.code,
             error.MessageText());
    failure.SetFromError(AddTopLevelFileToDownloadQueue, UnableToOpenOutputFileForWriting, error);
    failure.subject = std::move(target);
    return false;
  }

  WriteJob job;
  job.start = dataOffset;
  job.end = dataOffset + dataSize;
  job.file = std::move(file);
  job.archiveFile = INVALID_HANDLE_VALUE;
  job.writeOffset = 0;
  job.directoryOffset = 0;
  job.cacheOffset = cache.Append(dataHash, dataSize);
  DownloadJob downloadJob;
  downloadJob.push_back(std::move(job));
  GetJobsForUrl(patchChunkUrl).push_back(std::move(downloadJob));
  return true;
}

bool DownloadQueue::AddVkzArchiveEntry(const std::string& patchChunkUrl, std::int64_t offsetInChunk,
                                       std::uint32_t size, std::uint64_t headerHash, HANDLE archive,
                                       std::int64_t writeOffset, std::int64_t directoryOffset,
                                       ChunkCache& cache) {
  WriteJob job;
  job.start = offsetInChunk;
  job.end = offsetInChunk + size;
  job.archiveFile = archive;
  job.writeOffset = writeOffset;
  job.directoryOffset = directoryOffset;
  job.cacheOffset = cache.Append(headerHash, size);
  DownloadJob downloadJob;
  downloadJob.push_back(std::move(job));
  GetJobsForUrl(patchChunkUrl).push_back(std::move(downloadJob));
  // Queued, not written: the caller reserves the entry's space.
  return false;
}

std::vector<DownloadJob>& DownloadQueue::GetJobsForUrl(const std::string& url) {
  return jobsByUrl[url];
}
