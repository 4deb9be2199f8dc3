#include "patcher/http_transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "patcher/name_lookup.h"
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

namespace {

// How a transfer meets the DNS server set of its attempt when libcurl cannot take the servers:
// every host it needs is looked up with the set's servers, and the answers are handed to libcurl.
// The url's host goes in with CURLOPT_RESOLVE (all its addresses) before the transfer starts; the
// host of a redirect, learnt from the Location header while the transfer runs, goes in with
// CURLOPT_CONNECT_TO (its first address), the one list libcurl reads again for each connection.
// Any other name libcurl would resolve is refused at the resolver's start, so the transfer fails
// with CURLE_COULDNT_RESOLVE_HOST instead of asking the system.
struct SetResolution {
  CURL* easy = nullptr;
  std::string servers;
  curl_slist* resolve = nullptr;
  curl_slist* connectTo = nullptr;  // starts with "::", an entry that changes nothing
  std::vector<std::string> redirectHosts;  // "host:port" mapped in connectTo
  long status = 0;                          // of the response whose headers are arriving
};

struct UrlHost {
  std::string host;  // as libcurl connects to it; IPv6 literals in brackets
  long port = 0;
};

std::optional<UrlHost> HostOf(const std::string& url, const std::string* base = nullptr) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<UrlHost> found;
  const bool parsed =
      (base == nullptr || curl_url_set(handle, CURLUPART_URL, base->c_str(), 0) == CURLUE_OK) &&
      curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* host = nullptr;
  char* port = nullptr;
  unsigned int hostFlags = 0;
#ifdef CURLU_PUNYCODE
  hostFlags = CURLU_PUNYCODE;
#endif
  if (parsed && curl_url_get(handle, CURLUPART_HOST, &host, hostFlags) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    found = UrlHost{host, std::strtol(port, nullptr, 10)};
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(handle);
  return found;
}

bool IsAddressLiteral(const std::string& host) {
  in6_addr address;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1;
  }
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

std::string Bracketed(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

std::string Key(const UrlHost& where) { return where.host + ":" + std::to_string(where.port); }

// The host of the url the transfer is about to connect to (the effective url, which libcurl moves
// to a redirect's target before connecting).
std::optional<UrlHost> CurrentHost(CURL* easy) {
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
    return std::nullopt;
  }
  return HostOf(url);
}

// CURLOPT_RESOLVER_START_FUNCTION: libcurl is about to resolve a name that is not in its cache.
int OnResolverStart(void*, void*, void* user) {
  const auto* set = static_cast<const SetResolution*>(user);
  const std::optional<UrlHost> where = CurrentHost(set->easy);
  if (!where) return 1;  // cannot tell which name: refused
  if (where->host.empty() || IsAddressLiteral(where->host)) return 0;
  // A redirect's host reaches an address literal through CURLOPT_CONNECT_TO.
  const std::string key = Key(*where);
  return std::find(set->redirectHosts.begin(), set->redirectHosts.end(), key) !=
                 set->redirectHosts.end()
             ? 0
             : 1;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// CURLOPT_HEADERFUNCTION: the host a redirect leads to is looked up before libcurl connects to it.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* set = static_cast<SetResolution*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    set->status = space == std::string_view::npos
                      ? 0
                      : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    return n;
  }
  if (set->status < 300 || set->status > 399 || !StartsWithNoCase(line, "location:")) return n;

