#include "patcher/http_transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/http_file_servers.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tests/support/transfer_pump.h"

namespace {

using test_support::LogCapture;
using test_support::ScopedEnv;

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(DnsServersForAttemptTest, FollowsTheAttemptTableWithBuiltInAndOverriddenResolvers) {
  struct Case {
    int attempt;
    const char* builtIn;
    const char* overridden;
  };
  const std::vector<Case> cases = {
      {-1, "", ""},
      {0, "", ""},
      {1, "1.1.1.1,1.0.0.1", "10.0.0.1,10.0.0.2"},
      {2, "8.8.8.8,8.8.4.4", "10.0.1.1,10.0.1.2"},
      {3, "1.1.1.1,8.8.8.8", "10.0.0.1,10.0.1.1"},
      {4, "1.0.0.1,8.8.4.4", "10.0.0.2,10.0.1.2"},
      {5, "", ""},
      {6, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    {
      ScopedEnv a("ORVIX_DNS_RESOLVER_A", std::nullopt);
      ScopedEnv b("ORVIX_DNS_RESOLVER_B", std::nullopt);
      EXPECT_EQ(DnsServersForAttempt(c.attempt), c.builtIn);
    }
    {
      ScopedEnv a("ORVIX_DNS_RESOLVER_A", "10.0.0.1,10.0.0.2");
      ScopedEnv b("ORVIX_DNS_RESOLVER_B", "10.0.1.1,10.0.1.2");
      EXPECT_EQ(DnsServersForAttempt(c.attempt), c.overridden);
    }
  }
}

// Runs in a process of its own so that no earlier call has used up the one message of the run.
TEST(CreateEasyHandleTest, MissingDnsServerOptionIsLoggedOncePerRun) {
  const bool hasAres = curl_version_info(CURLVERSION_NOW)->ares != nullptr;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LogCapture log;
        for (int attempt : {0, 5, 6}) curl_easy_cleanup(CreateEasyHandle(attempt));
        const bool quietWithoutServers = log.Text().empty();
        for (int attempt : {1, 2, 3, 4, 1}) {
          CURL* easy = CreateEasyHandle(attempt);
          if (easy == nullptr) std::_Exit(3);
          curl_easy_cleanup(easy);
        }
        std::string text = log.Text();
        std::size_t lines = CountOf(text, "CURLOPT_DNS_SERVERS is not available (48 / ");
        std::fprintf(stderr, "%s", text.c_str());
        std::_Exit(quietWithoutServers && lines == (hasAres ? 0u : 1u) &&
                           CountOf(text, "\n") == lines
                       ? 0
                       : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Downloads trust the local test CA only through the override; another CA stays refused, and an
// override without certificates refuses every server.
TEST(CreateEasyHandleTest, RootOverrideDecidesWhetherALocalServerIsTrusted) {
  services::TestCertificates local, other;
  ASSERT_TRUE(services::MakeTestCertificates("Orvix Download Test CA", &local));
  ASSERT_TRUE(services::MakeTestCertificates("Orvix Other CA", &other));
  test_support::TempDir dir("orvix-http");
  ASSERT_FALSE(dir.path().empty());
  std::filesystem::create_directory(dir.path() + "/root");
  dir.Write("root/file.txt", "served over TLS");
  services::FaultHttpServer server;
  std::string error;
  ASSERT_TRUE(server.Start(dir.path() + "/root", local, &error)) << error;

  auto fetch = [&](std::string* body) {
    CURL* easy = CreateEasyHandle(5);
    EXPECT_NE(easy, nullptr);
    if (easy == nullptr) return CURLE_FAILED_INIT;
    std::string url = server.BaseUrl() + "/file.txt";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                     +[](char* data, std::size_t size, std::size_t count, void* user) {
                       static_cast<std::string*>(user)->append(data, size * count);
                       return size * count;
                     });
    CURLcode result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return result;
  };

  struct Case {
    const char* what;
    std::optional<std::string> override;
    CURLcode result;
  };
  const std::vector<Case> cases = {
      {"system roots", std::nullopt, CURLE_PEER_FAILED_VERIFICATION},
      {"another CA", dir.Write("other.pem", other.caCertificatePem),
       CURLE_PEER_FAILED_VERIFICATION},
      // No certificate in it: refused outright, never the system's roots instead.
      {"unusable override", dir.Write("none.pem", "no certificate here\n"),
       CURLE_SSL_CACERT_BADFILE},
      {"the server's CA", dir.Write("local.pem", local.caCertificatePem), CURLE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv roots("ORVIX_ROOT_CERTIFICATE", c.override);
    std::string body;
    EXPECT_EQ(fetch(&body), c.result);
    EXPECT_EQ(body, c.result == CURLE_OK ? "served over TLS" : "");
  }
}

// Plain HTTP on loopback: answers each request with the raw bytes planned for its path (404
// otherwise) and closes the connection, so a response without a length ends with the close.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::map<std::string, std::string> responses)
      : responses_(std::move(responses)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ||
        listen(listener_, 8) ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length)) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  bool Started() const { return port_ != 0; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 20) <= 0) continue;
      int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd readable{connection, POLLIN, 0};
        if (poll(&readable, 1, 5000) <= 0) break;
        ssize_t got = recv(connection, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      std::size_t pathStart = request.find(' ') + 1;
      std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
      auto planned = responses_.find(path);
      std::string response = planned != responses_.end()
                                 ? planned->second
                                 : "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";
      for (std::size_t sent = 0; sent < response.size();) {
        ssize_t wrote = send(connection, response.data() + sent, response.size() - sent,
                             MSG_NOSIGNAL);
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
      }
      shutdown(connection, SHUT_WR);
      close(connection);
    }
  }

