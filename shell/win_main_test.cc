// Start-up pieces in process: the run identifier, the gRPC log hook and the hand-off to the
// engine library.
#include "shell/win_main.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/headless.h"
#include "platform/win32/errors.h"
#include "platform/win32/heap.h"
#include "platform/win32/text.h"
#include "shell/channels.h"
#include "shell/log.h"
#include "shell/nt_path.h"
#include "telemetry/log_attribute.h"
#include "telemetry/remote_logger.h"
#include "tests/services/local_services.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::logging::Event;
using test_support::ScopedEnv;
using test_support::TempDir;
using ::testing::HasSubstr;

constexpr auto kPatience = 20s;

std::vector<Event*> TakeQueuedEvents() {
  std::vector<Event*> events;
  Event* event = nullptr;
  while (g_eventQueue.try_dequeue(event)) events.push_back(event);
  return events;
}

void DrainQueue() {
  for (Event* event : TakeQueuedEvents()) delete event;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::u16string DosPath(const fs::path& path) { return platform::PosixToDosPath(path.string()); }

// ---------------------------------------------------------------------------------------------
// Run identifier

TEST(RunIdTest, ThirtyTwoDigitsOrLettersAndTheSameWithinOneSecond) {
  for (;;) {
    const std::time_t before = std::time(nullptr);
    DrawRunId();
    const std::string first(g_runId, sizeof g_runId);
    DrawRunId();
    const std::string second(g_runId, sizeof g_runId);
    if (std::time(nullptr) != before) continue;  // a second began in between: draw again

    EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-z]{32}"));
    EXPECT_EQ(first, second);
    break;
  }
  std::memset(g_runId, 0, sizeof g_runId);
}

// ---------------------------------------------------------------------------------------------
// gRPC log lines

class GrpcLogForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DrainQueue();
    std::memcpy(g_runId, "0123456789abcdefghijklmnopqrstuv", sizeof g_runId);
    // Error lines only, as by default: the runtime's own lines of lower severity stay out.
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(GrpcLogForwarder);
  }
  void TearDown() override {
    gpr_set_log_function(nullptr);
    DrainQueue();
    std::memset(g_runId, 0, sizeof g_runId);
  }

  static void Forward(const char* file, int line, gpr_log_severity severity, const char* message) {
    gpr_log_func_args args{file, line, severity, message};
    GrpcLogForwarder(&args);
  }
};

TEST_F(GrpcLogForwarderTest, EachLineBecomesAnIssueWithItsSource) {
  struct Case {
    const char* file;
    int line;
    gpr_log_severity severity;
    const char* message;
    const char* basename;
    const char* value;
  };
  const Case cases[] = {
      {"src/core/tsi/ssl_transport_security.cc", 1432, GPR_LOG_SEVERITY_ERROR,
       "Handshake failed with fatal error SSL_ERROR_SSL\n", "ssl_transport_security.cc",
       "Handshake failed with fatal error SSL_ERROR_SSL"},
      {"C:\\grpc\\src\\core\\chttp2_transport.cc", 7, GPR_LOG_SEVERITY_INFO, "no newline",
       "chttp2_transport.cc", "no newline"},
      {"plain.cc", 0, GPR_LOG_SEVERITY_DEBUG, "two\n\n", "plain.cc", "two\n"},
  };
  // The first case goes through the runtime's log function, as the runtime's lines do.
  gpr_log(cases[0].file, cases[0].line, cases[0].severity, "%s", cases[0].message);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (&c != &cases[0]) Forward(c.file, c.line, c.severity, c.message);

    std::vector<Event*> events = TakeQueuedEvents();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0]->has_issue_event());
    const proto::logging::IssueEvent& issue = events[0]->issue_event();
    EXPECT_EQ(issue.projectid(), 1);
    EXPECT_EQ(issue.type(), "Error");
    EXPECT_EQ(issue.value(), c.value);
    EXPECT_EQ(issue.transaction(), "");
    EXPECT_FALSE(issue.native_stacktrace().empty());
    ASSERT_EQ(issue.breadcrumb_size(), 3);
    EXPECT_EQ(issue.breadcrumb(0).category(), "source_basename");
    EXPECT_EQ(issue.breadcrumb(0).message(), c.basename);
    EXPECT_EQ(issue.breadcrumb(1).category(), "source_line");
    EXPECT_EQ(issue.breadcrumb(1).message(), std::to_string(c.line));
    EXPECT_EQ(issue.breadcrumb(2).category(), "session");
    EXPECT_EQ(issue.breadcrumb(2).message(), "0123456789abcdefghijklmnopqrstuv");
    for (Event* event : events) delete event;
    EXPECT_TRUE(ThreadLogAttributes().empty()) << "the attributes outlived the line";
  }
}

