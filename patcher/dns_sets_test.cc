// Transfers of attempts 1 to 4 resolve their hosts with exactly the DNS servers of their set, here
// DNS responders of the test's own that alone know the test's host names.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "patcher/http_transfer.h"
#include "patcher/name_lookup.h"
#include "tests/services/dns_responder.h"
#include "tests/services/http_file_servers.h"
#include "tests/support/game_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/patch_run.h"
#include "tests/support/test_support.h"
#include "tests/support/transfer_pump.h"
#include "tools/publish.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using services::DnsResponder;
using test_support::ScopedEnv;

constexpr char kBody[] = "served to a name only the set knows";

struct Fetched {
  CURLcode result = CURL_LAST;
  std::string body;
  std::string effectiveUrl;
  std::chrono::steady_clock::duration took{};
};

class DnsSetsTest : public testing::Test {
 protected:
  void SetUp() override {
    ForgetLookedUpNamesForTesting();
    ASSERT_TRUE(certificates_.ok());
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directories(Root());
    dir_.Write("root/file.bin", kBody);
    std::string error;
    ASSERT_TRUE(server_.Start(Root(), certificates_.get(), &error)) << error;
    for (auto* responder : {&a1_, &a2_, &b1_, &b2_}) ASSERT_TRUE(responder->Start(&error)) << error;
    setA_.emplace("ORVIX_DNS_RESOLVER_A", a1_.Address() + "," + a2_.Address());
    setB_.emplace("ORVIX_DNS_RESOLVER_B", b1_.Address() + "," + b2_.Address());
  }
  void TearDown() override { ForgetLookedUpNamesForTesting(); }

  std::string Root() const { return dir_.path() + "/root"; }
  std::string Url(const std::string& host, const std::string& path = "/file.bin") const {
    return "https://" + host + ":" + std::to_string(server_.Port()) + path;
  }

  // A memory download of `url` on a handle of `attempt`, on a multi handle of its own.
  Fetched Fetch(int attempt, const std::string& url) {
    Fetched fetched;
    test_support::TransferContext transfers;
    std::int64_t counted = 0;
    CURL* easy = CreateEasyHandle(attempt);
    EXPECT_NE(easy, nullptr);
    if (easy == nullptr) return fetched;
    curl_multi_add_handle(transfers.multi, easy);
    const auto started = std::chrono::steady_clock::now();
    auto* download = new MemoryDownloadHandler(easy, url, &counted);
    EXPECT_TRUE(test_support::PumpTransfers(
        transfers.multi,
        [&](CURLMsg* message) {
          fetched.result = message->data.result;
          return false;
        },
        20s));
    fetched.took = std::chrono::steady_clock::now() - started;
    if (download->_buffer != nullptr) fetched.body.assign(download->_buffer, download->_dataEnd);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) fetched.effectiveUrl = effective;
    ReleaseMemoryDownload(download);
    return fetched;
  }

  std::map<std::string, std::size_t> Asked(const std::string& name) const {
    return {{"a1", a1_.QueriesFor(name)},
            {"a2", a2_.QueriesFor(name)},
            {"b1", b1_.QueriesFor(name)},
            {"b2", b2_.QueriesFor(name)}};
  }

  test_support::TrustedTestCertificates certificates_;
  test_support::TempDir dir_{"orvix-dns"};
  services::FaultHttpServer server_;
  DnsResponder a1_, a2_, b1_, b2_;
  std::optional<ScopedEnv> setA_, setB_;
};

