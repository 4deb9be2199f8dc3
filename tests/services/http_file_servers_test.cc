// The HTTPS file servers as libcurl sees them: byte ranges, keep-alive, the request records, each
// staged fault, a stop with stalled clients, and orvix-file-server started as a local run would.
#include "tests/services/http_file_servers.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/test_support.h"
#include "tests/support/xorshift.h"

// Sends real TLS requests to the file servers and compares what arrives with bytes kept in memory.
// A Files folder holds the served data, and Client turns one request into a Fetched with the
// result code, status, headers and body. CheckRanges runs one table of ranges against either
// server and then compares the server's own records with it. nginx's records are read only after
// WaitForRequests, because its log may trail the client. The last test drives a separate process
// instead, learning the address and CA file from its standard output.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using services::FaultHttpServer;
using services::HttpRequestRecord;
using services::HttpResponsePlan;
using services::NginxFileServer;
using services::NginxOptions;
using services::testing::ConnectionRefused;
using services::testing::TempDir;

std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  test_support::XorShift random{seed};
  std::vector<std::uint8_t> bytes(size);
  random.Fill(bytes);
  return std::string(bytes.begin(), bytes.end());
}

// A failure here is an EXPECT, since ASSERT cannot be used in a function that returns a value. The
// test is marked failed but goes on with whatever the structure then holds.
services::TestCertificates Certificates() {
  services::TestCertificates certificates;
  EXPECT_TRUE(services::MakeTestCertificates("File server test CA", &certificates));
  return certificates;
}

// The code and the status are independent. A 404 or 416 still ends with CURLE_OK, because
// CURLOPT_FAILONERROR is not set, while a body cut short gives status 206 together with
// CURLE_PARTIAL_FILE.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  long httpVersion = 0;
  std::string body;
  std::string headers;
  std::vector<std::size_t> writes;  // the size of every piece handed to the write callback
};

// One easy handle, so that its requests share a connection when the server keeps it open.
class Client {
 public:
  explicit Client(const std::string& caPem) : easy_(curl_easy_init()), ca_(caPem) {}
  ~Client() { curl_easy_cleanup(easy_); }
  // Not copyable: two copies would both clean up the same easy handle.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // `range` without "bytes="; `lowSpeedSeconds` > 0 fails a transfer that gets under 1 KiB/s
  // for that long (libcurl averages the speed over the last seconds). Called back with each piece
  // received, when given.
  Fetched Get(const std::string& url, const std::string& range = "", long lowSpeedSeconds = 0,
              std::function<void(const Fetched&)> onData = nullptr) {
    Fetched fetched;
    // libcurl passes a single pointer to the write callback, so both targets travel in one struct.
    // It may live on the stack because curl_easy_perform returns only when the transfer is over.
    struct Sink {
      Fetched* fetched;
      std::function<void(const Fetched&)>* onData;
    } sink{&fetched, &onData};
    // Resetting clears the options of the previous request, so an old range or speed limit cannot
    // leak into this one, but keeps the handle's open connections. The keep-alive checks depend on
    // both.
    curl_easy_reset(easy_);
    curl_blob blob{ca_.data(), ca_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its time-outs, which matters because a Client also runs
    // on a second thread in the stop test.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 60L);  // a hang guard only
    if (!range.empty()) curl_easy_setopt(easy_, CURLOPT_RANGE, range.c_str());
    if (lowSpeedSeconds > 0) {
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1024L);
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
    }
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &sink);
    // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt is variadic,
    // so it would not convert the lambda by itself.
    curl_easy_setopt(
        easy_, CURLOPT_WRITEFUNCTION,
        +[](char* data, std::size_t, std::size_t size, void* user) -> std::size_t {
          auto* into = static_cast<Sink*>(user);
          // The piece is appended before onData runs, so the callback sees the body including the
          // newest bytes. The unnamed size argument can be ignored because libcurl always passes 1
          // for it.
          into->fetched->body.append(data, size);
          into->fetched->writes.push_back(size);
          if (*into->onData) (*into->onData)(*into->fetched);
          // Returning anything other than the number of bytes received would make libcurl abort
          // the transfer with a write error.
          return size;
        });
    // Collects the status line and then each header line with its CRLF, the form HasHeader
    // searches. Redirects are not followed, so a 302 shows its own headers.
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &fetched.headers);
    curl_easy_setopt(
        easy_, CURLOPT_HEADERFUNCTION,
        +[](char* data, std::size_t, std::size_t size, void* user) -> std::size_t {
          static_cast<std::string*>(user)->append(data, size);
          return size;
        });
    fetched.code = curl_easy_perform(easy_);
    // Read even when the transfer failed: a cut or stalled answer has already delivered its status
    // line.
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &fetched.status);
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &fetched.httpVersion);
    return fetched;
  }

 private:
  CURL* easy_;
  std::string ca_;
};

