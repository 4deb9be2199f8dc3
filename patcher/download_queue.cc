#include "patcher/download_queue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "patcher/download_handler.h"
#include "patcher/http_transfer.h"
#include "patcher/manifest_file.h"
#include "patcher/transfer_diagnostics.h"
#include "shell/error_info.h"
#include "shell/log.h"
#include "telemetry/log_attribute.h"
#include "telemetry/remote_logger.h"

namespace {

// The checks of a top-level file before anything is created: `*target` is its path under the root.
bool CheckTopLevelFile(UpdateFailure& failure, const UNICODE_STRING& installRoot,
                       std::int64_t dataOffset, std::uint32_t dataSize,
                       const std::string& filename, NtPath* target) {
  *target = JoinNtPath(installRoot, filename.data(), filename.size());
  if (target->Buffer == nullptr) {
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
  return true;
}

void CreationFailed(UpdateFailure& failure, const ErrorInfo& error, NtPath target) {
  LogError("AddTopLevelFile() failed, %s returned error code %d / %s", error.method, error.code,
           error.MessageText());
  failure.SetFromError(AddTopLevelFileToDownloadQueue, UnableToOpenOutputFileForWriting, error);
  failure.subject = std::move(target);
}

// The folder part of an NT path: everything before its last separator.
std::u16string_view FolderOf(const UNICODE_STRING& path) {
  const std::u16string_view text(reinterpret_cast<const char16_t*>(path.Buffer),
                                 path.Length / sizeof(WCHAR));
  const std::size_t slash = text.rfind(u'\\');
  return text.substr(0, slash == std::u16string_view::npos ? 0 : slash);
}

// A thread takes up to this many files of one folder at a time. The batches are handed out from
// the folders in turn, so that the threads mostly create files in different folders: creating a
// file takes its folder's lock.
constexpr std::size_t kFolderBatch = 16;

}  // namespace

bool DownloadQueue::AddTopLevelFile(UpdateFailure& failure, const UNICODE_STRING& installRoot,
                                    ChunkCache& cache, void* /*decompressionContext*/,
                                    std::uint64_t dataHash, const std::string& patchChunkUrl,
                                    std::int64_t dataOffset, std::uint32_t dataSize,
                                    const std::string& filename) {
  NtPath target;
  if (!CheckTopLevelFile(failure, installRoot, dataOffset, dataSize, filename, &target)) {
    return false;
  }
  // Emptied now: the file stays empty until its piece has been written.
  ErrorInfo error;
  NtHandle file = CreateFileForWriting(target, false, &error);
  if (!file) {
    CreationFailed(failure, error, std::move(target));
    return false;
  }
  QueueTopLevelFile(cache, dataHash, patchChunkUrl, dataOffset, dataSize, std::move(file));
  return true;
}

void TopLevelFileCreation::CreateBatches() {
  for (std::size_t b = next_.fetch_add(1); b < batches_.size(); b = next_.fetch_add(1)) {
    for (std::size_t k = batches_[b].first; k < batches_[b].second; ++k) {
      const std::size_t i = order_[k];
      created_[i].file = CreateFileForWriting(targets_[i], false, &created_[i].error);
    }
  }
}

void TopLevelFileCreation::Wait() {
  CreateBatches();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

TopLevelFileCreation::~TopLevelFileCreation() { Wait(); }

bool DownloadQueue::StartTopLevelFiles(UpdateFailure& failure, const UNICODE_STRING& installRoot,
                                       const std::vector<TopLevelFileSource>& files,
                                       TopLevelFileCreation& creation, std::size_t* failed) {
  std::vector<NtPath>& targets = creation.targets_;
  targets = std::vector<NtPath>(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const TopLevelFileSource& file = files[i];
    if (!CheckTopLevelFile(failure, installRoot, file.dataOffset, file.dataSize, file.filename,
                           &targets[i])) {
      *failed = i;
      return false;
    }
  }
  creation.files_ = &files;
  creation.created_ = std::vector<TopLevelFileCreation::Created>(files.size());
  // The files' chunks take their place in the queue's order now, before anything queued while
  // the files are being created.
  for (const TopLevelFileSource& file : files) GetJobsForUrl(*file.patchChunkUrl);

  // The first file of each folder is created here, in order, which makes the folders; no thread
  // is then left with a folder to make.
  std::vector<std::vector<std::size_t>> byFolder;
  std::unordered_map<std::u16string_view, std::size_t> folderIndex;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto [at, isNew] = folderIndex.try_emplace(FolderOf(targets[i]), byFolder.size());
    if (isNew) {
      creation.created_[i].file =
          CreateFileForWriting(targets[i], false, &creation.created_[i].error);
      byFolder.emplace_back();
    } else {
      byFolder[at->second].push_back(i);
    }
  }
  // Batch r of every folder that has one, for r = 0, 1, ...; a folder leaves the turn once it
  // has no batch left.
  std::vector<std::size_t> turn(byFolder.size());
  for (std::size_t f = 0; f < turn.size(); ++f) turn[f] = f;
  for (std::size_t from = 0; !turn.empty(); from += kFolderBatch) {
    std::size_t kept = 0;
    for (const std::size_t f : turn) {
      const std::vector<std::size_t>& folder = byFolder[f];
      if (from >= folder.size()) continue;
      const std::size_t to = std::min(folder.size(), from + kFolderBatch);
      creation.batches_.emplace_back(creation.order_.size(), creation.order_.size() + to - from);
      creation.order_.insert(creation.order_.end(), folder.begin() + from, folder.begin() + to);
      if (to < folder.size()) turn[kept++] = f;
    }
    turn.resize(kept);
  }

  const auto threads = static_cast<unsigned>(std::min<std::size_t>(
      {kFileCreationThreads, std::max(1u, std::thread::hardware_concurrency()),
       creation.order_.size() / 64 + 1}));
  for (unsigned t = 0; t < threads; ++t) {
    try {
      creation.threads_.emplace_back([&creation] { creation.CreateBatches(); });
    } catch (const std::system_error&) {
      break;  // Wait() creates the rest
    }
  }
  return true;
}

bool DownloadQueue::FinishTopLevelFiles(UpdateFailure& failure, ChunkCache& cache,
                                        TopLevelFileCreation& creation, std::size_t* failed) {
  creation.Wait();
  const std::vector<TopLevelFileSource>& files = *creation.files_;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!creation.created_[i].file) {
      CreationFailed(failure, creation.created_[i].error, std::move(creation.targets_[i]));
      *failed = i;
      return false;
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const TopLevelFileSource& file = files[i];
    QueueTopLevelFile(cache, file.dataHash, *file.patchChunkUrl, file.dataOffset, file.dataSize,
                      std::move(creation.created_[i].file));
  }
  return true;
}

