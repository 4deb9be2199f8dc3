#include "patcher/http_transfer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/settings.h"
#include "shell/log.h"

namespace {

std::atomic<bool> g_allowFileUrls{false};

}  // namespace

void AllowFileUrlsForTesting(bool allow) {
  g_allowFileUrls.store(allow, std::memory_order_relaxed);
}

std::string DnsServersForAttempt(int attempt) {
  platform::DnsResolver a = platform::DnsResolverA();
  platform::DnsResolver b = platform::DnsResolverB();
  switch (attempt) {
    case 1: return a.primary + "," + a.secondary;
    case 2: return b.primary + "," + b.secondary;
    case 3: return a.primary + "," + b.primary;
    case 4: return a.secondary + "," + b.secondary;
    default: return {};
  }
}

CURL* CreateEasyHandle(int attempt) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;

  std::string servers = DnsServersForAttempt(attempt);
  if (!servers.empty()) {
    CURLcode result = curl_easy_setopt(easy, CURLOPT_DNS_SERVERS, servers.c_str());
    if (result == CURLE_NOT_BUILT_IN || result == CURLE_UNKNOWN_OPTION) {
      // A libcurl without c-ares: the system's resolver is all there is.
      static std::once_flag logged;
      std::call_once(logged, [result] {
        LogDebug("CreateEasyHandle(): CURLOPT_DNS_SERVERS is not available (%d / %s), names are "
                 "resolved by the system",
                 static_cast<int>(result), curl_easy_strerror(result));
      });
    } else if (result != CURLE_OK) {
      LogError("CreateEasyHandle(): CURLOPT_DNS_SERVERS \"%s\" was refused (%d / %s)",
               servers.c_str(), static_cast<int>(result), curl_easy_strerror(result));
    }
  }

  // A redirect to plain http (or anything else) fails instead of being followed.
  const char* protocols = g_allowFileUrls.load(std::memory_order_relaxed) ? "https,file" : "https";
  const CURLcode scheme = curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  const CURLcode redirect = curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (scheme != CURLE_OK || redirect != CURLE_OK) {
    LogError("CreateEasyHandle(): the transfer cannot be held to https (%d / %s)",
             static_cast<int>(scheme != CURLE_OK ? scheme : redirect),
             curl_easy_strerror(scheme != CURLE_OK ? scheme : redirect));
    curl_easy_cleanup(easy);
    return nullptr;
  }
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, platform::LowSpeedLimit());
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, platform::LowSpeedTime());

  std::string roots = platform::DownloadRootCertificatesOverride();
  if (!roots.empty()) {
    curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  return easy;
}

MemoryDownloadHandler::MemoryDownloadHandler(CURL* easy, const std::string& url,
                                             std::int64_t* bytesCounter)
    : _easy(easy), _bytesCounter(bytesCounter) {
  curl_easy_setopt(_easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(_easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(_easy, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(_easy, CURLOPT_WRITEFUNCTION, &MemoryDownloadHandler::onIncomingData);
}

namespace {

// The first buffer of a response whose length was not announced.
constexpr std::size_t kUnknownLengthFirstBuffer = 64 * 1024;

// -1 when the response announced no length (or it cannot be read).
curl_off_t ContentLength(CURL* easy) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
  return length;
}

const char* EffectiveUrl(CURL* easy) {
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  return url;
}

}  // namespace

std::size_t MemoryDownloadHandler::onIncomingData(char* data, std::size_t size, std::size_t count,
                                                  void* user) {
  auto* self = static_cast<MemoryDownloadHandler*>(user);
  const std::size_t n = size * count;
  *self->_bytesCounter += static_cast<std::int64_t>(n);
  if (n == 0) return 0;

  const std::size_t used = static_cast<std::size_t>(self->_dataEnd - self->_buffer);
  const std::size_t capacity = static_cast<std::size_t>(self->_capacityEnd - self->_buffer);
  if (n > capacity - used) {
    const std::size_t needed = used + n;  // cannot wrap: both are sizes of memory in use
    const curl_off_t length = ContentLength(self->_easy);
    std::size_t newCapacity;
    if (length < 0) {
      // No length announced: grow geometrically so that many small pieces stay linear.
      newCapacity = std::max(needed, capacity == 0 ? kUnknownLengthFirstBuffer : capacity * 2);
    } else if (self->_buffer == nullptr && static_cast<std::uint64_t>(length) >= needed) {
      newCapacity = static_cast<std::size_t>(length);
    } else {
      // More bytes than announced: exactly what is needed.
      newCapacity = needed;
    }

    char* buffer = static_cast<char*>(std::realloc(self->_buffer, newCapacity));
    if (buffer == nullptr) {
      LogError("MemoryDownloadHandler::onIncomingData() failed, malloc() failed to allocate %zd "
               "bytes for file downloaded from %s",
               newCapacity, EffectiveUrl(self->_easy));
      return 0;
    }
    self->_buffer = buffer;
    self->_dataEnd = buffer + used;
    self->_capacityEnd = buffer + newCapacity;
  }

  std::memcpy(self->_dataEnd, data, n);
  self->_dataEnd += n;
  return n;
}

void ReleaseMemoryDownload(MemoryDownloadHandler*& download) {
  if (download == nullptr) return;
  curl_easy_cleanup(download->_easy);
  std::free(download->_buffer);
  delete download;
  download = nullptr;
}
