#include "patcher/http_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/settings.h"
#include "tests/services/http_file_servers.h"
#include "tests/support/log_capture.h"
#include "tests/support/sanitizer.h"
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
        for (int attempt : {0, 5, 6}) ReleaseEasyHandle(CreateEasyHandle(attempt));
        const bool quietWithoutServers = log.Text().empty();
        for (int attempt : {1, 2, 3, 4, 1}) {
          CURL* easy = CreateEasyHandle(attempt);
          if (easy == nullptr) std::_Exit(3);
          ReleaseEasyHandle(easy);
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

// Fetches `url` on a handle of CreateEasyHandle, appending the body to `body`.
CURLcode Fetch(const std::string& url, std::string* body) {
  CURL* easy = CreateEasyHandle(5);
  EXPECT_NE(easy, nullptr);
  if (easy == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                   +[](char* data, std::size_t size, std::size_t count, void* user) {
                     static_cast<std::string*>(user)->append(data, size * count);
                     return size * count;
                   });
  CURLcode result = curl_easy_perform(easy);
  ReleaseEasyHandle(easy);
  return result;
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
    EXPECT_EQ(Fetch(server.BaseUrl() + "/file.txt", &body), c.result);
    EXPECT_EQ(body, c.result == CURLE_OK ? "served over TLS" : "");
  }
}

// Only https is fetched, and only https is followed: any other scheme fails before a byte is
// sent. The tests' allowance for file:// urls does not reach redirects.
TEST(CreateEasyHandleTest, OnlyHttpsUrlsAreFetchedOrFollowed) {
  services::TestCertificates certificates;
  ASSERT_TRUE(services::MakeTestCertificates("Orvix Scheme Test CA", &certificates));
  test_support::TempDir dir("orvix-scheme");
  ASSERT_FALSE(dir.path().empty());
  std::filesystem::create_directory(dir.path() + "/root");
  dir.Write("root/file.txt", "served over TLS");
  const std::string localFile = "file://" + dir.Write("local.txt", "read from disk");
  ScopedEnv roots("ORVIX_ROOT_CERTIFICATE", dir.Write("ca.pem", certificates.caCertificatePem));
  services::FaultHttpServer server;
  std::string error;
  ASSERT_TRUE(server.Start(dir.path() + "/root", certificates, &error)) << error;
  const std::string port = std::to_string(server.Port());
  server.SetPlanner([&](const services::HttpRequestRecord& request, std::size_t) {
    services::HttpResponsePlan plan;
    if (request.path == "/to-http") plan.redirectTo = "http://127.0.0.1:" + port + "/file.txt";
    if (request.path == "/to-file") plan.redirectTo = localFile;
    if (request.path == "/to-https") plan.redirectTo = "/file.txt";
    return plan;
  });

  struct Case {
    std::string url;
    bool allowFiles;
    CURLcode result;
    const char* body;
  };
  const std::vector<Case> cases = {
      // A server listens there: a transfer that went ahead would get an answer or a TLS error.
      {"http://127.0.0.1:" + port + "/file.txt", false, CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"http://127.0.0.1:" + port + "/file.txt", true, CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"ftp://127.0.0.1:" + port + "/file.txt", false, CURLE_UNSUPPORTED_PROTOCOL, ""},
      {localFile, false, CURLE_UNSUPPORTED_PROTOCOL, ""},
      {localFile, true, CURLE_OK, "read from disk"},
      {server.BaseUrl() + "/file.txt", false, CURLE_OK, "served over TLS"},
      {server.BaseUrl() + "/to-https", false, CURLE_OK, "served over TLS"},
      {server.BaseUrl() + "/to-http", false, CURLE_UNSUPPORTED_PROTOCOL, ""},
      {server.BaseUrl() + "/to-file", true, CURLE_UNSUPPORTED_PROTOCOL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + (c.allowFiles ? " with file urls allowed" : ""));
    AllowFileUrlsForTesting(c.allowFiles);
    std::string body;
    EXPECT_EQ(Fetch(c.url, &body), c.result);
    EXPECT_EQ(body, c.body);
  }
  AllowFileUrlsForTesting(false);

  // Neither the plain http request nor the redirected ones reached the server a second time.
  std::vector<std::string> paths;
  for (const services::HttpRequestRecord& request : server.Requests()) {
    paths.push_back(request.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/file.txt", "/to-https", "/file.txt", "/to-http",
                                             "/to-file"}));
}