// Matches a whole line, case included: the CRLF on both sides keeps "Content-Length: 100" from
// matching "Content-Length: 1000". The first header is found too, since the status line before it
// ends in CRLF.
bool HasHeader(const std::string& headers, const std::string& line) {
  return headers.find("\r\n" + line + "\r\n") != std::string::npos;
}

// A test folder with a file of an odd size.
struct Files {
  // Must stay the first member: root and work are initialised from its path, and members are
  // initialised in the order of declaration.
  TempDir dir;
  std::string root = dir.path() + "/root";
  std::string work = dir.path() + "/work";
  std::string data = RandomBytes(100003, 7);

  Files() {
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(work);
    dir.Write("root/data.bin", data);
  }
};

// Ranges of every form, the whole file, a range past the end and a missing file, all asked on one
// connection; checks the answers and what the server recorded of them.
void CheckRanges(const std::string& baseUrl, const std::string& caPem, const std::string& data,
                 const std::function<std::vector<HttpRequestRecord>(std::size_t)>& records) {
  // With the 100003 bytes of Files, the open range "99993-" must give the 10 bytes 99993 to
  // 100002, and the suffix "-7" the bytes from 99996 on. "100-100503" reaches past the end and is
  // clamped to 100002, which leaves 99903 bytes. "100003-" starts just past the last byte, so
  // nothing can be served and 416 is due.
  const std::size_t size = data.size();
  struct Case {
    std::string path;
    std::string range;
    long status;
    std::size_t first;  // of the expected bytes
    std::size_t count;
    std::string contentRange;
  };
  const std::string total = "/" + std::to_string(size);
  const std::vector<Case> cases = {
      {"/data.bin", "0-99", 206, 0, 100, "bytes 0-99" + total},
      {"/data.bin", "65536-65536", 206, 65536, 1, "bytes 65536-65536" + total},
      {"/data.bin", std::to_string(size - 10) + "-", 206, size - 10, 10,
       "bytes " + std::to_string(size - 10) + "-" + std::to_string(size - 1) + total},
      {"/data.bin", "-7", 206, size - 7, 7,
       "bytes " + std::to_string(size - 7) + "-" + std::to_string(size - 1) + total},
      {"/data.bin", "100-" + std::to_string(size + 500), 206, 100, size - 100,
       "bytes 100-" + std::to_string(size - 1) + total},
      {"/data.bin", "", 200, 0, size, ""},
      {"/data.bin", std::to_string(size) + "-", 416, 0, 0, "bytes */" + std::to_string(size)},
      {"/missing.bin", "0-9", 404, 0, 0, ""},
  };
  // One client for the whole table, so that the check of equal connection numbers below has a
  // meaning.
  Client client(caPem);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    Fetched fetched = client.Get(baseUrl + c.path, c.range);
    ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
    EXPECT_EQ(fetched.status, c.status);
    if (c.status == 200 || c.status == 206) {
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary bodies on a
      // mismatch.
      EXPECT_TRUE(fetched.body == data.substr(c.first, c.count))
          << "got " << fetched.body.size() << " bytes";
    }
    // The search leaves out the first letter and tries both spellings of "range", because HTTP/2
    // sends header names in lower case while HTTP/1.1 answers may capitalise them.
    if (!c.contentRange.empty()) {
      EXPECT_TRUE(
          fetched.headers.find("ontent-range: " + c.contentRange + "\r\n") != std::string::npos ||
          fetched.headers.find("ontent-Range: " + c.contentRange + "\r\n") != std::string::npos)
          << fetched.headers;
    }
  }

  // The callback is told how many records to expect, so that a server which logs late can be
  // waited for.
  std::vector<HttpRequestRecord> logged = records(cases.size());
  ASSERT_EQ(logged.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logged[i].path, cases[i].path);
    // libcurl puts "bytes=" in front of the range it was given; a request without a range sends no
    // such header and is recorded as "".
    EXPECT_EQ(logged[i].range, cases[i].range.empty() ? "" : "bytes=" + cases[i].range);
    EXPECT_EQ(logged[i].status, cases[i].status);
    EXPECT_EQ(logged[i].connection, logged[0].connection);  // kept alive
    EXPECT_EQ(logged[i].activeConnections, 1);
    // The 416 and 404 answers are left out, as the size of their error bodies is not part of the
    // table.
    if (cases[i].status == 200 || cases[i].status == 206) {
      EXPECT_EQ(logged[i].bodyBytesSent, cases[i].count);
    }
  }
}

