/*
 * Answers DNS questions on a loopback UDP socket from a table of names and addresses. Start binds
 * the socket, creates an eventfd and launches a thread running Serve, which hands each datagram to
 * Handle and sends back the bytes it returns, an empty string meaning no answer. The mutex guards
 * the records, the questions, the mode and the TTL, so these may change while the thread runs. The
 * descriptors and the port are outside it: Start sets them before the thread exists, and Stop
 * closes the descriptors only after joining it.
 */
#include "tests/services/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace services {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameSize = 255;  // on the wire: length bytes and the root included
constexpr std::size_t kMaxUdpAnswer = 512;
constexpr int kTypeA = 1;
constexpr int kTypeAaaa = 28;
constexpr int kClassIn = 1;
constexpr int kNoError = 0;
constexpr int kNxDomain = 3;
constexpr int kRefused = 5;

// Lower case (ASCII only, as DNS compares names), without one final dot.
std::string NormalizeName(const std::string& name) {
  // "Mixed.ORVIX.test." becomes "mixed.orvix.test". Add and QueriesFor go through here, while
  // Handle folds case as it parses, so names can be compared with plain ==.
  std::string normalized = name;
  if (!normalized.empty() && normalized.back() == '.') normalized.pop_back();
  for (char& c : normalized) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return normalized;
}

// High byte first, the order DNS uses on the wire: 0x0102 is appended as 01 02.
void AppendU16(std::string* out, unsigned value) {
  out->push_back(static_cast<char>((value >> 8) & 0xff));
  out->push_back(static_cast<char>(value & 0xff));
}

void AppendU32(std::string* out, std::uint32_t value) {
  AppendU16(out, value >> 16);
  AppendU16(out, value & 0xffff);
}

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

DnsResponder::DnsResponder() = default;

DnsResponder::~DnsResponder() { Stop(); }

// A failed step closes what was opened and starts no thread, so Start can be tried again and Stop
// finds nothing to do.
bool DnsResponder::Start(std::string* error) {
  if (thread_.joinable()) {
    *error = "the DNS responder is already running";
    return false;
  }
  // Non-blocking because Serve reads until nothing is left; a blocking recvfrom would hang there
  // and miss the wake-up from Stop.
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_ < 0) {
    *error = ErrnoText("socket");
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is 0 here, so the kernel picks a free one; getsockname then writes the chosen port
  // into the same struct.
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = ErrnoText("bind");
    close(socket_);
    socket_ = -1;
    return false;
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    *error = ErrnoText("eventfd");
    close(socket_);
    socket_ = -1;
    return false;
  }
  // Must be set before the thread starts. Stop does not reset it, so Address() still names the old
  // port afterwards.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void DnsResponder::Stop() {
  // Covers a second Stop, a Stop before any Start, and the destructor after an explicit Stop.
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  // The eventfd cannot be full after a single write; the thread wakes up either way.
  if (write(wake_, &one, sizeof one) < 0) std::perror("DnsResponder: eventfd write");
  // The join comes before the closes: a thread still in poll or recvfrom must not see its
  // descriptor numbers closed or reused.
  thread_.join();
  close(wake_);
  close(socket_);
  wake_ = -1;
  socket_ = -1;
}

int DnsResponder::Port() const { return port_; }

std::string DnsResponder::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void DnsResponder::Add(const std::string& name, const std::string& address) {
  Record record{NormalizeName(name), 0, {}};
  unsigned char bytes[16];
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    record.type = kTypeA;
    record.data.assign(reinterpret_cast<const char*>(bytes), 4);
  } else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    record.type = kTypeAaaa;
    record.data.assign(reinterpret_cast<const char*>(bytes), 16);
  } else {
    std::fprintf(stderr, "DnsResponder::Add: \"%s\" is not an IP address\n", address.c_str());
    std::abort();
  }
  // The address is already parsed, so the lock covers just the append, which Handle may otherwise
  // meet halfway through its scan.
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(std::move(record));
}

void DnsResponder::SetMode(Mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

void DnsResponder::SetTtl(std::uint32_t seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  ttl_ = seconds;
}

std::vector<DnsQuery> DnsResponder::Queries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

std::size_t DnsResponder::QueriesFor(const std::string& name) const {
  const std::string normalized = NormalizeName(name);
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      queries_.begin(), queries_.end(), [&](const DnsQuery& q) { return q.name == normalized; }));
}

void DnsResponder::Serve() {
  // The largest UDP payload, so that no datagram is cut short and read as a shorter one.
  std::vector<unsigned char> buffer(65536);
  pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("DnsResponder: poll");
      return;
    }
    // The eventfd is looked at first and is never read, so once Stop has written to it, datagrams
    // still waiting stay unanswered.
    if (fds[1].revents != 0) return;
    for (;;) {
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      ssize_t got = recvfrom(socket_, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (got < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN: nothing more for now
      }
      // A copy of its own size, so that a sanitizer sees any read past the datagram.
      const std::vector<unsigned char> packet(buffer.begin(), buffer.begin() + got);
      const std::string reply = Handle(packet.data(), packet.size());
      if (reply.empty()) continue;
      // A lost answer is what UDP allows; the client asks again or times out.
      sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
             fromLength);
    }
  }
}

