// Uploads of pending reports to a local receiver: what arrives, what moves to completed/, and
// what stays pending when the server refuses, cannot be reached, is not trusted or is not https.
#include "platform/crash/handler/upload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/services/crash_report_receiver.h"
#include "tests/services/http_file_servers.h"
#include "tests/services/test_support.h"
#include "tests/support/xorshift.h"

namespace crash {
namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using services::testing::ReservedPort;
using services::testing::ScopedEnv;

// Well-formed identifiers, so that a failure in these tests comes from the upload and not from the
// identifier check.
constexpr const char* kIds[] = {
    "0f8fad5b-d9cb-469f-a165-70867728950e",
    "7c9e6679-7425-40de-944b-e07fc1f90ae7",
    "c56a4180-65aa-42ec-a945-5fd21dec0538",
};

// The seed fixes the bytes, so a failing run can be repeated with the same content.
std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  test_support::XorShift random{seed};
  std::vector<std::uint8_t> bytes(size);
  random.Fill(bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Opened as binary so that bytes can be compared exactly. A file that cannot be opened gives an
// empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A loopback listener that closes every connection at once and counts them: a server that never
// answers.
class ClosingServer {
 public:
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns; the connection waits in the backlog until it is accepted.
  ClosingServer() {
    listen(port_.fd(), 16);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = accept4(port_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        // The way out of the loop: accept4 fails once the destructor has shut the socket down.
        if (fd < 0) return;
        ++connections_;
        close(fd);
      }
    });
  }
  // The shutdown wakes a thread blocked in accept4, without which the join would wait forever. The
  // port is released only afterwards, with the members.
  ~ClosingServer() {
    shutdown(port_.fd(), SHUT_RDWR);
    thread_.join();
  }

  int port() const { return port_.port(); }
  int connections() const { return connections_; }

 private:
  ReservedPort port_;
  // Written by the accepting thread and read by the test's thread.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Runs the real upload code against a local HTTPS receiver, with a database in a temporary folder.
// Each test starts with uploads on, no reports and the receiver's own authority as the trusted
// root, and then changes the one condition it is about.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(services::MakeTestCertificates("Crash upload test CA", &certificates_));
    std::string error;
    ASSERT_TRUE(receiver_.Start(certificates_, &error)) << error;
    ASSERT_TRUE(database_.Create(&error)) << error;
    // Needed because uploads count as disabled without a settings file, and every pass would then
    // send nothing.
    SetUploads(true);
    caFile_ = dir_.Write("ca.pem", certificates_.caCertificatePem);
    // The receiver's certificate comes from an authority made for this test, so requests would
    // fail TLS verification without this. Held in an optional because the file's path is known
    // only now.
    root_.emplace("ORVIX_ROOT_CERTIFICATE", caFile_);
  }

  void SetUploads(bool enabled) {
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(database_.SettingsFile(),
                                    enabled ? "{\"uploads_enabled\": true}\n"
                                            : "{\"uploads_enabled\": false}\n",
                                    &error))
        << error;
  }

  // Writes a pending report whose modification time is `age` seconds in the past.
  void WritePending(const std::string& id, const std::string& text, int age = 0) {
    std::string error;
    ASSERT_TRUE(database_.WriteReport(id, text, &error)) << error;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Passes go by modification time, and reports written in quick succession could not be told
    // apart reliably. The explicit ages fix the order: age 30 goes before age 10.
    timespec times[2] = {{now.tv_sec - age, 0}, {now.tv_sec - age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, database_.PendingPath(id).c_str(), times, 0), 0);
  }

  // Checks both folders, so a report that was copied to completed/ but not removed does not pass
  // as pending.
  bool IsPending(const std::string& id) const {
    return std::filesystem::is_regular_file(database_.PendingPath(id)) &&
           !std::filesystem::exists(database_.CompletedPath(id));
  }

  services::testing::TempDir dir_;
  services::TestCertificates certificates_;
  services::CrashReportReceiver receiver_;
  // Must stay below dir_, whose path its initializer uses.
  ReportDatabase database_{dir_.path() + "/db"};
  std::string caFile_;
  std::optional<ScopedEnv> root_;
};

