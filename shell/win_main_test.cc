// Start-up pieces in process: the run identifier, the gRPC log hook and the hand-off to the
// engine library.
#include "shell/win_main.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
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

// A forwarded runtime line: where it was logged and its text.
struct RuntimeLine {
  std::string basename;
  std::string line;
  std::string value;
  bool operator==(const RuntimeLine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RuntimeLine& line) {
  return out << line.basename << ":" << line.line << " \"" << line.value << "\"";
}

// Takes the queue and returns the forwarded lines logged in files of `basename` ("" for all), in
// order. Other threads of the runtime may log meanwhile: their lines are left out.
std::vector<RuntimeLine> TakeRuntimeLines(std::string_view basename) {
  std::vector<RuntimeLine> lines;
  for (Event* event : TakeQueuedEvents()) {
    if (event != nullptr && event->has_issue_event()) {
      const proto::logging::IssueEvent& issue = event->issue_event();
      if (issue.breadcrumb_size() == 3 && issue.breadcrumb(0).category() == "source_basename" &&
          (basename.empty() || issue.breadcrumb(0).message() == basename)) {
        lines.push_back({issue.breadcrumb(0).message(), issue.breadcrumb(1).message(),
                         issue.value()});
      }
    }
    delete event;
  }
  return lines;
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

// What protobuf's handler before ours received.
std::vector<std::string> g_earlierProtobufLines;

void EarlierProtobufHandler(google::protobuf::LogLevel, const char*, int,
                            const std::string& message) {
  g_earlierProtobufLines.push_back(message);
}

// gRPC's lines from information up and every non-fatal protobuf level are forwarded, protobuf's
// serialising errors among them, gRPC's debug lines are not; once restored, gRPC logs its errors
// to standard error again and protobuf's earlier handler gets its lines.
TEST_F(GrpcLogForwarderTest, RuntimeLinesFromInformationUpAreForwardedUntilRestored) {
  g_earlierProtobufLines.clear();
  google::protobuf::LogHandler* const saved =
      google::protobuf::SetLogHandler(EarlierProtobufHandler);
  InstallRuntimeLogForwarders();

  const std::string here = "win_main_test.cc";
  std::vector<RuntimeLine> expected;
  auto logged = [&](int line, const char* value) {
    expected.push_back({here, std::to_string(line), value});
  };
  // clang-format off
                               gpr_log(GPR_DEBUG, "debug");
  logged(__LINE__, "info");    gpr_log(GPR_INFO, "info");
  logged(__LINE__, "error");   gpr_log(GPR_ERROR, "error\n");
  logged(__LINE__, "INFO");    GOOGLE_LOG(INFO) << "INFO";
  logged(__LINE__, "WARNING"); GOOGLE_LOG(WARNING) << "WARNING\n";
  logged(__LINE__, "ERROR");   GOOGLE_LOG(ERROR) << "ERROR";
  // clang-format on
  EXPECT_EQ(TakeRuntimeLines(here), expected);

  // A string field cut in the middle of a character, serialised: protobuf's own error line.
  Event event;
  event.mutable_issue_event()->set_value("caf\xC3");
  std::string bytes;
  event.SerializeToString(&bytes);
  const std::vector<RuntimeLine> serialising = TakeRuntimeLines("wire_format_lite.cc");
  ASSERT_EQ(serialising.size(), 1u);
  EXPECT_THAT(serialising[0].value, HasSubstr("'proto.logging.IssueEvent.value'"));
  EXPECT_THAT(serialising[0].value, HasSubstr("invalid UTF-8"));
  EXPECT_FALSE(serialising[0].value.ends_with("\n"));

  RestoreRuntimeLogHandlers();
  ::testing::internal::CaptureStderr();
  gpr_log(GPR_ERROR, "error after restoring");
  gpr_log(GPR_DEBUG, "debug after restoring");
  const std::string standardError = ::testing::internal::GetCapturedStderr();
  GOOGLE_LOG(ERROR) << "protobuf after restoring";
  google::protobuf::SetLogHandler(saved);

  EXPECT_TRUE(TakeRuntimeLines(here).empty());
  EXPECT_THAT(standardError, HasSubstr("error after restoring"));
  EXPECT_THAT(standardError, ::testing::Not(HasSubstr("debug after restoring")));
  EXPECT_EQ(g_earlierProtobufLines, std::vector<std::string>{"protobuf after restoring"});
}

// Only protobuf's fatal line (after which it throws or aborts) drains and stops the remote
// logger; its other levels leave it running.
TEST_F(GrpcLogForwarderTest, ProtobufFatalLineStopsAndDrainsTheRemoteLogger) {
  TempDir dir("orvix-protobuf-log");
  services::TestCertificates certificates;
  ASSERT_TRUE(services::MakeTestCertificates("Orvix start-up test CA", &certificates));
  ScopedEnv root("ORVIX_ROOT_CERTIFICATE", dir.Write("ca.pem", certificates.caCertificatePem));
  services::LocalLoggingService service;
  services::LocalServer server;
  ASSERT_TRUE(server.Start(&service, certificates));
  auto channel =
      grpc::CreateCustomChannel(server.Target(), MakeChannelCredentials(), MakeChannelArguments());
  g_loggingStub = proto::logging::LoggingService::NewStub(channel).release();
  g_loggerThread = std::thread(RemoteLogger::SenderThread);

  google::protobuf::LogHandler* const saved = google::protobuf::SetLogHandler(ProtobufLogForwarder);
  GOOGLE_LOG(ERROR) << "not fatal";
  ASSERT_TRUE(service.WaitForEvents(1, kPatience));
  EXPECT_TRUE(g_loggerThread.joinable());

  // On a thread of its own, as any thread may log: by the time protobuf throws, the line has been
  // delivered and the sender has ended.
  bool threw = false;
  std::thread([&threw] {
    try {
      GOOGLE_LOG(FATAL) << "fatal";
    } catch (const std::exception&) {
      threw = true;
    }
  }).join();
  google::protobuf::SetLogHandler(saved);

  EXPECT_TRUE(threw);
  EXPECT_FALSE(g_loggerThread.joinable());
  const auto requests = service.Requests();
  ASSERT_FALSE(requests.empty());
  const auto& last = requests.back();
  EXPECT_EQ(last.events(last.events_size() - 1).issue_event().value(), "fatal");
  EXPECT_EQ(service.EventCount(), 2u);
  DrainQueue();  // the stop marker

  service.Shutdown();
  server.Shutdown();
}

// In a fresh process, as at the launcher's start: gRPC's first initialisation reads
// GRPC_VERBOSITY, which changes nothing. The information lines of that initialisation arrive
// (its debug lines, some thirty, do not), and so do later information lines but no debug ones.
TEST(RuntimeLogForwardersStartTest, InformationAndUpArriveWhateverGrpcVerbositySays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* verbosity : {"ERROR", "DEBUG"}) {
    SCOPED_TRACE(verbosity);
    EXPECT_EXIT(
        {
          setenv("GRPC_VERBOSITY", verbosity, 1);
          InstallRuntimeLogForwarders();
          // Initialises the runtime; the channel does not connect until used.
          auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
          const std::vector<RuntimeLine> start = TakeRuntimeLines("");
          gpr_log(GPR_DEBUG, "debug");
          gpr_log(GPR_INFO, "info");
          const std::vector<RuntimeLine> ours = TakeRuntimeLines("win_main_test.cc");
          RestoreRuntimeLogHandlers();
          for (const RuntimeLine& line : start) {
            std::fprintf(stderr, "start: %s\n", line.value.c_str());
          }
          // The experiments and the registries are listed at debug severity.
          const bool chatter = std::any_of(start.begin(), start.end(), [](const RuntimeLine& l) {
            return l.basename == "config.cc" || l.basename == "lb_policy_registry.cc";
          });
          std::_Exit(start.empty() ? 1 : chatter ? 2 : ours.size() != 1 ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Logs one runtime line on the calling thread as each request goes out.
class LineLoggingInterceptor : public grpc::experimental::Interceptor {
 public:
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      gpr_log(GPR_ERROR, "sending");
    }
    methods->Proceed();
  }
};

class LineLoggingInterceptorFactory
    : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo*) override {
    return new LineLoggingInterceptor;
  }
};

// A line the runtime logs on the sender thread during the logger's own call stays out: queued,
// it would end the wait after a failed call at once, and the next call would log it again, without
// end. Lines of other threads during that call are forwarded.
TEST_F(GrpcLogForwarderTest, LinesOfTheLoggersOwnCallAreNotForwarded) {
  TempDir dir("orvix-own-call");
  services::TestCertificates certificates;
  ASSERT_TRUE(services::MakeTestCertificates("Orvix start-up test CA", &certificates));
  ScopedEnv root("ORVIX_ROOT_CERTIFICATE", dir.Write("ca.pem", certificates.caCertificatePem));
  services::LocalLoggingService service;
  services::LocalServer server;
  ASSERT_TRUE(server.Start(&service, certificates));
  service.FailNextCalls(grpc::StatusCode::UNAVAILABLE, -1);
  service.HoldCalls(true);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<LineLoggingInterceptorFactory>());
  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      server.Target(), MakeChannelCredentials(), MakeChannelArguments(), std::move(interceptors));
  g_loggingStub = proto::logging::LoggingService::NewStub(channel).release();
  g_loggerThread = std::thread(RemoteLogger::SenderThread);