  std::map<std::string, std::string> responses_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Bytes that differ from position to position, so a misplaced copy shows.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

// One memory download the way the window runs it: the handle is added to the multi handle and
// only then wrapped; the completion's result is read before the download is released.
struct Fetched {
  CURLcode result = CURLE_OK;
  std::string body;
  std::size_t capacity = 0;
  bool bufferNull = true;
  std::string effectiveUrl;
  std::int64_t counted = 0;
};

class MemoryDownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    multi_ = curl_multi_init();
    ASSERT_NE(multi_, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 4L);
  }
  void TearDown() override { curl_multi_cleanup(multi_); }

  // Leaves the download unreleased in `keep` when it is given; it then counts into `counted_`.
  Fetched Fetch(const std::string& url, MemoryDownloadHandler** keep = nullptr) {
    Fetched fetched;
    counted_ = 0;
    CURL* easy = CreateEasyHandle(5);
    EXPECT_NE(easy, nullptr);
    if (easy == nullptr) return fetched;
    curl_multi_add_handle(multi_, easy);
    auto* download = new MemoryDownloadHandler(easy, url, &counted_);
    bool done = test_support::PumpTransfers(
        multi_,
        [&](CURLMsg* message) {
          EXPECT_EQ(message->easy_handle, easy);
          fetched.result = message->data.result;
          return false;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(done) << "no completion for " << url;
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) fetched.effectiveUrl = effective;
    fetched.bufferNull = download->_buffer == nullptr;
    fetched.body.assign(download->_buffer, download->_dataEnd);
    fetched.capacity = static_cast<std::size_t>(download->_capacityEnd - download->_buffer);
    fetched.counted = counted_;
    if (keep != nullptr) {
      *keep = download;
    } else {
      ReleaseMemoryDownload(download);
      EXPECT_EQ(download, nullptr);
    }
    return fetched;
  }

  CURLM* multi_ = nullptr;
  std::int64_t counted_ = 0;
};