bool DownloadQueue::AddTopLevelFiles(UpdateFailure& failure, const UNICODE_STRING& installRoot,
                                     ChunkCache& cache,
                                     const std::vector<TopLevelFileSource>& files,
                                     std::size_t* failed) {
  TopLevelFileCreation creation;
  return StartTopLevelFiles(failure, installRoot, files, creation, failed) &&
         FinishTopLevelFiles(failure, cache, creation, failed);
}

void DownloadQueue::QueueTopLevelFile(ChunkCache& cache, std::uint64_t dataHash,
                                      const std::string& patchChunkUrl, std::int64_t dataOffset,
                                      std::uint32_t dataSize, NtHandle file) {
  WriteJob job;
  job.start = dataOffset;
  job.end = dataOffset + dataSize;
  job.file = std::move(file);
  job.archiveFile = INVALID_HANDLE_VALUE;
  job.writeOffset = 0;
  job.directoryOffset = 0;
  job.cacheOffset = cache.Append(dataHash, dataSize);
  job.dataHash = dataHash;
  DownloadJob downloadJob;
  downloadJob.push_back(std::move(job));
  GetJobsForUrl(patchChunkUrl).push_back(std::move(downloadJob));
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
  job.headerHash = headerHash;
  DownloadJob downloadJob;
  downloadJob.push_back(std::move(job));
  GetJobsForUrl(patchChunkUrl).push_back(std::move(downloadJob));
  // Queued, not written: the caller reserves the entry's space.
  return false;
}

std::vector<DownloadJob>& DownloadQueue::GetJobsForUrl(const std::string& url) {
  return jobsByUrl[url];
}

