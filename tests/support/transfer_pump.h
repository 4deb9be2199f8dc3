// Drives a multi handle from the calling thread the way the launcher's worker does: perform, a
// poll of up to 20 ms, then every completion message.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>

#include "patcher/download_queue.h"
#include "patcher/update_failure.h"

namespace test_support {

// Calls `onDone` with each finished transfer until it returns false or `timeout` passes; calls
// `eachTurn`, when given, at the start of every turn. Returns false on time-out.
inline bool PumpTransfers(CURLM* multi, const std::function<bool(CURLMsg*)>& onDone,
                          std::chrono::milliseconds timeout,
                          const std::function<void()>& eachTurn = {}) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (eachTurn) eachTurn();
    int running = 0;
    if (curl_multi_perform(multi, &running) == CURLM_OK) {
      curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      if (!onDone(message)) return true;
    }
  }
  return false;
}

enum class PatchDownloadEnd { Completed, Failed, TimedOut };

// Runs the queue's transfers, failed requests sent again when their wait is over, until none is
// left (Completed), a completion ends the update (Failed, with `failure` filled) or `timeout`
// passes.
inline PatchDownloadEnd PumpPatchDownload(DownloadQueue& queue, CURLM* multi,
                                          UpdateFailure& failure, int dnsAttempt,
                                          std::chrono::milliseconds timeout) {
  if (queue.handlers.empty()) return PatchDownloadEnd::Completed;
  PatchDownloadEnd end = PatchDownloadEnd::TimedOut;
  PumpTransfers(
      multi,
      [&](CURLMsg* message) {
        UpdateFailure record;
        if (!queue.ProcessCompletedRequest(message, record, dnsAttempt)) {
          failure = std::move(record);
          end = PatchDownloadEnd::Failed;
          return false;
        }
        if (queue.handlers.empty()) {
          end = PatchDownloadEnd::Completed;
          return false;
        }
        return true;
      },
      timeout, [&] { queue.StartDueRestarts(std::chrono::steady_clock::now()); });
  return end;
}

}  // namespace test_support