TEST(NginxFileServerTest, AnswersRangesWithExactBytes) {
  if (!NginxFileServer::Available()) GTEST_SKIP() << "nginx is not installed";
  Files files;
  services::TestCertificates certificates = Certificates();
  NginxFileServer server;
  std::string error;
  // Started from a thread that blocks SIGTERM, as orvix-file-server's is: nginx must still take
  // it from Stop and end by its own shutdown, which removes its pid file.
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &terminate, &previous);
  bool started = server.Start(files.root, certificates, files.work, NginxOptions{}, &error);
  // The old mask comes back before the first ASSERT, which may leave the test early; otherwise
  // SIGTERM would stay blocked in this thread for the tests that follow.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(started) << error;
  // Gives the last check its meaning: a missing pid file proves a regular shutdown only if the
  // file was there before.
  ASSERT_TRUE(std::filesystem::exists(files.work + "/nginx.pid"));
  CheckRanges(server.BaseUrl(), certificates.caCertificatePem, files.data, [&](std::size_t count) {
    EXPECT_TRUE(server.WaitForRequests(count, 10s));
    return server.Requests();
  });
  server.Stop();
  EXPECT_FALSE(server.Running());
  EXPECT_TRUE(ConnectionRefused(server.Port()));
  EXPECT_FALSE(std::filesystem::exists(files.work + "/nginx.pid")) << "nginx was killed";
}

// A port another socket listens on: nginx cannot bind it, and the connection that does succeed
// there must not pass for nginx being up.
TEST(NginxFileServerTest, StartFailsOnAPortInUse) {
  if (!NginxFileServer::Available()) GTEST_SKIP() << "nginx is not installed";
  Files files;
  services::testing::ReservedPort taken;
  // Port 0 in the options asks for a free port, so a failed reservation would let nginx start and
  // test nothing.
  ASSERT_NE(taken.port(), 0);
  // Listening makes connections to the port succeed, so a start-up check that merely connects
  // would be fooled.
  ASSERT_EQ(listen(taken.fd(), 8), 0);
  NginxFileServer server;
  NginxOptions options;
  options.port = taken.port();
  std::string error;
  EXPECT_FALSE(server.Start(files.root, Certificates(), files.work, options, &error));
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  EXPECT_FALSE(server.Running());
}

// The record callback ignores the count and does not wait, so each request must be in this
// server's list by the time its client has the full answer.
TEST(FaultHttpServerTest, AnswersRangesWithExactBytes) {
  Files files;
  services::TestCertificates certificates = Certificates();
  FaultHttpServer server;
  std::string error;
  ASSERT_TRUE(server.Start(files.root, certificates, &error)) << error;
  CheckRanges(server.BaseUrl(), certificates.caCertificatePem, files.data,
              [&](std::size_t) { return server.Requests(); });
}