TEST_F(UploadTest, ReportsArriveByteIdenticalOldestFirstAndMoveToCompleted) {
  // Any bytes go as they are; 2 MiB make libcurl wait for "100 Continue".
  const std::vector<std::string> texts = {
      "{\"signal\":11,\"threads\":[]}\n",
      RandomBytes(2 << 20, 1),
      std::string("{\"zero\":\"\0\"}", 12),
  };
  // Ages 10, 30 and 20 differ from the order of writing, so a pass that went by writing order or
  // by identifier would be noticed.
  WritePending(kIds[0], texts[0], 10);
  WritePending(kIds[1], texts[1], 30);  // the oldest
  WritePending(kIds[2], texts[2], 20);

  EXPECT_EQ(UploadPendingReports(database_, receiver_.Url()), 3);

  std::vector<services::ReceivedCrashReport> received = receiver_.Received();
  ASSERT_EQ(received.size(), 3u);
  // Indexes into kIds by age, oldest first: 30, 20, 10.
  const std::size_t order[] = {1, 2, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t which = order[i];
    SCOPED_TRACE(kIds[which]);
    EXPECT_EQ(received[i].reportId, kIds[which]);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 2 MiB of random
    // bytes.
    EXPECT_TRUE(received[i].report == texts[which]) << received[i].report.size() << " bytes";
    EXPECT_EQ(received[i].reportFileName, std::string(kIds[which]) + ".json");
    EXPECT_EQ(received[i].reportContentType, "application/json");
    EXPECT_FALSE(std::filesystem::exists(database_.PendingPath(kIds[which])));
    EXPECT_TRUE(ReadFile(database_.CompletedPath(kIds[which])) == texts[which]);
  }
  EXPECT_TRUE(database_.PendingReports().empty());
  // Nothing is left to send.
  EXPECT_EQ(UploadPendingReports(database_, receiver_.Url()), 0);
  // The count is still three, so the second pass sent no request at all.
  EXPECT_EQ(receiver_.RequestsSeen(), 3u);
}

TEST_F(UploadTest, ARefusedReportStaysPendingAndThePassGoesOn) {
  WritePending(kIds[0], "{}", 20);
  WritePending(kIds[1], "{}", 10);
  // One client error and two server errors: the status must reach the caller in the result and in
  // the error text, and the report must stay where it is.
  for (int status : {400, 500, 503}) {
    SCOPED_TRACE(status);
    receiver_.SetFailStatus(status);
    UploadResult result = UploadReport(database_, kIds[0], receiver_.Url());
    EXPECT_FALSE(result.uploaded);
    EXPECT_EQ(result.status, status);
    EXPECT_NE(result.error.find(std::to_string(status)), std::string::npos) << result.error;
    EXPECT_TRUE(IsPending(kIds[0]));
  }
  // Both are tried: a refusal says nothing about the next report.
  const std::size_t before = receiver_.RequestsSeen();
  EXPECT_EQ(UploadPendingReports(database_, receiver_.Url()), 0);
  // Counted from `before` because the loop above has already made requests of its own.
  EXPECT_EQ(receiver_.RequestsSeen(), before + 2);
  EXPECT_TRUE(IsPending(kIds[0]));
  EXPECT_TRUE(IsPending(kIds[1]));

  // Once the server takes them again, they go.
  receiver_.SetFailStatus(0);
  EXPECT_EQ(UploadPendingReports(database_, receiver_.Url()), 2);
  EXPECT_TRUE(database_.PendingReports().empty());
}

