// A small DNS server over UDP on 127.0.0.1 for tests: it knows only the names it is given and
// answers their A and AAAA records, or stays silent, or refuses, and records every question.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace services {

// One question a responder received.
struct DnsQuery {
  std::string name;  // as asked, lower-cased, without a final dot
  int type = 0;      // 1 A, 28 AAAA, ...
};

// A DNS server over UDP on 127.0.0.1 (a free port) that knows only the names it is given.
//
// A packet is taken when it is a query (QR clear, opcode QUERY) with exactly one question of
// class IN whose name is made of plain labels; anything else (too short, a name running past the
// end, a compression pointer, another class or opcode, a response) is dropped unrecorded.
// Records after the question (an EDNS OPT record, say) are ignored. Answers fit in 512 bytes:
// records that do not are left out and the answer is marked truncated.
class DnsResponder {
 public:
  enum class Mode {
    kAnswer,  // known name: NOERROR with its records of the asked type (none: NOERROR, no
              // answers); unknown name: NXDOMAIN
    kSilent,  // records every question and never answers (a server that does not answer)
    kRefuse,  // answers REFUSED
  };
  DnsResponder();
  ~DnsResponder();  // stops
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  bool Start(std::string* error);  // binds 127.0.0.1:0 and serves on a thread of its own
  void Stop();                     // idempotent
  int Port() const;
  std::string Address() const;  // "127.0.0.1:PORT"

  // `address` is IPv4 (an A record) or IPv6 (AAAA); a name may have several of each, answered in
  // the order added. Names compare case-insensitively; a final dot is ignored. An address that is
  // neither aborts: it is a mistake in the test.
  void Add(const std::string& name, const std::string& address);
  void SetMode(Mode mode);
  void SetTtl(std::uint32_t seconds);  // TTL of the answers, 60 by default

  std::vector<DnsQuery> Queries() const;                  // every question, in order of arrival
  std::size_t QueriesFor(const std::string& name) const;  // questions for `name`, any type

 private:
  struct Record {
    std::string name;  // normalized
    int type;          // 1 or 28
    std::string data;  // 4 or 16 bytes
  };

  void Serve();
  // The answer to one packet; empty when it gets none.
  std::string Handle(const unsigned char* packet, std::size_t size);

  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::vector<DnsQuery> queries_;
  Mode mode_ = Mode::kAnswer;
  std::uint32_t ttl_ = 60;

  int socket_ = -1;
  int wake_ = -1;  // an eventfd that tells the thread to end
  int port_ = 0;
  std::thread thread_;
};

}  // namespace services