  Forward("first.cc", 1, GPR_LOG_SEVERITY_ERROR, "first");
  ASSERT_TRUE(service.WaitForCalls(1, kPatience));
  // The call has logged its line and waits in the service.
  Forward("meanwhile.cc", 2, GPR_LOG_SEVERITY_ERROR, "meanwhile");
  EXPECT_EQ(TakeRuntimeLines(""), (std::vector<RuntimeLine>{{"meanwhile.cc", "2", "meanwhile"}}));

  // The call fails and the sender waits for one more event: the stop marker is the next.
  service.HoldCalls(false);
  RemoteLogger::Shutdown(true);
  EXPECT_EQ(service.CallCount(), 1u);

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

// The missing export is logged before the update log is closed, and nothing is called.
TEST_F(HandOverTest, LibraryWithoutEntryPointIsFreedWithoutACall) {
  const fs::path library = ORVIX_NO_ENTRY_ENGINE;
  const std::string box = HandOver(library);

  EXPECT_FALSE(fs::exists(record_));
  EXPECT_FALSE(IsLoaded(library));
  EXPECT_THAT(box, HasSubstr("qv.dll has no export \"EntryPoint\""));
  const std::string log = UpdateLog();
  EXPECT_THAT(log, HasSubstr("DEBUG: Delegating to the entry point.\n"));
  // ERROR_PROC_NOT_FOUND from GetProcAddress.
  EXPECT_TRUE(log.ends_with("ERROR: qv.dll has no export \"EntryPoint\". Error: 127\n")) << log;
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
