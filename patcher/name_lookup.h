// Host name lookups against two given DNS servers, with c-ares: how a transfer uses the DNS server
// set of its attempt when libcurl cannot take the servers itself. Lookups block the calling thread
// for at most kNameLookupBound.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// The longest a lookup takes: two rounds over both servers (0.5 s, then 1 s each).
inline constexpr std::chrono::milliseconds kNameLookupBound{3000};

// How long an answer is used again (as long as libcurl keeps its own), and a failure.
inline constexpr std::chrono::seconds kNameAnswerLifetime{60};
inline constexpr std::chrono::seconds kNameFailureLifetime{10};

struct NameLookup {
  bool resolved = false;
  // Numeric addresses, the preferred first (c-ares sorts them as getaddrinfo does).
  std::vector<std::string> addresses;
  std::string error;  // why the name was not resolved
};

// Looks `host` up in the hosts file, then asks exactly the servers of `servers`
// ("ADDRESS[:PORT],ADDRESS[:PORT]"), without search domains. The result is kept per servers and
// host: an answer for kNameAnswerLifetime, a failure for kNameFailureLifetime. Thread-safe.
NameLookup LookUpName(const std::string& host, const std::string& servers);

// Tests only: forgets every kept result.
void ForgetLookedUpNamesForTesting();
