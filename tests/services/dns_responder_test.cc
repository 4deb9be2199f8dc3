// The DNS responder as c-ares sees it (answers, unknown names, refusals, silence, the record of
// questions), and on raw packets: the exact answer, and malformed packets that get none.
#include "tests/services/dns_responder.h"

#include <ares.h>
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using services::DnsQuery;
using services::DnsResponder;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr int kA = 1;
constexpr int kAaaa = 28;

// DnsQuery has no operator==, so the tests compare its two fields through this matcher.
MATCHER_P2(IsQuery, name, type, "") { return arg.name == name && arg.type == type; }

// What ares_getaddrinfo found: its status and the addresses of each family in the order given.
struct Lookup {
  // Not a c-ares status (ARES_SUCCESS is 0), so Resolve can loop until OnAddrInfo replaces it.
  int status = -1;
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  std::vector<int> ttls;
};

// `arg` is the Lookup on Resolve's stack, which must therefore outlive the channel's pending
// query. The status is stored even when there is no result, since that is what ends Resolve's
// loop.
void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->status = status;
  if (result == nullptr) return;
  for (ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (node->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(node->ai_addr)->sin_addr, text,
                sizeof text);
      lookup->v4.push_back(text);
    } else if (node->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(node->ai_addr)->sin6_addr, text,
                sizeof text);
      lookup->v6.push_back(text);
    }
    lookup->ttls.push_back(node->ai_ttl);
  }
  // The callback owns the result, so the addresses are copied out as text before it is freed.
  ares_freeaddrinfo(result);
}

// One lookup of `name` against the server `server` ("127.0.0.1:PORT") alone: one try of 300 ms,
// no search domains, no hosts file, results in the order the server gave them.
Lookup Resolve(const std::string& server, const std::string& name, int family, bool edns) {
  Lookup lookup;
  ares_options options{};
  options.timeout = 300;
  options.tries = 1;
  options.domains = nullptr;
  options.ndomains = 0;
  // A mutable array, because the options field is a plain char*. "b" selects DNS lookups only.
  char lookups[] = "b";
  options.lookups = lookups;
  options.flags = edns ? ARES_FLAG_EDNS : 0;
  // c-ares reads only the fields named in the mask. ARES_OPT_DOMAINS with a count of 0 is what
  // switches off the machine's own search list, and ARES_OPT_FLAGS makes a zero `flags` an
  // explicit choice.
  const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS |
                   ARES_OPT_FLAGS;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS) {
    ADD_FAILURE() << "ares_init_options failed";
    return lookup;
  }
  if (int status = ares_set_servers_ports_csv(channel, server.c_str()); status != ARES_SUCCESS) {
    ADD_FAILURE() << "ares_set_servers_ports_csv: " << ares_strerror(status);
    ares_destroy(channel);
    return lookup;
  }
  ares_addrinfo_hints hints{};
  // AF_UNSPEC makes c-ares send two questions, A and AAAA; a single family sends one.
  hints.ai_family = family;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(channel, name.c_str(), nullptr, &hints, OnAddrInfo, &lookup);
  // c-ares does no waiting of its own here: each round asks which sockets it cares about, polls
  // them for as long as its next time-out allows, and hands the outcome back. The callback runs
  // inside one of these calls, or already inside ares_getaddrinfo.
  while (lookup.status == -1) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back(pollfd{sockets[i], events, 0});
    }
    timeval wait{};
    timeval* next = ares_timeout(channel, nullptr, &wait);
    // Microseconds are rounded up: 299400 us becomes 300 ms. Rounded down, poll would return just
    // before the deadline and the loop would spin until it passed.
    const int ms = next == nullptr ? 1000
                                   : static_cast<int>(next->tv_sec * 1000 +
                                                      (next->tv_usec + 999) / 1000);
    if (poll(fds.data(), fds.size(), ms) <= 0) {
      // With no socket to report, this call only lets c-ares expire queries. It is what finishes a
      // lookup against a silent server.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (const pollfd& fd : fds) {
      // Errors count as readable because c-ares learns of them by trying to read the socket.
      const bool readable = (fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fd.revents & POLLOUT) != 0;
      ares_process_fd(channel, readable ? fd.fd : ARES_SOCKET_BAD,
                      writable ? fd.fd : ARES_SOCKET_BAD);
    }
  }
  ares_destroy(channel);
  return lookup;
}