// Two clients that keep their connections: each one's requests share a connection number, and
// while both are open nginx counts two. Over HTTP/2 and HTTP/1.1 as the options say.
TEST(NginxFileServerTest, RecordsRequestsAndConnections) {
  if (!NginxFileServer::Available()) GTEST_SKIP() << "nginx is not installed";
  for (bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "http2" : "http/1.1");
    // A new folder on each turn keeps the second nginx's log and pid file apart from those of the
    // first.
    Files files;
    services::TestCertificates certificates = Certificates();
    NginxFileServer server;
    NginxOptions options;
    options.http2 = http2;
    std::string error;
    ASSERT_TRUE(server.Start(files.root, certificates, files.work, options, &error)) << error;

    Client a(certificates.caCertificatePem);
    Client b(certificates.caCertificatePem);
    // The clients alternate, so records 0, 2 and 4 belong to a, and 1 and 3 to b. The requests run
    // one after another, which makes the order of the log predictable.
    const std::vector<std::pair<Client*, std::string>> order = {
        {&a, "0-999"}, {&b, "1000-2999"}, {&a, "3000-3999"}, {&b, "4000-4999"}, {&a, "5000-"}};
    for (const auto& [client, range] : order) {
      Fetched fetched = client->Get(server.BaseUrl() + "/data.bin", range);
      ASSERT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
      ASSERT_EQ(fetched.status, 206);
      EXPECT_EQ(fetched.httpVersion, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    }

    ASSERT_TRUE(server.WaitForRequests(order.size(), 10s));
    std::vector<HttpRequestRecord> records = server.Requests();
    ASSERT_EQ(records.size(), order.size());
    // The open range "5000-" covers the rest of the file, 100003 - 5000 = 95003 bytes.
    const std::vector<std::uint64_t> sizes = {1000, 2000, 1000, 1000, files.data.size() - 5000};
    for (std::size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(records[i].range, "bytes=" + order[i].second);
      EXPECT_EQ(records[i].status, 206);
      EXPECT_EQ(records[i].bodyBytesSent, sizes[i]);
      // Only a is connected during the first request. From the second on, b is too, and a's idle
      // connection still counts.
      EXPECT_EQ(records[i].activeConnections, i == 0 ? 1 : 2);
    }
    EXPECT_EQ(records[2].connection, records[0].connection);
    EXPECT_EQ(records[4].connection, records[0].connection);
    EXPECT_EQ(records[3].connection, records[1].connection);
    EXPECT_NE(records[1].connection, records[0].connection);
    EXPECT_EQ(server.MaxActiveConnections(), 2);
  }
}

