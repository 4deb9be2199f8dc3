// HTTP transfers: the one factory of easy handles, which picks the DNS servers by attempt number,
// and the downloads that are taken whole into memory (the manifest, the launcher's own update, the
// runtime installer). Everything runs on the worker thread, on the window's one multi handle.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The DNS servers of an attempt, "primary,secondary" as CURLOPT_DNS_SERVERS takes them:
// 1 both of resolver A, 2 both of resolver B, 3 the two primaries, 4 the two secondaries; empty
// for any other attempt (the system's resolver).
std::string DnsServersForAttempt(int attempt);

// A new easy handle for `attempt` that follows redirects; null when libcurl cannot make one.
// Release it with ReleaseEasyHandle; its CURLOPT_PRIVATE, CURLOPT_HEADERFUNCTION and
// CURLOPT_CONNECT_TO belong to this module.
//
// Where this libcurl cannot take DNS servers (no c-ares; logged once per run), a handle of
// attempts 1 to 4 resolves every host it meets with exactly the servers of its set (name_lookup.h):
// the url's host when SetTransferUrl is called, a redirect's host when its Location arrives. A
// host the set cannot resolve ends the transfer with CURLE_COULDNT_RESOLVE_HOST; the system's
// resolver is never asked. Other attempts, and every attempt when the environment names an https
// proxy, resolve names the system's way.
//
// The transfer and every redirect are held to https: another scheme ends the transfer with
// CURLE_UNSUPPORTED_PROTOCOL before anything is sent. A transfer that stays below
// platform::LowSpeedLimit() bytes/s for platform::LowSpeedTime() seconds ends with
// CURLE_OPERATION_TIMEDOUT.
CURL* CreateEasyHandle(int attempt);

// Sets the handle's CURLOPT_URL and, for a handle that resolves with its set, looks the url's
// host up (blocking for at most kNameLookupBound, unless the answer is kept).
void SetTransferUrl(CURL* easy, const std::string& url);

// curl_easy_cleanup and whatever CreateEasyHandle attached. Null is ignored.
void ReleaseEasyHandle(CURL* easy);

// Tests only: lets the handles made from now on fetch file:// urls too; redirects stay https only.
void AllowFileUrlsForTesting(bool allow);

// A download received whole into one malloc buffer.
struct MemoryDownloadHandler {
  CURL* _easy = nullptr;
  std::int64_t* _bytesCounter = nullptr;
  char* _dataEnd = nullptr;
  char* _capacityEnd = nullptr;
  char* _buffer = nullptr;  // null until the first bytes arrive

  // Takes the easy handle (already added to the multi handle) and sets its url and callback.
  MemoryDownloadHandler(CURL* easy, const std::string& url, std::int64_t* bytesCounter);
  MemoryDownloadHandler(const MemoryDownloadHandler&) = delete;
  MemoryDownloadHandler& operator=(const MemoryDownloadHandler&) = delete;

  // libcurl's write callback; `user` is the handler. Returns the bytes taken, 0 to abort.
  static std::size_t onIncomingData(char* data, std::size_t size, std::size_t count, void* user);
};

// Cleans up the easy handle (which also takes it off its multi handle), frees the buffer, deletes
// the handler and sets `download` to null. Null is ignored.
void ReleaseMemoryDownload(MemoryDownloadHandler*& download);