bool DownloadQueue::MergeAndStartDownloadJobs(UpdateFailure& failure, CURLM* multi, ZSTD_DCtx* dctx,
                                              ChunkCache& cache, int dnsAttempt) {
  // The transfers run on this thread without libcurl's own SIGPIPE handling (CURLOPT_NOSIGNAL):
  // a write to a connection the server has closed must fail with EPIPE, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  // How many requests the merge makes, and how large they are on average.
  std::int64_t requested = 0;
  std::size_t requests = 0;
  for (auto& [url, jobs] : jobsByUrl) {
    std::sort(jobs.begin(), jobs.end(), [](const DownloadJob& a, const DownloadJob& b) {
      return a.front().start < b.front().start;
    });
    for (std::size_t q = 0; q < jobs.size(); ++q) {
      for (const WriteJob& writeJob : jobs[q]) requested += writeJob.end - writeJob.start;
      if (q == 0 || jobs[q].front().start != jobs[q - 1].back().end) ++requests;
    }
  }
  const long httpVersion = requests > 0 && requested / static_cast<std::int64_t>(requests) >=
                                               kBulkRequestBytes
                               ? CURL_HTTP_VERSION_1_1
                               : CURL_HTTP_VERSION_2TLS;

  curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  std::int64_t sum = 0;
  for (auto& [url, jobs] : jobsByUrl) {
    // Sorted above; only ranges that touch exactly are merged.
    std::size_t p = 0;
    for (std::size_t q = 1; q < jobs.size(); ++q) {
      if (jobs[q].size() != 1) {
        LogError("MergeAndStartDownloadJobs() failed, one of the DownloadJobs had %zu WriteJobs.",
                 jobs[q].size());
        failure.Set(MergeDownloadJobs, DownloadJobWithMoreThanOneWriteJob,
                    "MergeAndStartDownloadJobs", 0,
                    "A DownloadJob doesn't have exactly one WriteJob.");
        return false;
      }
      if (jobs[q][0].start == jobs[p].back().end) {
        jobs[p].push_back(std::move(jobs[q][0]));
      } else if (++p != q) {
        jobs[p] = std::move(jobs[q]);
      }
    }
    if (!jobs.empty()) jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(p) + 1, jobs.end());

    for (DownloadJob& job : jobs) {
      CURL* easy = CreateEasyHandle(dnsAttempt);
      if (easy == nullptr) {
        LogError("MergeAndStartDownloadJobs() failed, curl_easy_init() returned nullptr.");
        failure.attemptedAction = MergeDownloadJobs;
        failure.cannotProceedReason = UnableToInitializeNetworkLibrary;
        failure.errorCode = 0;
        failure.failedMethod = "curl_easy_init";
        return false;
      }
      for (const WriteJob& writeJob : job) sum += writeJob.end - writeJob.start;
      std::vector<WriteJob> writeJobs = std::move(job);
      std::reverse(writeJobs.begin(), writeJobs.end());  // the lowest range at the back
      auto* handler = new DownloadHandler(easy, multi, bytesCounter, dctx, std::move(writeJobs),
                                          &cache, &writer);
      handler->_httpVersion = httpVersion;
      handler->Start(url);
      handlers.push_back(handler);
    }
  }
  totalBytes = sum;
  jobsByUrl.clear();
  return true;
}

std::chrono::milliseconds RestartDelayBound(int step) {
  constexpr std::chrono::milliseconds kFirst{250};
  constexpr std::chrono::milliseconds kLongest{4000};
  std::chrono::milliseconds bound = kFirst;
  for (int i = 1; i < step && bound < kLongest; ++i) bound *= 2;
  return std::min(bound, kLongest);
}

namespace {

// The wait before the next attempt: drawn from [bound / 2, bound] so that requests that failed
// together do not come back together.
std::chrono::milliseconds RestartDelay(int step) {
  static std::minstd_rand random{std::random_device{}()};
  const std::chrono::milliseconds bound = RestartDelayBound(step);
  std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(bound.count() / 2,
                                                                     bound.count());
  return std::chrono::milliseconds(draw(random));
}

// Body bytes the finished transfer received.
curl_off_t BytesReceived(CURL* easy) {
  curl_off_t bytes = 0;
  if (curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bytes) != CURLE_OK) return 0;
  return bytes;
}

// Drops the handler's retry record, once it leaves the queue. Failures beyond those reported one
// by one are reported now, as one issue that counts them.
void ForgetRetries(DownloadQueue& queue, const DownloadHandler* handler) {
  auto found = queue.retries.find(handler);
  if (found == queue.retries.end()) return;
  const RequestRetry& retry = found->second;
  if (retry.failures > kReportedFailuresPerRequest) {
    const std::string text = "CURL finished with an error code " +
                             std::to_string(retry.failures - kReportedFailuresPerRequest) +
                             " more times";
    ScopedLogAttribute urlAttribute("url", retry.url);
    RemoteLogger::ReportIssue(4, "Error", text, "");
  }
  queue.retries.erase(found);
}

}  // namespace