// The target is the working receiver, which would accept the report if the redirect were followed.
// So an untouched receiver is the proof, and the 302 itself is reported as the answer.
TEST_F(UploadTest, ARedirectIsNotFollowed) {
  WritePending(kIds[0], "{}");
  services::FaultHttpServer redirecting;
  std::string error;
  ASSERT_TRUE(redirecting.Start(dir_.path(), certificates_, &error)) << error;
  redirecting.SetPlanner([&](const services::HttpRequestRecord&, std::size_t) {
    services::HttpResponsePlan plan;
    plan.redirectTo = receiver_.Url();
    return plan;
  });
  UploadResult result = UploadReport(database_, kIds[0], redirecting.BaseUrl() + "/crashreports");
  EXPECT_FALSE(result.uploaded);
  EXPECT_EQ(result.status, 302);
  EXPECT_EQ(redirecting.Requests().size(), 1u);
  EXPECT_EQ(receiver_.RequestsSeen(), 0u);
  EXPECT_TRUE(IsPending(kIds[0]));
}

// Without an answer the rest of the pass is not tried: it would fail the same way.
TEST_F(UploadTest, NoAnswerLeavesReportsPendingAndEndsThePass) {
  // Ages 30, 29 and 28: three reports wait, so a pass that went on after a failure would show as
  // further connections.
  for (int i = 0; i < 3; ++i) WritePending(kIds[i], "{}", 30 - i);

  // The kernel refuses connections to this port, and holding it keeps another process from
  // listening there meanwhile.
  ReservedPort refused;  // bound, not listening
  UploadResult result =
      UploadReport(database_, kIds[0], "https://127.0.0.1:" + std::to_string(refused.port()) +
                                           "/crashreports");
  EXPECT_FALSE(result.uploaded);
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.error.empty());
  EXPECT_EQ(UploadPendingReports(database_, "https://127.0.0.1:" +
                                                std::to_string(refused.port()) + "/crashreports"),
            0);

  // Here the connection succeeds but closes before TLS is set up, so the status is 0 as well. Its
  // counter can show what the refused port cannot: how many reports were tried.
  ClosingServer closing;
  EXPECT_EQ(UploadPendingReports(database_, "https://127.0.0.1:" +
                                                std::to_string(closing.port()) + "/crashreports"),
            0);
  // One connection for three pending reports: the pass ended with the first.
  EXPECT_EQ(closing.connections(), 1);
  for (const char* id : kIds) EXPECT_TRUE(IsPending(id)) << id;
}

TEST_F(UploadTest, AnUntrustedServerGetsNothingAndReportsStayPending) {
  WritePending(kIds[0], "{}", 20);
  WritePending(kIds[1], "{}", 10);
  services::TestCertificates other;
  ASSERT_TRUE(services::MakeTestCertificates("Another CA", &other));
  const std::string otherCa = dir_.Write("other.pem", other.caCertificatePem);
  struct Case {
    const char* what;
    std::optional<std::string> roots;
  };
  const std::vector<Case> cases = {
      {"the system's roots only", std::nullopt},
      {"another authority", otherCa},
  };
  // Both rounds use the same healthy receiver; only the trusted roots differ, so the failure can
  // come from nothing else.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes the place of the fixture's root for this round only.
    ScopedEnv roots("ORVIX_ROOT_CERTIFICATE", c.roots);
    UploadResult result = UploadReport(database_, kIds[0], receiver_.Url());
    EXPECT_FALSE(result.uploaded);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(UploadPendingReports(database_, receiver_.Url()), 0);
  }
  // Verification fails during the TLS handshake, before an HTTP request exists, so no part of a
  // report reaches the server.
  EXPECT_EQ(receiver_.RequestsSeen(), 0u);
  EXPECT_TRUE(IsPending(kIds[0]));
  EXPECT_TRUE(IsPending(kIds[1]));
}