TEST(LowSpeedSettingsTest, WholeNumbersReplaceTheFloorAndAnythingElseKeepsIt) {
  struct Case {
    std::optional<std::string> value;
    long limit;  // with the value in ORVIX_LOW_SPEED_LIMIT
    long time;   // with the value in ORVIX_LOW_SPEED_TIME
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1024, 30}, {"", 1024, 30},   {"0", 0, 0},
      {"1000", 1000, 1000},     {"007", 7, 7},    {"999999999", 999999999, 999999999},
      {"1000000000", 1024, 30}, {"-5", 1024, 30}, {"+5", 1024, 30},
      {" 5", 1024, 30},         {"5 ", 1024, 30}, {"12a", 1024, 30},
      {"1.5", 1024, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    {
      ScopedEnv limit("ORVIX_LOW_SPEED_LIMIT", c.value);
      ScopedEnv floorTime("ORVIX_LOW_SPEED_TIME", std::nullopt);
      EXPECT_EQ(platform::LowSpeedLimit(), c.limit);
      EXPECT_EQ(platform::LowSpeedTime(), 30);
    }
    {
      ScopedEnv limit("ORVIX_LOW_SPEED_LIMIT", std::nullopt);
      ScopedEnv floorTime("ORVIX_LOW_SPEED_TIME", c.value);
      EXPECT_EQ(platform::LowSpeedLimit(), 1024);
      EXPECT_EQ(platform::LowSpeedTime(), c.time);
    }
  }
}

using Files = std::map<std::string, std::string>;  // name in the served folder -> content

// Files served over TLS from a folder of the test's own, each path answered as its plan says
// (served normally without one); the server's CA is trusted through the root override for as long
// as the server lives.
class TlsFileServer {
 public:
  explicit TlsFileServer(const Files& files,
                         std::map<std::string, services::HttpResponsePlan> plans = {})
      : plans_(std::move(plans)) {
    if (!services::MakeTestCertificates("Orvix Memory Download CA", &certificates_) ||
        dir_.path().empty() || !std::filesystem::create_directory(dir_.path() + "/root")) {
      return;
    }
    roots_.emplace("ORVIX_ROOT_CERTIFICATE", dir_.Write("ca.pem", certificates_.caCertificatePem));
    for (const auto& [name, content] : files) dir_.Write("root/" + name, content);
    server_.SetPlanner([this](const services::HttpRequestRecord& request, std::size_t) {
      auto plan = plans_.find(request.path);
      return plan != plans_.end() ? plan->second : services::HttpResponsePlan{};
    });
    started_ = server_.Start(dir_.path() + "/root", certificates_, nullptr);
  }

  std::string Url(const std::string& path) const { return server_.BaseUrl() + path; }
  bool Started() const { return started_; }

 private:
  std::map<std::string, services::HttpResponsePlan> plans_;
  services::TestCertificates certificates_;
  test_support::TempDir dir_{"orvix-http"};
  std::optional<ScopedEnv> roots_;
  services::FaultHttpServer server_;  // stopped first: its threads read `plans_`
  bool started_ = false;
};

services::HttpResponsePlan Unannounced() {
  services::HttpResponsePlan plan;
  plan.omitContentLength = true;
  return plan;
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
  services::HttpResponsePlan redirect;
  redirect.redirectTo = "/announced";
  TlsFileServer server(
      {{"announced", large}, {"unannounced", large}, {"small-unannounced", "hello"}},
      {{"/unannounced", Unannounced()},
       {"/small-unannounced", Unannounced()},
       {"/moved", redirect}});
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
  services::HttpResponsePlan gone;
  gone.status = 410;
  TlsFileServer server({{"empty", ""}, {"empty-unannounced", ""}},
                       {{"/empty-unannounced", Unannounced()}, {"/gone", gone}});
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
  TlsFileServer server(Files{{"ten", "0123456789"}});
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
  MemoryDownloadHandler download(easy, "https://127.0.0.1:1/", &counted);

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
  MemoryDownloadHandler empty(easy, "https://127.0.0.1:1/", &counted);
  EXPECT_EQ(MemoryDownloadHandler::onIncomingData(nullptr, 1, 0, &empty), 0u);
  EXPECT_EQ(empty._buffer, nullptr);

  std::free(download._buffer);
  ReleaseEasyHandle(easy);
}

// An announced length no allocation can hold aborts the transfer with the line the log keeps;
// the bytes that arrived stay counted.
TEST_F(MemoryDownloadTest, AnnouncedLengthThatCannotBeAllocatedAbortsTheTransfer) {
#if ORVIX_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer stops the process on an allocation of this size";
#endif
  services::HttpResponsePlan huge;
  huge.contentLength = 1000000000000000;
  TlsFileServer server(Files{{"huge", "abc"}}, {{"/huge", huge}});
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