bool DownloadQueue::ProcessCompletedRequest(const CURLMsg* message, UpdateFailure& failure,
                                            int dnsAttempt) {
  auto found = std::find_if(handlers.begin(), handlers.end(), [message](DownloadHandler* handler) {
    return handler->_easy == message->easy_handle;
  });
  if (found == handlers.end()) {
    failure.Set(DownloadPatch, ErrorDownloadingFile, "ProcessCompletedRequest", 0,
                "Unable to find a DownloadHandler for the given CURL handle.");
    return false;
  }
  DownloadHandler* handler = *found;
  const CURLcode result = message->data.result;

  if (result == CURLE_OK) {
    handlers.erase(found);
    ForgetRetries(*this, handler);
    if (handler->Finalize(failure)) {
      delete handler;
      // The patch's buffers are not kept beyond its last transfer.
      if (handlers.empty()) writer.ReleaseBuffers();
      return true;
    }
    {
      char* url = nullptr;
      curl_easy_getinfo(handler->_easy, CURLINFO_EFFECTIVE_URL, &url);
      ScopedLogAttribute urlAttribute("url", url != nullptr ? url : "");
      RemoteLogger::ReportIssue(
          4, "Error",
          "ProcessCompletedRequest() failed, one of the DownloadHandlers is in an error state.",
          "");
    }
    delete handler;
    return false;
  }

  char* url = nullptr;
  curl_easy_getinfo(handler->_easy, CURLINFO_EFFECTIVE_URL, &url);
  long responseCode = 0;
  curl_easy_getinfo(handler->_easy, CURLINFO_RESPONSE_CODE, &responseCode);
  const char* reason = HttpStatusReason(responseCode);
  const char* messageText = curl_easy_strerror(result);
  // The record of a failed request that is not sent again.
  auto fail = [&] {
    LogError("Failed to download %s: %d / %s, response code: %ld / %s\n", url,
             static_cast<int>(result), messageText, responseCode, reason);
    failure.Set(DownloadPatch, ErrorDownloadingFile, "ProcessCompletedRequest",
                static_cast<std::int32_t>(result),
                std::string(messageText) + " ResponseCode: " + reason);
  };

  // libcurl gives an empty text for a transfer that never started; there is nothing to resend.
  if (url == nullptr || *url == '\0') {
    handlers.erase(found);
    ForgetRetries(*this, handler);
    fail();
    delete handler;
    return false;
  }

  RequestRetry& retry = retries[handler];
  ++retry.failures;
  retry.url = url;
  if (retry.failures <= kReportedFailuresPerRequest) {
    const std::string errorCode = std::to_string(static_cast<int>(result));
    const std::string responseCodeText = std::to_string(responseCode);
    ScopedLogAttribute errorCodeAttribute("errorCode", errorCode);
    ScopedLogAttribute responseCodeAttribute("responseCode", responseCodeText);
    ScopedLogAttribute urlAttribute("url", url);
    ScopedLogAttribute messageAttribute("message", messageText);
    ScopedLogAttribute reasonAttribute("reason", reason);
    RemoteLogger::ReportIssue(4, "Error", "CURL finished with an error code", "");
  }

  // The handler aborted the transfer itself, or a write behind it failed: sending it again would
  // fail the same way.
  handler->SettleWrites();
  if (!handler->_failure.IsEmpty()) {
    handlers.erase(found);
    ForgetRetries(*this, handler);
    handler->Finalize(failure);
    delete handler;
    return false;
  }
  // Every piece arrived and was written before the error: nothing is left to request.
  if (handler->_writeJobs.empty()) {
    handlers.erase(found);
    ForgetRetries(*this, handler);
    delete handler;
    return true;
  }
  // A url that is not https (a redirect to plain http, say) stays refused however often it is
  // asked for.
  if (result == CURLE_UNSUPPORTED_PROTOCOL) {
    handlers.erase(found);
    fail();
    ForgetRetries(*this, handler);
    delete handler;
    return false;
  }

  // Sent again after a wait that grows while the request delivers nothing. Until then the failed
  // transfer stays off the multi handle, where nothing takes it for a running one.
  retry.step = BytesReceived(handler->_easy) > 0 ? 1 : retry.step + 1;
  retry.waiting = true;
  retry.due = std::chrono::steady_clock::now() + RestartDelay(retry.step);
  retry.dnsAttempt = dnsAttempt;
  nextRestart = std::min(nextRestart, retry.due);
  curl_multi_remove_handle(handler->_multi, handler->_easy);
  return true;
}

void DownloadQueue::StartDueRestarts(std::chrono::steady_clock::time_point now) {
  if (now < nextRestart) return;
  nextRestart = std::chrono::steady_clock::time_point::max();
  // In the order of `handlers`, so that requests due together start in their original order.
  for (DownloadHandler* handler : handlers) {
    auto found = retries.find(handler);
    if (found == retries.end() || !found->second.waiting) continue;
    RequestRetry& retry = found->second;
    if (retry.due <= now) {
      retry.waiting = false;
      handler->Restart(retry.dnsAttempt);
    } else {
      nextRestart = std::min(nextRestart, retry.due);
    }
  }
}

void DownloadQueue::Clear() {
  for (DownloadHandler* handler : handlers) {
    ForgetRetries(*this, handler);
    delete handler;
  }
  handlers.clear();
  retries.clear();
  nextRestart = std::chrono::steady_clock::time_point::max();
  jobsByUrl.clear();
  writer.ReleaseBuffers();
}

DownloadQueue::~DownloadQueue() { Clear(); }
