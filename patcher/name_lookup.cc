/*
 * Resolves a host name through a c-ares channel that is made, driven with poll and destroyed
 * within one blocking call, and keeps the outcome in a process-wide map. LookUpName takes the
 * mutex, returns a kept result that has not expired, and otherwise runs Ask and stores what it
 * gives, success or failure alike. Ask starts the query and then alternates between poll and
 * ares_process_fd until OnAddresses marks the Pending record on Ask's stack as done, or the
 * deadline cancels the query. As the mutex is held throughout, lookups of different names also run
 * one after another.
 */
#include "patcher/name_lookup.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "shell/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// c-ares's own sockets are made without close-on-exec; these are made with it, so that a program
// the launcher starts meanwhile never inherits one. With functions of its own given, c-ares leaves
// the sockets' flags to them: they are non-blocking from the start.
ares_socket_t OpenSocket(int domain, int type, int protocol, void*) {
  return socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}
int CloseSocket(ares_socket_t socket, void*) { return close(socket); }
int ConnectSocket(ares_socket_t socket, const sockaddr* address, ares_socklen_t length, void*) {
  return connect(socket, address, length);
}
ares_ssize_t ReceiveFrom(ares_socket_t socket, void* buffer, std::size_t size, int flags,
                         sockaddr* from, ares_socklen_t* fromLength, void*) {
  return recvfrom(socket, buffer, size, flags, from, fromLength);
}
ares_ssize_t SendVector(ares_socket_t socket, const iovec* vector, int count, void*) {
  return writev(socket, vector, count);
}
constexpr ares_socket_functions kSocketFunctions{OpenSocket, CloseSocket, ConnectSocket,
                                                  ReceiveFrom, SendVector};

// Written by OnAddresses through a plain pointer while c-ares works, so it has to stay alive until
// the channel is destroyed.
struct Pending {
  bool done = false;
  NameLookup result;
};

// Any family other than IPv4 and IPv6 leaves the buffer zeroed and gives an empty string, which
// OnAddresses skips.
std::string NumericAddress(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
              sizeof(text));
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof(text));
  }
  return text;
}

// c-ares may call this from within ares_getaddrinfo itself, for example when the hosts file has
// the name; the loop in Ask then never runs.
void OnAddresses(void* arg, int status, int, ares_addrinfo* answer) {
  auto* pending = static_cast<Pending*>(arg);
  pending->done = true;
  if (status == ARES_SUCCESS && answer != nullptr) {
    for (const ares_addrinfo_node* node = answer->nodes; node != nullptr; node = node->ai_next) {
      std::string address = NumericAddress(node->ai_addr);
      // The first occurrence stays in its place, so the order of preference survives: A, B, A
      // becomes A, B.
      if (!address.empty() && std::find(pending->result.addresses.begin(),
                                        pending->result.addresses.end(),
                                        address) == pending->result.addresses.end()) {
        pending->result.addresses.push_back(std::move(address));
      }
    }
    // A successful status is not enough: an answer without a usable address counts as a failure.
    pending->result.resolved = !pending->result.addresses.empty();
    if (!pending->result.resolved) pending->result.error = "no address in the answer";
  } else {
    pending->result.error = status == ARES_ECANCELLED ? "no answer in time" : ares_strerror(status);
  }
  // The callback owns the answer. The addresses were copied into strings above, so nothing points
  // into it any more.
  if (answer != nullptr) ares_freeaddrinfo(answer);
}