class DnsResponderTest : public ::testing::Test {
 protected:
  // Once for the whole suite, before any test creates a channel, and paired with the cleanup
  // below.
  static void SetUpTestSuite() { ares_library_init(ARES_LIB_INIT_ALL); }
  static void TearDownTestSuite() { ares_library_cleanup(); }
};

TEST_F(DnsResponderTest, AnswersKnownNamesThroughCares) {
  // One lookup and everything it should leave behind. `status` is a matcher rather than a number
  // so that a row can accept more than one outcome, as the refusing one does.
  struct Case {
    const char* what;
    DnsResponder::Mode mode;
    std::string name;
    int family;
    bool edns;
    ::testing::Matcher<int> status;
    std::vector<std::string> v4;
    std::vector<std::string> v6;
    std::vector<DnsQuery> queries;  // in any order: c-ares asks for A and AAAA at once
    // Equal to the responder's own default; the first row asks for 300 to show that SetTtl reaches
    // the answers.
    std::uint32_t ttl = 60;
  };
  const std::string kFiles = "files.orvix.test";
  const std::vector<Case> cases = {
      {"both families, every address in order",
       DnsResponder::Mode::kAnswer,
       kFiles,
       AF_UNSPEC,
       false,
       ARES_SUCCESS,
       {"192.0.2.10", "192.0.2.11"},
       {"2001:db8::10"},
       {{kFiles, kA}, {kFiles, kAaaa}},
       300},
      {"IPv6 only, with an EDNS OPT record in the query",
       DnsResponder::Mode::kAnswer,
       kFiles,
       AF_INET6,
       true,
       ARES_SUCCESS,
       {},
       {"2001:db8::10"},
       {{kFiles, kAaaa}}},
      {"names compare without case or final dot, recorded in lower case",
       DnsResponder::Mode::kAnswer,
       "MiXeD.Orvix.TEST.",
       AF_INET,
       false,
       ARES_SUCCESS,
       {"198.51.100.7"},
       {},
       {{"mixed.orvix.test", kA}}},
      {"a known name without records of the family: no data, not unknown",
       DnsResponder::Mode::kAnswer,
       "mixed.orvix.test",
       AF_INET6,
       false,
       ARES_ENODATA,
       {},
       {},
       {{"mixed.orvix.test", kAaaa}}},
      {"an unknown name",
       DnsResponder::Mode::kAnswer,
       "nowhere.orvix.test",
       AF_UNSPEC,
       false,
       ARES_ENOTFOUND,
       {},
       {},
       {{"nowhere.orvix.test", kA}, {"nowhere.orvix.test", kAaaa}}},
      // c-ares 1.18 reports a refusal by its only server as "could not contact DNS servers".
      {"refusing",
       DnsResponder::Mode::kRefuse,
       kFiles,
       AF_INET,
       false,
       AnyOf(ARES_EREFUSED, ARES_ECONNREFUSED),
       {},
       {},
       {{kFiles, kA}}},
      {"silent",
       DnsResponder::Mode::kSilent,
       kFiles,
       AF_UNSPEC,
       false,
       ARES_ETIMEOUT,
       {},
       {},
       {{kFiles, kA}, {kFiles, kAaaa}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh responder for each row, so that the recorded questions belong to this lookup alone.
    DnsResponder dns;
    // The AAAA record sits between the two A records on purpose: picking by type must skip it and
    // still keep .10 before .11.
    dns.Add(kFiles, "192.0.2.10");
    dns.Add(kFiles, "2001:db8::10");
    dns.Add(kFiles, "192.0.2.11");
    // Added with capitals and a final dot, while the rows ask in other spellings, so both sides
    // have to be normalized for a match.
    dns.Add("Mixed.ORVIX.test.", "198.51.100.7");
    dns.SetMode(c.mode);
    dns.SetTtl(c.ttl);
    std::string error;
    ASSERT_TRUE(dns.Start(&error)) << error;

    const Lookup lookup = Resolve(dns.Address(), c.name, c.family, c.edns);
    EXPECT_THAT(lookup.status, c.status) << ares_strerror(lookup.status);
    EXPECT_EQ(lookup.v4, c.v4);
    EXPECT_EQ(lookup.v6, c.v6);
    // Checks nothing when the lookup failed, as there are then no nodes and no TTLs.
    for (int ttl : lookup.ttls) EXPECT_EQ(ttl, static_cast<int>(c.ttl));

    std::vector<::testing::Matcher<DnsQuery>> expected;
    for (const DnsQuery& q : c.queries) expected.push_back(IsQuery(q.name, q.type));
    // Exact as a multiset: a repeated or stray question fails the row too. One try per lookup
    // keeps c-ares from asking again.
    EXPECT_THAT(dns.Queries(), UnorderedElementsAreArray(expected));
    const std::string asked = c.queries.front().name;
    // All the questions of a row carry the same name, so the count for the first one's name is the
    // size of the list.
    EXPECT_EQ(dns.QueriesFor(asked), c.queries.size());
    // A longer name ending in a recorded one must not count: the whole name is compared, not a
    // suffix.
    EXPECT_EQ(dns.QueriesFor("WWW." + asked), 0u);
  }
}

TEST_F(DnsResponderTest, StartsOnceStopsTwiceAndThenNoLongerAnswers) {
  DnsResponder dns;
  dns.Add("files.orvix.test", "192.0.2.10");
  std::string error;
  ASSERT_TRUE(dns.Start(&error)) << error;
  EXPECT_GT(dns.Port(), 0);
  EXPECT_EQ(dns.Address(), "127.0.0.1:" + std::to_string(dns.Port()));
  // The refused second Start must leave the running server alone; the lookup below shows that it
  // still answers.
  EXPECT_FALSE(dns.Start(&error));
  // The first Start succeeded and left `error` empty, so any text in it comes from the second.
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(Resolve(dns.Address(), "files.orvix.test", AF_INET, false).status, ARES_SUCCESS);

  dns.Stop();
  dns.Stop();
  // Address() keeps the old port after Stop, so this asks exactly where the server used to be.
  // Which error c-ares reports is left open.
  EXPECT_NE(Resolve(dns.Address(), "files.orvix.test", AF_INET, false).status, ARES_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Raw packets

std::string Header(std::uint16_t id, std::uint8_t flags1, std::uint16_t qdcount,
                   std::uint16_t arcount = 0) {
  // The 12 header bytes, two-byte fields high byte first. `flags1` holds QR (0x80), the opcode
  // (from bit 3 up) and RD (0x01). The braces build the string from a list of characters, so zero
  // bytes are kept.
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xff),
                     static_cast<char>(flags1), 0,
                     static_cast<char>(qdcount >> 8), static_cast<char>(qdcount & 0xff),
                     0, 0, 0, 0,
                     static_cast<char>(arcount >> 8), static_cast<char>(arcount & 0xff)};
}

// Takes ints so that values above 127, such as 0xc0, can be written without a cast at each use.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// "\5files\5orvix\4test\0" with the given case.
std::string WireName(const std::string& files = "files") {
  // The length byte is fixed at 5, so `files` must have five characters; it varies only in letter
  // case. The closing zero is added as a string of its own, because a literal converted to
  // std::string stops at its first NUL.
  return "\x05" + files + "\x05orvix\x04test" + std::string(1, '\0');
}

std::string TypeClass(int type, int qclass = 1) {
  // Type 28 and class 1 give 00 1c 00 01.
  return Bytes({type >> 8, type & 0xff, qclass >> 8, qclass & 0xff});
}

TEST_F(DnsResponderTest, AnswersOnTheWireAndDropsMalformedPackets) {
  DnsResponder dns;
  dns.Add("files.orvix.test", "192.0.2.10");
  dns.Add("files.orvix.test", "192.0.2.11");
  dns.Add("files.orvix.test", "2001:db8::10");
  std::string error;
  ASSERT_TRUE(dns.Start(&error)) << error;

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval guard{30, 0};  // only so that a missing answer fails instead of hanging
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<std::uint16_t>(dns.Port()));
  // Connecting a UDP socket sends nothing; it fixes the peer, so that send and recv need no
  // address and datagrams from elsewhere are filtered out.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  // An ASSERT inside a lambda leaves only the lambda, and needs it to return void.
  auto send_packet = [&](const std::string& packet) {
    ASSERT_EQ(send(fd, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  };
  // The next datagram that comes back.
  auto receive = [&] {
    std::string buffer(65536, '\0');
    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    // A time-out yields an empty string, which then fails the comparison with the expected answer.
    buffer.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return buffer;
  };

  const std::string question = WireName() + TypeClass(kA);
  const std::string nul(1, '\0');
  std::string longName;
  // Each round adds a length byte and 63 letters, 64 bytes, so four rounds make 256 before the
  // root byte. Handle gives up at the fourth label, where 205 + 63 - 12 = 256 is past the limit.
  for (int i = 0; i < 4; ++i) longName += "\x3f" + std::string(63, 'a');  // 256 bytes and more
  longName += std::string(1, '\0');
  // Each packet breaks one rule of Handle. The filler lengths match the offending byte: 0xc0 is
  // 192, that is 0x0c plus 191 letters, and 0x45 is 69. Literals are split after an escape such as
  // "\x05" when the next letter is a hex digit, which would otherwise be read as part of it.
  const struct {
    const char* what;
    std::string packet;
  } malformed[] = {
      {"empty", ""},
      {"shorter than a header", Header(1, 0x01, 1).substr(0, 7)},
      {"a header without its question", Header(2, 0x01, 1)},
      {"no question", Header(3, 0x01, 0) + question},
      {"two questions", Header(4, 0x01, 2) + question + question},
      // Followed by bytes that, read as a label of that length, would end a valid question.
      {"a compression pointer to itself",
       Header(5, 0x01, 1) + Bytes({0xc0, 0x0c}) + std::string(191, 'a') + nul + TypeClass(kA)},
      {"a pointer after a label", Header(6, 0x01, 1) + "\x05" "files" + Bytes({0xc0, 0x0c}) +
                                      std::string(191, 'a') + nul + TypeClass(kA)},
      {"a reserved label type",
       Header(7, 0x01, 1) + Bytes({0x45}) + std::string(69, 'a') + nul + TypeClass(kA)},
      {"a label running past the end", Header(8, 0x01, 1) + "\x3f" "files"},
      {"a name without its end", Header(9, 0x01, 1) + "\x05" "files\x05orvix"},
      {"no room for type and class", Header(10, 0x01, 1) + WireName() + Bytes({0, 1, 0})},
      {"a name over 255 bytes", Header(11, 0x01, 1) + longName + TypeClass(kA)},
      {"a dot inside a label", Header(12, 0x01, 1) + "\x0b" "files.orvix\x04test" +
                                   std::string(1, '\0') + TypeClass(kA)},
      {"class CH", Header(13, 0x01, 1) + WireName() + TypeClass(kA, 3)},
      {"a response", Header(14, 0x81, 1) + question},
      {"opcode STATUS", Header(15, 0x10 | 0x01, 1) + question},
  };
  for (const auto& m : malformed) send_packet(m.packet);

  // The first datagram back must answer this query, sent after all the others: so none of them
  // got an answer. It asks without recursion, in mixed case, with an EDNS OPT record.
  const std::string asked = WireName("FiLeS") + TypeClass(kA);
  // An empty root name, type 41, a UDP size of 0x04d0 (1232), four zero bytes and no data. The
  // advertised size does not raise the responder's 512-byte limit.
  const std::string opt = Bytes({0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0});
  send_packet(Header(0x4242, 0x00, 1, 1) + asked + opt);
  // The fixed 12 bytes in front of each IPv4 address: pointer to offset 12, type 1, class 1, TTL
  // 60, length 4.
  const std::string answerA = Bytes({0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
  // 0x84 is QR and AA with RD left clear as asked, and 0x80 is RA with NOERROR. The question
  // returns in its mixed case, and the last count is 0 because the OPT record is not echoed.
  EXPECT_EQ(receive(), Bytes({0x42, 0x42, 0x84, 0x80, 0, 1, 0, 2, 0, 0, 0, 0}) + asked +
                           answerA + Bytes({192, 0, 2, 10}) + answerA + Bytes({192, 0, 2, 11}));

  // With recursion desired, an AAAA question, a TTL of its own.
  dns.SetTtl(0x01020304);
  const std::string asked6 = WireName() + TypeClass(kAaaa);
  send_packet(Header(0x0102, 0x01, 1) + asked6);
  EXPECT_EQ(receive(), Bytes({0x01, 0x02, 0x85, 0x80, 0, 1, 0, 1, 0, 0, 0, 0}) + asked6 +
                           Bytes({0xc0, 0x0c, 0, 28, 0, 1, 1, 2, 3, 4, 0, 16, 0x20, 0x01, 0x0d,
                                  0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}));

  // An unknown name and a type the name has no records of; then refusing.
  const std::string unknown = "\x07nowhere" + std::string(1, '\0') + TypeClass(kA);
  send_packet(Header(0x0003, 0x01, 1) + unknown);
  // 0x83 is RA plus NXDOMAIN (3). The MX question below gets 0x80 instead, since its name is known
  // and merely has no record of type 15.
  EXPECT_EQ(receive(), Bytes({0, 3, 0x85, 0x83, 0, 1, 0, 0, 0, 0, 0, 0}) + unknown);
  const std::string mx = WireName() + TypeClass(15);
  send_packet(Header(0x0004, 0x01, 1) + mx);
  EXPECT_EQ(receive(), Bytes({0, 4, 0x85, 0x80, 0, 1, 0, 0, 0, 0, 0, 0}) + mx);
  dns.SetMode(DnsResponder::Mode::kRefuse);
  send_packet(Header(0x0005, 0x01, 1) + question);
  // The name has A records, yet the answer count is 0: refusing drops them and sets code 5.
  EXPECT_EQ(receive(), Bytes({0, 5, 0x85, 0x85, 0, 1, 0, 0, 0, 0, 0, 0}) + question);
  close(fd);

  // Only the five answered questions appear, so the malformed packets were not recorded either.
  // The order is certain because each answer was awaited before the next question went out; the
  // mixed-case name is listed in lower case.
  EXPECT_THAT(dns.Queries(),
              ElementsAre(IsQuery("files.orvix.test", kA), IsQuery("files.orvix.test", kAaaa),
                          IsQuery("nowhere", kA), IsQuery("files.orvix.test", 15),
                          IsQuery("files.orvix.test", kA)));
}

TEST_F(DnsResponderTest, MarksAnAnswerTruncatedWhenItsRecordsDoNotFitIn512Bytes) {
  DnsResponder dns;
  // Forty AAAA records would take 40 * 28 = 1120 bytes. The decimal digits are read as hexadecimal
  // in the address, which still leaves all forty different.
  for (int i = 1; i <= 40; ++i) dns.Add("many.orvix.test", "2001:db8::" + std::to_string(i));
  std::string error;
  ASSERT_TRUE(dns.Start(&error)) << error;

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval guard{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<std::uint16_t>(dns.Port()));
  const std::string packet =
      Header(7, 0x01, 1) + "\x04many\x05orvix\x04test" + std::string(1, '\0') + TypeClass(kAaaa);
  ASSERT_EQ(sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&server),
                   sizeof server),
            static_cast<ssize_t>(packet.size()));
  std::string reply(65536, '\0');
  ssize_t got = recv(fd, reply.data(), reply.size(), 0);
  // Closed before the assertion below, which would otherwise return with the socket still open.
  close(fd);
  // Also catches the -1 of a time-out, and guarantees that the header bytes read below exist.
  ASSERT_GE(got, 12);
  reply.resize(static_cast<std::size_t>(got));

  // 12 + 21 bytes of header and question leave room for 17 records of 28 bytes.
  EXPECT_EQ(static_cast<unsigned char>(reply[2]), 0x87u);  // QR, AA, TC, RD
  const unsigned answers = (static_cast<unsigned char>(reply[6]) << 8) |
                           static_cast<unsigned char>(reply[7]);
  EXPECT_EQ(answers, 17u);
  // 33 + 17 * 28 = 509 bytes; an eighteenth record would make 537. The size shows that the record
  // that did not fit was left out whole, not cut.
  EXPECT_EQ(reply.size(), 12 + 21 + 17 * 28u);
}

}  // namespace