TEST_F(UploadTest, NothingIsSentWhileUploadsAreDisabled) {
  WritePending(kIds[0], "{}");
  struct Case {
    const char* what;
    std::optional<std::string> settings;  // nullopt: no settings file
  };
  // Only a readable file with a true boolean enables uploads; a missing, cut-off or wrongly typed
  // setting must count as off.
  const std::vector<Case> cases = {
      {"disabled", "{\"uploads_enabled\": false}"},
      {"no settings file", std::nullopt},
      {"a damaged settings file", "{\"uploads_enabled\": tr"},
      {"not a boolean", "{\"uploads_enabled\": \"yes\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed first so that the case without settings finds no file left from the fixture or the
    // round before.
    std::filesystem::remove(database_.SettingsFile());
    if (c.settings) {
      std::ofstream(database_.SettingsFile(), std::ios::binary) << *c.settings;
    }
    EXPECT_EQ(UploadPendingReports(database_, receiver_.Url()), 0);
  }
  EXPECT_EQ(receiver_.RequestsSeen(), 0u);
  EXPECT_TRUE(IsPending(kIds[0]));
}

// The setting is read before each report: turned off during an upload, the pass ends after it.
TEST_F(UploadTest, UploadsTurnedOffDuringAPassEndIt) {
  WritePending(kIds[0], "{}", 20);
  WritePending(kIds[1], "{}", 10);
  // The receiver keeps its answer back, which holds the pass inside its first upload while the
  // setting is changed.
  receiver_.HoldAnswers(true);
  auto pass = std::async(std::launch::async,
                         [&] { return UploadPendingReports(database_, receiver_.Url()); });
  // Waiting until the request has reached the receiver is what makes the order certain. Turned off
  // any earlier, the setting could stop the first report too.
  ASSERT_TRUE(Eventually([&] { return receiver_.HeldAnswers() == 1; }));
  SetUploads(false);
  receiver_.HoldAnswers(false);
  // The upload under way finishes and counts; the setting is read again before the second report,
  // which is therefore never sent.
  EXPECT_EQ(pass.get(), 1);
  EXPECT_EQ(receiver_.RequestsSeen(), 1u);
  EXPECT_FALSE(IsPending(kIds[0]));
  EXPECT_TRUE(IsPending(kIds[1]));
}

TEST_F(UploadTest, OnlyHttpsUrlsAreUsed) {
  WritePending(kIds[0], "{}");
  ClosingServer listener;  // counts any connection made to it
  const std::string address = "127.0.0.1:" + std::to_string(listener.port());
  // Covers plain http in both cases, other schemes, no scheme, a scheme without a host and an
  // empty text. The file url names a report that exists, so it would have something to read if it
  // were let through.
  for (const std::string& url :
       {"http://" + address + "/crashreports", "HTTP://" + address + "/crashreports",
        "ftp://" + address + "/crashreports", address + "/crashreports", std::string("https://"),
        std::string("file://") + database_.PendingPath(kIds[0]), std::string()}) {
    SCOPED_TRACE(url);
    UploadResult result = UploadReport(database_, kIds[0], url);
    EXPECT_FALSE(result.uploaded);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(UploadPendingReports(database_, url), 0);
  }
  // The http and ftp urls, and the one without a scheme, point at this listener; zero connections
  // show they were rejected before anything was tried.
  EXPECT_EQ(listener.connections(), 0);
  EXPECT_TRUE(IsPending(kIds[0]));

  // The scheme's case does not matter.
  const std::string upper = "HTTPS://" + receiver_.Host() + "/crashreports";
  // The same report goes through at last, which shows that the refusals above were due to the urls
  // alone.
  EXPECT_TRUE(UploadReport(database_, kIds[0], upper).uploaded);
}

// Only a pending report of a well-formed identifier is read and sent.
TEST_F(UploadTest, OnlyPendingReportsAreSent) {
  WritePending(kIds[0], "{}");
  std::filesystem::create_directories(database_.Folder() + "/pending/x");
  // The first identifier is well formed but has no pending file, so reading fails; the others fail
  // the identifier check, the last because it is one character short.
  for (const std::string& id : {std::string(kIds[1]), std::string("../settings"),
                                std::string("x"), std::string(kIds[0]).substr(1)}) {
    SCOPED_TRACE(id);
    UploadResult result = UploadReport(database_, id, receiver_.Url());
    EXPECT_FALSE(result.uploaded);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.error.empty());
  }
  // Each case failed before a request was made, although the receiver was ready and one valid
  // report was pending.
  EXPECT_EQ(receiver_.RequestsSeen(), 0u);
}

}  // namespace
}  // namespace crash