NameLookup Ask(const std::string& host, const std::string& servers) {
  static std::once_flag initialised;
  static int libraryStatus = ARES_SUCCESS;
  // Runs once per process. If it fails, the stored status makes each later lookup fail with the
  // same text.
  std::call_once(initialised, [] { libraryStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  NameLookup failed;
  if (libraryStatus != ARES_SUCCESS) {
    failed.error = ares_strerror(libraryStatus);
    return failed;
  }

  ares_options options{};
  options.flags = ARES_FLAG_NOSEARCH;
  options.timeout = 500;  // ms; doubled for the second round
  options.tries = 2;
  options.ndots = 1;
  options.ndomains = 0;
  // "f" is the hosts file and "b" the DNS servers, tried in this order. The option takes a pointer
  // to writable characters, hence the array.
  char lookups[] = "fb";
  options.lookups = lookups;
  ares_channel channel = nullptr;
  const int optionMask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
                         ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_NOROTATE;
  int status = ares_init_options(&channel, &options, optionMask);
  if (status != ARES_SUCCESS) {
    failed.error = ares_strerror(status);
    return failed;
  }
  // Has to come before the query, which opens the first socket. The table has static storage and
  // so outlives the channel.
  ares_set_socket_functions(channel, &kSocketFunctions, nullptr);
  // Replaces the servers that ares_init_options took from the system's configuration.
  status = ares_set_servers_ports_csv(channel, servers.c_str());
  if (status != ARES_SUCCESS) {
    ares_destroy(channel);
    failed.error = "the DNS servers are not usable (" + std::string(ares_strerror(status)) + ")";
    return failed;
  }

  Pending pending;
  ares_addrinfo_hints hints{};
  // Asks for both IPv4 and IPv6 addresses.
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, &OnAddresses, &pending);

  const Clock::time_point deadline = Clock::now() + kNameLookupBound;
  while (!pending.done) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      // The callback runs inside this call, so the error text is in place before the loop is left.
      ares_cancel(channel);  // completes the lookup with ARES_ECANCELLED
      break;
    }
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      // Only sockets with something to wait for are copied, so an index into fds is not an index
      // into sockets.
      if (events != 0) fds[count++] = pollfd{sockets[i], events, 0};
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    timeval maximum{static_cast<time_t>(left.count() / 1000000),
                    static_cast<suseconds_t>(left.count() % 1000000)};
    timeval wait{};
    ares_timeout(channel, &maximum, &wait);
    // Microseconds are rounded up, so that poll does not wake just before a time-out is due: 1500
    // us gives (1500 + 999) / 1000 = 2 ms.
    const int waitMs = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
    const int ready = poll(fds, count, waitMs);
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // An error or a hang-up is passed on as readable, so that c-ares meets it when it reads;
      // otherwise poll would report it again at once.
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      if (readable || writable) {
        ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                        writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
  }
  ares_destroy(channel);
  return pending.result;
}

struct Kept {
  NameLookup lookup;
  Clock::time_point until;
};

std::mutex g_keptMutex;
std::map<std::pair<std::string, std::string>, Kept> g_kept;  // by servers and lower-case host

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

NameLookup LookUpName(const std::string& host, const std::string& servers) {
  // The server list is compared as it stands: the same servers in another order make a separate
  // entry.
  const std::pair<std::string, std::string> key{servers, Lower(host)};
  // Held across the lookup: transfers that need the same name wait for one answer instead of
  // asking again.
  std::lock_guard<std::mutex> lock(g_keptMutex);
  const Clock::time_point now = Clock::now();
  if (auto found = g_kept.find(key); found != g_kept.end()) {
    if (found->second.until > now) return found->second.lookup;
    g_kept.erase(found);
  }
  NameLookup lookup = Ask(host, servers);
  if (lookup.resolved) {
    std::string addresses;
    for (const std::string& address : lookup.addresses) {
      addresses += (addresses.empty() ? "" : ", ") + address;
    }
    LogDebug("Resolved %s with the DNS servers %s: %s", host.c_str(), servers.c_str(),
             addresses.c_str());
  } else {
    LogDebug("Cannot resolve %s with the DNS servers %s: %s", host.c_str(), servers.c_str(),
             lookup.error.c_str());
  }
  // The clock is read again because Ask may have taken seconds; the lifetime counts from the end
  // of the lookup.
  const Clock::time_point keptUntil =
      Clock::now() + (lookup.resolved ? std::chrono::duration_cast<Clock::duration>(
                                            kNameAnswerLifetime)
                                      : std::chrono::duration_cast<Clock::duration>(
                                            kNameFailureLifetime));
  // Expired entries go when the map grows; a launcher meets only a few names.
  if (g_kept.size() >= 256) {
    // Entries that are still valid stay, so the map can grow beyond 256.
    for (auto it = g_kept.begin(); it != g_kept.end();) {
      it = it->second.until <= now ? g_kept.erase(it) : std::next(it);
    }
  }
  g_kept[key] = Kept{lookup, keptUntil};
  return lookup;
}

void ForgetLookedUpNamesForTesting() {
  std::lock_guard<std::mutex> lock(g_keptMutex);
  g_kept.clear();
}