  const std::string location(Trimmed(line.substr(9)));
  char* current = nullptr;
  if (location.empty() || curl_easy_getinfo(set->easy, CURLINFO_EFFECTIVE_URL, &current) !=
                              CURLE_OK || current == nullptr) {
    return n;
  }
  const std::string base(current);
  const std::optional<UrlHost> target = HostOf(location, &base);
  const std::optional<UrlHost> from = HostOf(base);
  if (!target || target->host.empty() || IsAddressLiteral(target->host)) return n;
  const std::string key = Key(*target);
  if ((from && Key(*from) == key) ||
      std::find(set->redirectHosts.begin(), set->redirectHosts.end(), key) !=
          set->redirectHosts.end()) {
    return n;
  }
  const NameLookup lookup = LookUpName(target->host, set->servers);
  if (!lookup.resolved) return n;  // the resolver's start refuses it
  const std::string entry = key + ":" + Bracketed(lookup.addresses.front()) + ":" +
                            std::to_string(target->port);
  // Appended behind the first entry, so the list libcurl holds stays the same list.
  curl_slist_append(set->connectTo, entry.c_str());
  set->redirectHosts.push_back(key);
  return n;
}

// A proxy from the environment resolves the names itself: the set has nothing to do then.
bool ProxyInEnvironment() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

void ApplyServerSet(CURL* easy, const std::string& servers) {
  auto* set = new SetResolution;
  set->easy = easy;
  set->servers = servers;
  set->connectTo = curl_slist_append(nullptr, "::");
  curl_easy_setopt(easy, CURLOPT_PRIVATE, set);
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, set->connectTo);
  curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, &OnResolverStart);
  curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, set);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, set);
}

SetResolution* ResolutionOf(CURL* easy) {
  void* set = nullptr;
  if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_PRIVATE, &set) != CURLE_OK) {
    return nullptr;
  }
  return static_cast<SetResolution*>(set);
}

}  // namespace

CURL* CreateEasyHandle(int attempt) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;

  std::string servers = DnsServersForAttempt(attempt);
  if (!servers.empty()) {
    CURLcode result = curl_easy_setopt(easy, CURLOPT_DNS_SERVERS, servers.c_str());
    if (result == CURLE_NOT_BUILT_IN || result == CURLE_UNKNOWN_OPTION) {
      // A libcurl without c-ares: the names are looked up here with the set's servers.
      static std::once_flag logged;
      std::call_once(logged, [result] {
        LogDebug("CreateEasyHandle(): CURLOPT_DNS_SERVERS is not available (%d / %s), names are "
                 "looked up with c-ares",
                 static_cast<int>(result), curl_easy_strerror(result));
      });
      if (!ProxyInEnvironment()) ApplyServerSet(easy, servers);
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
    ReleaseEasyHandle(easy);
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

void SetTransferUrl(CURL* easy, const std::string& url) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  SetResolution* set = ResolutionOf(easy);
  if (set == nullptr) return;
  const std::optional<UrlHost> where = HostOf(url);
  if (!where || where->host.empty() || IsAddressLiteral(where->host)) return;

  const NameLookup lookup = LookUpName(where->host, set->servers);
  if (!lookup.resolved) return;  // the resolver's start refuses it: CURLE_COULDNT_RESOLVE_HOST
  std::string entry = "+" + Key(*where) + ":";
  for (std::size_t i = 0; i < lookup.addresses.size(); ++i) {
    entry += (i == 0 ? "" : ",") + Bracketed(lookup.addresses[i]);
  }
  curl_slist* resolve = curl_slist_append(nullptr, entry.c_str());
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  curl_slist_free_all(set->resolve);
  set->resolve = resolve;
}

void ReleaseEasyHandle(CURL* easy) {
  if (easy == nullptr) return;
  SetResolution* set = ResolutionOf(easy);
  curl_easy_cleanup(easy);
  if (set != nullptr) {
    curl_slist_free_all(set->resolve);
    curl_slist_free_all(set->connectTo);
    delete set;
  }
}

MemoryDownloadHandler::MemoryDownloadHandler(CURL* easy, const std::string& url,
                                             std::int64_t* bytesCounter)
    : _easy(easy), _bytesCounter(bytesCounter) {
  SetTransferUrl(_easy, url);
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
  ReleaseEasyHandle(download->_easy);
  std::free(download->_buffer);
  delete download;
  download = nullptr;
}