TEST_F(MemoryDownloadTest, ReceivesBodiesWholeWithOrWithoutAnnouncedLength) {
  const std::string large = Pattern(700 * 1024 + 17);
  RawHttpServer server({
      {"/announced", Ok(large)},
      {"/unannounced", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + large},
      {"/small-unannounced", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello"},
      {"/moved", "HTTP/1.1 302 Found\r\nLocation: /announced\r\nContent-Length: 3\r\n\r\nold"},
  });
  ASSERT_TRUE(server.Started());

  Fetched announced = Fetch(server.Url("/announced"));
  EXPECT_EQ(announced.result, CURLE_OK);
  EXPECT_TRUE(announced.body == large) << announced.body.size() << " bytes";
  // Received into one buffer of exactly the announced size.
  EXPECT_EQ(announced.capacity, large.size());
  EXPECT_EQ(announced.counted, static_cast<std::int64_t>(large.size()));

  Fetched unannounced = Fetch(server.Url("/unannounced"));
  EXPECT_EQ(unannounced.result, CURLE_OK);
  EXPECT_TRUE(unannounced.body == large) << unannounced.body.size() << " bytes";
  EXPECT_GE(unannounced.capacity, large.size());
  EXPECT_EQ(unannounced.counted, static_cast<std::int64_t>(large.size()));

  Fetched small = Fetch(server.Url("/small-unannounced"));
  EXPECT_EQ(small.result, CURLE_OK);
  EXPECT_EQ(small.body, "hello");

  // The redirect is followed; its own body is not delivered and the final URL is the effective one.
  Fetched moved = Fetch(server.Url("/moved"));
  EXPECT_EQ(moved.result, CURLE_OK);
  EXPECT_TRUE(moved.body == large) << moved.body.size() << " bytes";
  EXPECT_EQ(moved.effectiveUrl, server.Url("/announced"));
}

TEST_F(MemoryDownloadTest, EmptyBodyAndErrorStatusLeaveNoBuffer) {
  RawHttpServer server({
      {"/empty", Ok("")},
      {"/empty-unannounced", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
      {"/gone", "HTTP/1.1 410 Gone\r\nContent-Length: 12\r\n\r\nerror page\r\n"},
  });
  ASSERT_TRUE(server.Started());
  struct Case {
    const char* path;
    CURLcode result;
  };
  for (const Case& c : {Case{"/empty", CURLE_OK}, Case{"/empty-unannounced", CURLE_OK},
                        Case{"/gone", CURLE_HTTP_RETURNED_ERROR},
                        Case{"/missing", CURLE_HTTP_RETURNED_ERROR}}) {
    SCOPED_TRACE(c.path);
    Fetched fetched = Fetch(server.Url(c.path));
    EXPECT_EQ(fetched.result, c.result);
    EXPECT_TRUE(fetched.bufferNull);
    EXPECT_EQ(fetched.capacity, 0u);
    EXPECT_EQ(fetched.body, "");
    EXPECT_EQ(fetched.counted, 0);
  }
}

// The announced length holds while bytes keep coming: the buffer stays exactly that size, and
// bytes beyond it grow it to exactly the size needed.
TEST_F(MemoryDownloadTest, BytesBeyondTheAnnouncedLengthGrowTheBufferExactly) {
  RawHttpServer server({{"/ten", Ok("0123456789")}, {"/", ""}});
  ASSERT_TRUE(server.Started());
  MemoryDownloadHandler* download = nullptr;
  Fetched fetched = Fetch(server.Url("/ten"), &download);
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(fetched.body, "0123456789");
  EXPECT_EQ(fetched.capacity, 10u);

  // The finished transfer still reports its Content-Length of 10.
  char more[] = "abcde";
  EXPECT_EQ(MemoryDownloadHandler::onIncomingData(more, 1, 5, download), 5u);
  EXPECT_EQ(download->_capacityEnd - download->_buffer, 15);
  EXPECT_EQ(std::string(download->_buffer, download->_dataEnd), "0123456789abcde");
  EXPECT_EQ(MemoryDownloadHandler::onIncomingData(more, 5, 1, download), 5u);
  EXPECT_EQ(download->_capacityEnd - download->_buffer, 20);
  EXPECT_EQ(std::string(download->_buffer, download->_dataEnd), "0123456789abcdeabcde");
  EXPECT_EQ(counted_, 20);
  ReleaseMemoryDownload(download);
}

// Without an announced length the buffer grows geometrically: a long run of small pieces moves
// it a few dozen times at most, not once per piece.
TEST(MemoryDownloadHandlerTest, UnknownLengthGrowsGeometrically) {
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  std::int64_t counted = 0;
  MemoryDownloadHandler download(easy, "http://127.0.0.1:1/", &counted);

  const std::string expected = Pattern(3 * 1024 * 1024 + 5);
  std::set<std::size_t> capacities;
  for (std::size_t at = 0; at < expected.size();) {
    std::size_t piece = std::min<std::size_t>(1 + at % 13, expected.size() - at);
    std::string bytes = expected.substr(at, piece);
    ASSERT_EQ(MemoryDownloadHandler::onIncomingData(bytes.data(), 1, piece, &download), piece);
    capacities.insert(static_cast<std::size_t>(download._capacityEnd - download._buffer));
    at += piece;
  }
  EXPECT_TRUE(std::string(download._buffer, download._dataEnd) == expected);
  EXPECT_EQ(counted, static_cast<std::int64_t>(expected.size()));
  EXPECT_LE(capacities.size(), 12u);
  EXPECT_LT(*capacities.rbegin(), 2 * expected.size());

  // A zero-length call takes nothing and allocates nothing.
  MemoryDownloadHandler empty(easy, "http://127.0.0.1:1/", &counted);
  EXPECT_EQ(MemoryDownloadHandler::onIncomingData(nullptr, 1, 0, &empty), 0u);
  EXPECT_EQ(empty._buffer, nullptr);

  std::free(download._buffer);
  curl_easy_cleanup(easy);
}

// An announced length no allocation can hold aborts the transfer with the line the log keeps;
// the bytes that arrived stay counted.
TEST_F(MemoryDownloadTest, AnnouncedLengthThatCannotBeAllocatedAbortsTheTransfer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer stops the process on an allocation of this size";
#endif
  RawHttpServer server(
      {{"/huge", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\nabc"}, {"/", ""}});
  ASSERT_TRUE(server.Started());
  LogCapture log;
  Fetched fetched = Fetch(server.Url("/huge"));
  EXPECT_EQ(fetched.result, CURLE_WRITE_ERROR);
  EXPECT_TRUE(fetched.bufferNull);
  EXPECT_EQ(fetched.counted, 3);
  EXPECT_EQ(log.Text(),
            "ERROR: MemoryDownloadHandler::onIncomingData() failed, malloc() failed to allocate "
            "1000000000000000 bytes for file downloaded from " +
                server.Url("/huge") + "\n");
}

}  // namespace