std::string DnsResponder::Handle(const unsigned char* packet, std::size_t size) {
  if (size < kHeaderSize) return {};
  const unsigned flags = packet[2];
  if ((flags & 0x80) != 0) return {};         // a response
  if (((flags >> 3) & 0x0f) != 0) return {};  // not a standard query
  if (((packet[4] << 8) | packet[5]) != 1) return {};

  // The question's name: plain labels only, no compression pointers (nor the reserved label
  // types). A dot inside a label would make it match another name, so it is refused too.
  std::string name;
  std::size_t at = kHeaderSize;
  for (;;) {
    if (at >= size) return {};
    const std::size_t label = packet[at++];
    if (label == 0) break;
    if ((label & 0xc0) != 0) return {};
    // `at` is at most `size` here, so the subtraction cannot wrap.
    if (label > size - at) return {};
    // Counts the wire bytes up to the end of this label. Three labels of 63 bring `at` to 205
    // after the fourth length byte: a label of 61 gives 254 and passes, one of 62 gives 255 and is
    // refused.
    if (at + label - kHeaderSize >= kMaxNameSize) return {};  // the root byte must fit as well
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < label; ++i) {
      char c = static_cast<char>(packet[at + i]);
      if (c == '.') return {};
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      name += c;
    }
    at += label;
  }
  if (size - at < 4) return {};
  const int type = (packet[at] << 8) | packet[at + 1];
  const int qclass = (packet[at + 2] << 8) | packet[at + 3];
  if (qclass != kClassIn) return {};
  const std::size_t questionEnd = at + 4;

  Mode mode;
  std::uint32_t ttl;
  bool known = false;
  std::vector<std::string> answers;
  {
    // The question is recorded before any reply is sent, so a client holding its answer will find
    // the question in Queries(). Mode, TTL and matching data are copied out together, and the
    // reply is built without the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    queries_.push_back(DnsQuery{name, type});
    mode = mode_;
    ttl = ttl_;
    for (const Record& record : records_) {
      if (record.name != name) continue;
      // Set for a record of any type, which separates a name lacking the asked type (NOERROR, no
      // answers) from an unknown one (NXDOMAIN).
      known = true;
      if (record.type == type) answers.push_back(record.data);
    }
  }
  if (mode == Mode::kSilent) return {};

  int rcode = kNoError;
  if (mode == Mode::kRefuse) {
    rcode = kRefused;
    answers.clear();
  } else if (!known) {
    rcode = kNxDomain;
  }

  std::string reply;
  reply.push_back(static_cast<char>(packet[0]));  // the ID
  reply.push_back(static_cast<char>(packet[1]));
  unsigned replyFlags = 0x80 | 0x04 | (flags & 0x01);  // QR, AA, RD as asked
  reply.push_back(static_cast<char>(replyFlags));
  reply.push_back(static_cast<char>(0x80 | rcode));  // RA
  AppendU16(&reply, 1);                              // QDCOUNT
  AppendU16(&reply, 0);                              // ANCOUNT, set below
  AppendU16(&reply, 0);                              // NSCOUNT
  AppendU16(&reply, 0);                              // ARCOUNT
  // Echoes the question byte for byte, keeping the client's letter case and leaving out whatever
  // followed it.
  reply.append(reinterpret_cast<const char*>(packet) + kHeaderSize, questionEnd - kHeaderSize);
  unsigned count = 0;
  for (const std::string& data : answers) {
    // The 12 is the fixed part of a record: name pointer 2, type 2, class 2, TTL 4, length 2. An A
    // record thus takes 16 bytes and an AAAA record 28.
    if (reply.size() + 12 + data.size() > kMaxUdpAnswer) {
      reply[2] = static_cast<char>(replyFlags | 0x02);  // TC
      break;
    }
    // The top two bits mark a pointer; the rest is offset 12, where the question's name starts
    // right after the header.
    AppendU16(&reply, 0xc00c);  // the name of the question
    AppendU16(&reply, static_cast<unsigned>(type));
    AppendU16(&reply, kClassIn);
    AppendU32(&reply, ttl);
    AppendU16(&reply, static_cast<unsigned>(data.size()));
    reply += data;
    ++count;
  }
  // Patched in last, because the count is only known once the size limit has had its say.
  reply[6] = static_cast<char>(count >> 8);
  reply[7] = static_cast<char>(count & 0xff);
  return reply;
}

}  // namespace services