// A line the runtime aborts after drains the remote logger first; any other line leaves it running.
TEST_F(GrpcLogForwarderTest, OnlyALineBeforeAnAbortStopsAndDrainsTheRemoteLogger) {
  TempDir dir("orvix-grpc-log");
  services::TestCertificates certificates;
  ASSERT_TRUE(services::MakeTestCertificates("Orvix start-up test CA", &certificates));
  ScopedEnv root("ORVIX_ROOT_CERTIFICATE", dir.Write("ca.pem", certificates.caCertificatePem));
  services::LocalLoggingService service;
  services::LocalServer server;
  ASSERT_TRUE(server.Start(&service, certificates));
  auto channel =
      grpc::CreateCustomChannel(server.Target(), MakeChannelCredentials(), MakeChannelArguments());
  auto startSender = [&channel] {
    g_loggingStub = proto::logging::LoggingService::NewStub(channel).release();
    g_loggerThread = std::thread(RemoteLogger::SenderThread);
  };

  startSender();
  Forward("tcp_client_posix.cc", 1, GPR_LOG_SEVERITY_ERROR, "Connection refused");
  Forward("log.cc", 2, GPR_LOG_SEVERITY_INFO, "assertion failed: at info severity");
  ASSERT_TRUE(service.WaitForEvents(2, kPatience));
  EXPECT_TRUE(g_loggerThread.joinable());

  // Each abort line, logged on a thread of its own as the runtime's threads do: when the log
  // function returns, the line has been delivered and the sender has ended.
  std::size_t delivered = 2;
  for (const char* fatal : {"assertion failed: fd >= 0", "UNREACHABLE CODE: return 0"}) {
    SCOPED_TRACE(fatal);
    if (!g_loggerThread.joinable()) startSender();
    std::thread([fatal] { gpr_log(GPR_ERROR, "%s", fatal); }).join();
    EXPECT_FALSE(g_loggerThread.joinable());
    EXPECT_EQ(service.EventCount(), ++delivered);
    const auto requests = service.Requests();
    ASSERT_FALSE(requests.empty());
    const auto& last = requests.back();
    EXPECT_EQ(last.events(last.events_size() - 1).issue_event().value(), fatal);
    DrainQueue();  // the stop marker
  }

  service.Shutdown();
  server.Shutdown();
}

// ---------------------------------------------------------------------------------------------
// Hand-off to the engine library

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    platform::ui::UseHeadlessEngine(true);  // the message box goes to standard error
    const std::u16string logs = DosPath(fs::path(dir_.path()) / "logs");
    NtPath folder;
    ErrorInfo error;
    ASSERT_TRUE(folder.AssignDosPath(logs.c_str(), &error));
    OpenUpdateLog(folder);
    ASSERT_NE(g_logFile, stdout);
  }
  void TearDown() override { CloseUpdateLog(); }

  std::string UpdateLog() const {
    for (const auto& entry : fs::directory_iterator(fs::path(dir_.path()) / "logs"))
      return ReadFile(entry.path());
    return {};
  }

  // Hands over to `library` with a recognisable instance handle; returns standard error.
  std::string HandOver(const fs::path& library) {
    ::testing::internal::CaptureStderr();
    HandOverToEngineLibrary(kInstance, DosPath(library).c_str());
    return ::testing::internal::GetCapturedStderr();
  }

  static bool IsLoaded(const fs::path& library) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
  }

  inline static const HINSTANCE kInstance = reinterpret_cast<HINSTANCE>(0x5eed0000);
  TempDir dir_{"orvix-hand-over"};
  std::string record_ = dir_.path() + "/engine-record.txt";
  ScopedEnv recordEnv_{"ORVIX_TEST_ENGINE_RECORD", record_};
};

TEST_F(HandOverTest, EntryPointRunsWithTheInstanceHandleAndTheLibraryIsFreed) {
  const fs::path library = ORVIX_DEMO_ENGINE;
  HandOver(library);

  char instance[32];
  std::snprintf(instance, sizeof instance, "%p", kInstance);
  EXPECT_EQ(ReadFile(record_),
            "EntryPoint ran: Vantorix \xE2\x9C\x93\ninstance: " + std::string(instance) + "\n");
  EXPECT_FALSE(IsLoaded(library));
  const std::string log = UpdateLog();
  EXPECT_TRUE(log.ends_with("DEBUG: Delegating to the entry point.\n")) << log;
  EXPECT_EQ(g_logFile, stdout) << "the update log is still open";
}

TEST_F(HandOverTest, LibraryWithoutEntryPointIsFreedWithoutACall) {
  const fs::path library = ORVIX_NO_ENTRY_ENGINE;
  const std::string box = HandOver(library);

  EXPECT_FALSE(fs::exists(record_));
  EXPECT_FALSE(IsLoaded(library));
  EXPECT_THAT(box, HasSubstr("qv.dll has no export \"EntryPoint\""));
  const std::string log = UpdateLog();
  EXPECT_TRUE(log.ends_with("DEBUG: Delegating to the entry point.\n")) << log;
  EXPECT_EQ(g_logFile, stdout);
}

TEST_F(HandOverTest, MissingLibraryIsShownWithTheSystemTextAndLogged) {
  const std::string box = HandOver(fs::path(dir_.path()) / "missing" / "qv.dll");

  char* text = nullptr;
  ASSERT_NE(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, 126, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr),
            0u);
  const std::string systemText = text;
  LocalFree(text);
  EXPECT_THAT(box, HasSubstr("Failed to load qv.dll.\nError (126): " + systemText));
  EXPECT_FALSE(fs::exists(record_));
  const std::string log = UpdateLog();
  EXPECT_TRUE(log.ends_with("ERROR: Failed to load qv.dll. Error: 126\n")) << log;
  EXPECT_EQ(g_logFile, stdout);
}

}  // namespace