// Both primaries refuse and both secondaries know the name: each attempt asks its own two servers
// in order, and only attempt 3 (the two primaries) cannot resolve it. Attempt 5 resolves the
// system's way and asks none of them.
TEST_F(DnsSetsTest, EachAttemptAsksExactlyTheServersOfItsSet) {
  a1_.SetMode(DnsResponder::Mode::kRefuse);
  b1_.SetMode(DnsResponder::Mode::kRefuse);
  struct Case {
    int attempt;
    const char* host;
    CURLcode result;
    std::map<std::string, std::size_t> asked;  // questions per server, A and AAAA each
  };
  const std::vector<Case> cases = {
      {1, "set1.orvix.test", CURLE_OK, {{"a1", 2}, {"a2", 2}, {"b1", 0}, {"b2", 0}}},
      {2, "set2.orvix.test", CURLE_OK, {{"a1", 0}, {"a2", 0}, {"b1", 2}, {"b2", 2}}},
      {3, "set3.orvix.test", CURLE_COULDNT_RESOLVE_HOST, {{"a1", 2}, {"a2", 0}, {"b1", 2}, {"b2", 0}}},
      {4, "set4.orvix.test", CURLE_OK, {{"a1", 0}, {"a2", 2}, {"b1", 0}, {"b2", 0}}},
      {5, "localhost", CURLE_OK, {{"a1", 0}, {"a2", 0}, {"b1", 0}, {"b2", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    for (auto* responder : {&a2_, &b2_}) responder->Add(c.host, "127.0.0.1");
    const std::size_t requests = server_.Requests().size();
    const Fetched fetched = Fetch(c.attempt, Url(c.host));
    EXPECT_EQ(fetched.result, c.result) << curl_easy_strerror(fetched.result);
    EXPECT_EQ(Asked(c.host), c.asked);
    if (c.result == CURLE_OK) {
      EXPECT_EQ(fetched.body, kBody);
      EXPECT_EQ(server_.Requests().size(), requests + 1);
    } else {
      EXPECT_EQ(server_.Requests().size(), requests);
    }
  }
}

// A handle of a set never hands a name to the system's resolver: a url set on it directly, without
// the lookup, fails although the system knows the name.
TEST_F(DnsSetsTest, NameTheSetDidNotResolveIsNeverLeftToTheSystem) {
  for (int attempt : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(attempt);
    test_support::TransferContext transfers;
    CURL* easy = CreateEasyHandle(attempt);
    ASSERT_NE(easy, nullptr);
    const std::string url = Url("localhost");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                     +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    curl_multi_add_handle(transfers.multi, easy);
    CURLcode result = CURL_LAST;
    EXPECT_TRUE(test_support::PumpTransfers(
        transfers.multi,
        [&](CURLMsg* message) {
          result = message->data.result;
          return false;
        },
        20s));
    EXPECT_EQ(result, attempt == 5 ? CURLE_OK : CURLE_COULDNT_RESOLVE_HOST);
    curl_multi_remove_handle(transfers.multi, easy);
    ReleaseEasyHandle(easy);
  }
}

// Servers that never answer end the transfer as a name that cannot be resolved, once the lookup's
// bound has passed; the failure is kept, so the next transfer of that set fails without asking.
TEST_F(DnsSetsTest, SetThatDoesNotAnswerFailsWithinTheBoundAndTheFailureIsKept) {
  a1_.SetMode(DnsResponder::Mode::kSilent);
  a2_.SetMode(DnsResponder::Mode::kSilent);
  const std::string host = "silent.orvix.test";
  test_support::LogCapture log;

  const Fetched first = Fetch(1, Url(host));
  EXPECT_EQ(first.result, CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_GE(a1_.QueriesFor(host), 1u);
  EXPECT_GE(a2_.QueriesFor(host), 1u);
  // The bound, with room for a loaded machine: a lookup that waited for c-ares's own default
  // retries would take tens of seconds.
  EXPECT_LT(first.took, kNameLookupBound + 5s);

  const std::size_t asked = a1_.QueriesFor(host) + a2_.QueriesFor(host);
  const Fetched second = Fetch(1, Url(host));
  EXPECT_EQ(second.result, CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_EQ(a1_.QueriesFor(host) + a2_.QueriesFor(host), asked);
  EXPECT_TRUE(server_.Requests().empty());
  const std::string expected = "Cannot resolve " + host + " with the DNS servers " +
                               a1_.Address() + "," + a2_.Address() + ": ";
  EXPECT_EQ(test_support::CountOf(log.Text(), expected), 1u) << log.Text();
}

// A redirect to another host is resolved with the same set before libcurl connects to it; a
// redirect to a host the set does not know ends as a name that cannot be resolved, at the
// redirect's url.
TEST_F(DnsSetsTest, RedirectsResolveWithTheSameSet) {
  const int port = server_.Port();
  server_.SetPlanner([port](const services::HttpRequestRecord& request, std::size_t) {
    services::HttpResponsePlan plan;
    if (request.path == "/to-known") {
      plan.redirectTo = "https://known.orvix.test:" + std::to_string(port) + "/file.bin";
    } else if (request.path == "/to-unknown") {
      plan.redirectTo = "https://unknown.orvix.test:" + std::to_string(port) + "/file.bin";
    } else if (request.path == "/to-path") {
      plan.redirectTo = "/file.bin";
    }
    return plan;
  });
  a1_.Add("start.orvix.test", "127.0.0.1");
  a1_.Add("known.orvix.test", "127.0.0.1");
  struct Case {
    const char* path;
    CURLcode result;
    std::string effectiveUrl;
  };
  const std::vector<Case> cases = {
      {"/to-known", CURLE_OK, Url("known.orvix.test")},
      {"/to-unknown", CURLE_COULDNT_RESOLVE_HOST, Url("unknown.orvix.test")},
      {"/to-path", CURLE_OK, Url("start.orvix.test")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Fetched fetched = Fetch(1, Url("start.orvix.test", c.path));
    EXPECT_EQ(fetched.result, c.result) << curl_easy_strerror(fetched.result);
    EXPECT_EQ(fetched.effectiveUrl, c.effectiveUrl);
    if (c.result == CURLE_OK) {
      EXPECT_EQ(fetched.body, kBody);
    }
  }
  EXPECT_GE(a1_.QueriesFor("known.orvix.test"), 1u);
  EXPECT_GE(a1_.QueriesFor("unknown.orvix.test"), 1u);
  EXPECT_EQ(b1_.Queries().size() + b2_.Queries().size(), 0u);
}

// A patch request that fails is sent again on a new handle, which resolves with the set of the
// attempt it was started for.
TEST_F(DnsSetsTest, PatchRequestsAndTheirRestartsResolveWithTheirSet) {
  b1_.Add("files.orvix.test", "127.0.0.1");
  const std::string source = dir_.path() + "/game";
  ASSERT_TRUE(test_support::WriteWholeFile(fs::path(source) / "bin/a.dll",
                                           test_support::Bytes(70000, 7)));
  ASSERT_TRUE(test_support::WriteWholeFile(fs::path(source) / "vantorix/b.dat",
                                           test_support::Bytes(3000, 9)));
  publish::PublishOptions options;
  options.gameRoot = source;
  options.outputDir = Root() + "/game";
  options.baseUrl = Url("files.orvix.test", "/game");
  publish::Publication publication;
  std::string error;
  ASSERT_TRUE(publish::Publish(options, &publication, &error)) << error;
  server_.SetPlanner([](const services::HttpRequestRecord&, std::size_t index) {
    services::HttpResponsePlan plan;
    if (index == 0) plan.status = 503;
    return plan;
  });

  const std::string install = dir_.path() + "/install";
  fs::create_directories(install);
  test_support::PatchRunOptions run;
  run.dnsAttempt = 2;
  const test_support::PatchRunResult result = test_support::RunPatch(publication.manifest, install, run);
  ASSERT_TRUE(result.completed());
  EXPECT_EQ(test_support::TreeDifferences(source, install), std::vector<std::string>{});
  EXPECT_EQ(server_.Requests().size(), 2u);
  EXPECT_GE(b1_.QueriesFor("files.orvix.test"), 1u);
  EXPECT_EQ(a1_.Queries().size() + a2_.Queries().size(), 0u);
}

// The lookup itself: exactly the given servers, the hosts file first, answers kept per servers.
TEST_F(DnsSetsTest, LookUpNameAsksOnlyTheGivenServersAndKeepsAnswersPerSet) {
  a1_.Add("two.orvix.test", "192.0.2.1");
  a1_.Add("two.orvix.test", "192.0.2.2");
  a2_.Add("two.orvix.test", "192.0.2.3");
  const std::string setOne = a1_.Address() + "," + b1_.Address();
  const std::string setTwo = a2_.Address() + "," + b1_.Address();

  NameLookup one = LookUpName("two.orvix.test", setOne);
  ASSERT_TRUE(one.resolved) << one.error;
  EXPECT_EQ(one.addresses, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  // Kept: asked again in another case, nothing is sent.
  const std::size_t asked = a1_.QueriesFor("two.orvix.test");
  EXPECT_EQ(LookUpName("TWO.orvix.test", setOne).addresses, one.addresses);
  EXPECT_EQ(a1_.QueriesFor("two.orvix.test"), asked);
  // Another set asks its own servers and gets their answer.
  EXPECT_EQ(LookUpName("two.orvix.test", setTwo).addresses,
            (std::vector<std::string>{"192.0.2.3"}));
  EXPECT_EQ(b1_.QueriesFor("two.orvix.test"), 0u);

  // The hosts file is read before any server is asked.
  const NameLookup local = LookUpName("localhost", setOne);
  ASSERT_TRUE(local.resolved) << local.error;
  EXPECT_EQ(a1_.QueriesFor("localhost"), 0u);

  // A name the first server says does not exist is not asked of the second.
  const NameLookup missing = LookUpName("missing.orvix.test", setOne);
  EXPECT_FALSE(missing.resolved);
  EXPECT_FALSE(missing.error.empty());
  EXPECT_EQ(b1_.QueriesFor("missing.orvix.test"), 0u);

  // Servers that are not addresses fail the lookup with a reason, without asking anyone.
  const NameLookup unusable = LookUpName("two.orvix.test", "dns.example,also wrong");
  EXPECT_FALSE(unusable.resolved);
  EXPECT_NE(unusable.error.find("not usable"), std::string::npos) << unusable.error;
}

}  // namespace