// Every fault of a plan, one request each, as a download client meets it.
TEST(FaultHttpServerTest, StagesEachFault) {
  Files files;
  services::TestCertificates certificates = Certificates();
  const std::string& data = files.data;
  const std::string range = data.substr(1000, 1000);  // the bytes of "1000-1999"
  std::string mutated = range;
  // Flipping one bit guarantees a first byte different from the file's, and the three added bytes
  // raise the length from 1000 to 1003. The mutateBody plan makes the same change on the server.
  mutated[0] ^= 1;
  mutated += "xyz";

  struct Case {
    const char* name;
    HttpResponsePlan plan;
    CURLcode code;
    long status;
    std::string body;           // checked unless the status is an error
    std::string header;         // a response header line that must be there
    std::string missingHeader;  // and one that must not
    // Body bytes the server must have recorded; -1 skips the check for answers with a text body of
    // the server's own.
    std::int64_t bodyBytesSent;
  };
  // Starts from a default plan and lets the caller change a single field, so each case stages one
  // fault alone.
  auto plan = [](auto set) {
    HttpResponsePlan p;
    set(p);
    return p;
  };
  // The position in this table is also the index the planner receives, so each case must cause
  // exactly one request, in this order.
  const std::vector<Case> cases = {
      {"status", plan([](auto& p) { p.status = 503; }), CURLE_OK, 503, "", "", "", -1},
      {"redirect", plan([](auto& p) { p.redirectTo = "/elsewhere.bin"; }), CURLE_OK, 302, "",
       "Location: /elsewhere.bin", "", -1},
      {"ignoreRange", plan([](auto& p) { p.ignoreRange = true; }), CURLE_OK, 200, data, "",
       "Content-Range: bytes 1000-1999/100003", static_cast<std::int64_t>(data.size())},
      {"omitContentLength", plan([](auto& p) { p.omitContentLength = true; }), CURLE_OK, 206, range,
       "Connection: close", "Content-Length: 1000", 1000},
      {"emptyBody", plan([](auto& p) { p.emptyBody = true; }), CURLE_OK, 206, "",
       "Content-Length: 0", "", 0},
      {"cutAfter", plan([](auto& p) { p.cutAfter = 100; }), CURLE_PARTIAL_FILE, 206,
       range.substr(0, 100), "Content-Length: 1000", "", 100},
      {"stallAfter", plan([](auto& p) { p.stallAfter = 100; }), CURLE_OPERATION_TIMEDOUT, 206,
       range.substr(0, 100), "Content-Length: 1000", "", 100},
      {"mutateBody", plan([](auto& p) {
         p.mutateBody = [](std::string& b) {
           b[0] ^= 1;
           b += "xyz";
         };
       }),
       CURLE_OK, 206, mutated, "Content-Length: 1003", "", 1003},
      {"segments", plan([](auto& p) {
         p.segments = {1, 10, 100};
       }),
       CURLE_OK, 206, range, "", "", 1000},
  };

  // Declared after the table, so it is destroyed and thereby stopped first; the planner refers to
  // the table from the connection threads.
  FaultHttpServer server;
  std::string error;
  ASSERT_TRUE(server.Start(files.root, certificates, &error)) << error;
  server.SetPlanner([&](const HttpRequestRecord&, std::size_t index) {
    return index < cases.size() ? cases[index].plan : HttpResponsePlan{};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client per case, so that no request lands on a connection the previous fault has
    // closed or left stalled.
    Client client(certificates.caCertificatePem);
    // The final 1 is the low-speed limit in seconds. It ends the stalled case with
    // CURLE_OPERATION_TIMEDOUT, as the server would otherwise hold that answer open until Stop.
    Fetched fetched = client.Get(server.BaseUrl() + "/data.bin", "1000-1999", 1);
    EXPECT_EQ(fetched.code, c.code) << curl_easy_strerror(fetched.code);
    EXPECT_EQ(fetched.status, c.status);
    if (c.status < 300) {
      EXPECT_TRUE(fetched.body == c.body) << "got " << fetched.body.size() << " bytes";
    } else {
      EXPECT_TRUE(fetched.body.starts_with(std::to_string(c.status))) << fetched.body;
    }
    if (!c.header.empty()) {
      EXPECT_TRUE(HasHeader(fetched.headers, c.header)) << fetched.headers;
    }
    if (!c.missingHeader.empty()) {
      EXPECT_FALSE(HasHeader(fetched.headers, c.missingHeader)) << fetched.headers;
    }
    if (std::string(c.name) == "segments") {
      // The planned pieces take 1 + 10 + 100 = 111 bytes and the other 889 follow in one write.
      // libcurl may hand that rest over in several calls, so only the first three sizes are exact.
      ASSERT_GE(fetched.writes.size(), 4u);
      EXPECT_EQ(std::vector<std::size_t>(fetched.writes.begin(), fetched.writes.begin() + 3),
                (std::vector<std::size_t>{1, 10, 100}));
    }
  }

  // Read before Stop, so the cut and stalled requests must already be recorded with the 100 bytes
  // they sent.
  std::vector<HttpRequestRecord> records = server.Requests();
  ASSERT_EQ(records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(records[i].path, "/data.bin");
    EXPECT_EQ(records[i].range, "bytes=1000-1999");
    EXPECT_EQ(records[i].status, cases[i].status);
    if (cases[i].bodyBytesSent >= 0) {
      EXPECT_EQ(records[i].bodyBytesSent, static_cast<std::uint64_t>(cases[i].bodyBytesSent));
    }
  }
}

// Returns a connected loopback socket owned by the caller, or -1 when either the socket or the
// connection fails. No TLS handshake takes place here.
int ConnectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Stop ends connections in every waiting state: one that never starts its handshake, an answer
// stalled by its plan, and an answer whose client does not read it.
TEST(FaultHttpServerTest, StopReturnsWithStalledClients) {
  Files files;
  // 32 MiB is far more than the socket buffers normally take, so the server's writes get stuck
  // once the client stops reading.
  files.dir.Write("root/big.bin", RandomBytes(32 << 20, 9));
  services::TestCertificates certificates = Certificates();
  FaultHttpServer server;
  std::string error;
  ASSERT_TRUE(server.Start(files.root, certificates, &error)) << error;
  server.SetPlanner([](const HttpRequestRecord& request, std::size_t) {
    HttpResponsePlan plan;
    if (request.path == "/data.bin") plan.stallAfter = 10;
    return plan;
  });

  // Opened first and never written to; the server's thread for it is left waiting for a TLS
  // handshake.
  int silent = ConnectTcp(server.Port());
  ASSERT_GE(silent, 0);

  std::promise<void> stalled;
  Fetched stalledFetch;
  std::thread stalledClient([&] {
    Client client(certificates.caCertificatePem);
    bool told = false;
    // The announced length is the whole file's, so after 10 bytes the client keeps waiting. The
    // bytes may arrive in several pieces, hence the test on the total.
    stalledFetch = client.Get(server.BaseUrl() + "/data.bin", "", 0, [&](const Fetched& f) {
      if (!told && f.body.size() == 10) {
        told = true;
        stalled.set_value();
      }
    });
    // Releases the main thread when the transfer ends without reaching 10 bytes. The flag prevents
    // a second set_value, which would throw.
    if (!told) stalled.set_value();
  });
  ASSERT_EQ(stalled.get_future().wait_for(30s), std::future_status::ready);

  // A TLS client that asks for a large file and reads nothing of the answer.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  int reader = ConnectTcp(server.Port());
  ASSERT_GE(reader, 0);
  SSL_set_fd(ssl, reader);
  ASSERT_EQ(SSL_connect(ssl), 1);
  const std::string request = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  // Polls for up to about 3 seconds until the large request is recorded, so that Stop meets an
  // answer in progress. The silent connection sends no request, so two records are expected.
  for (int i = 0; i < 3000 && server.Requests().size() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server.Requests().size(), 2u);
  // The silent, the stalled and the non-reading connection; the first counts although its
  // handshake never began.
  EXPECT_EQ(server.MaxActiveConnections(), 3);

  auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
  // Stop runs on another thread so that a hang can be noticed. Leaving the test would not help
  // then, because the destructor of a future from std::async waits for its task; only abort ends
  // the process.
  if (stopped.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "Stop did not return";
    std::abort();
  }
  // The thread writes stalledFetch, so it has to be joined before the result is read.
  stalledClient.join();
  EXPECT_NE(stalledFetch.code, CURLE_OK);
  EXPECT_EQ(stalledFetch.body, files.data.substr(0, 10));
  EXPECT_TRUE(ConnectionRefused(server.Port()));
  // The silent connection has been closed by the server.
  char byte;
  // A read of 0 is the end of the stream, so the server closed the connection; an open one would
  // block here.
  EXPECT_EQ(read(silent, &byte, 1), 0);

  // SSL_free does not close a descriptor set with SSL_set_fd, so reader is closed separately
  // below.
  SSL_free(ssl);
  SSL_CTX_free(context);
  close(reader);
  close(silent);
}

// orvix-file-server as a local run starts it: serves the root with its CA until a signal, and
// nginx goes with it however it ends.
TEST(FileServerExecutableTest, ServesTheRootAndTakesNginxAlong) {
  if (!NginxFileServer::Available()) GTEST_SKIP() << "nginx is not installed";
  // SIGTERM and SIGINT let the executable clean up after itself. SIGKILL cannot be caught, so
  // nginx has to end there without any help from its parent.
  for (int signal : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    Files files;
    std::string certificates = files.dir.path() + "/certificates";  // made by the executable
    // A temporary folder of its own lets the test check that the executable leaves nothing behind.
    std::string tmp = files.dir.path() + "/tmp";
    std::filesystem::create_directories(tmp);

    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on descriptor 1
    // does not inherit the flag and stays open.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> arguments = {ORVIX_FILE_SERVER_EXE, "--root", files.root,
                                          "--certificates", certificates};
    // Holds pointers into the strings of arguments, which must neither change nor go away before
    // posix_spawn has returned.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = {"TMPDIR=" + tmp};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      // Drops an inherited TMPDIR, so the one set above is the only one the child finds.
      if (!std::string_view(*variable).starts_with("TMPDIR=")) environment.push_back(*variable);
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Without this the parent itself would hold the pipe open, and the read below would never
    // report the end of the output if the child died.
    close(out[1]);

    std::string output;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits for the export line and its newline, so that a partly received path is not parsed.
    // While the output is empty the first condition is already true, so back() is not reached.
    while (output.find("export ORVIX_ROOT_CERTIFICATE=") == std::string::npos ||
           output.back() != '\n') {
      pollfd poller{out[0], POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline) break;
      // Waits at most 100 ms at a time, so the 30 second deadline is checked even when the child
      // prints nothing.
      if (poll(&poller, 1, 100) <= 0) continue;
      char buffer[1024];
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    std::size_t url = output.find("# file server: ");
    // 15 is the length of "# file server: ", so the URL runs from there to the next space. If the
    // marker is missing, npos + 15 wraps to 14, a harmless start for the search, and started is
    // false anyway.
    std::size_t urlEnd = output.find(' ', url + 15);
    std::string caFile = certificates + "/ca.pem";
    bool started =
        url != std::string::npos && urlEnd != std::string::npos &&
        output.find("export ORVIX_ROOT_CERTIFICATE='" + caFile + "'\n") != std::string::npos;
    // An EXPECT, so that a failed start still reaches the branch below that kills and reaps the
    // child.
    EXPECT_TRUE(started) << output;
    if (started) {
      std::string baseUrl = output.substr(url + 15, urlEnd - url - 15);
      std::ifstream ca(caFile);
      std::string caPem((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
      Client client(caPem);
      Fetched fetched = client.Get(baseUrl + "/data.bin", "500-1499");
      EXPECT_EQ(fetched.code, CURLE_OK) << curl_easy_strerror(fetched.code);
      EXPECT_EQ(fetched.status, 206);
      EXPECT_TRUE(fetched.body == files.data.substr(500, 1000));

      kill(pid, signal);
      int status = 0;
      // Reaps the child, so its exit status is known and its own part of the shutdown is over
      // before the folder and port are checked.
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (signal == SIGKILL) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(std::filesystem::is_empty(tmp));  // the work folder has been removed
      }
      // The last colon is the one before the port; the first belongs to "https:".
      int port = std::stoi(baseUrl.substr(baseUrl.rfind(':') + 1));
      bool refused = false;
      // nginx may outlive the executable for a moment, above all after SIGKILL, so the port gets
      // 500 tries 10 ms apart, about 5 seconds.
      for (int i = 0; i < 500 && !refused; ++i) {
        refused = ConnectionRefused(port);
        if (!refused) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(refused) << "nginx still serves on " << port;
    } else {
      // A child that never reported its address may still be running; it is killed and reaped so
      // that it does not outlast the test.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

}  // namespace
