// The launcher process: start-up, the UI message loop, and the hand-off or graceful shutdown.
#include "shell/win_main.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "logging.grpc.pb.h"
#include "platform/crash/crashpad.h"
#include "platform/settings.h"
#include "platform/win32/errors.h"
#include "platform/win32/heap.h"
#include "platform/win32/library.h"
#include "platform/win32/text.h"
#include "shell/channels.h"
#include "shell/crash_reporter.h"
#include "shell/error_info.h"
#include "shell/log.h"
#include "shell/nt_path.h"
#include "shell/process.h"
#include "telemetry/log_attribute.h"
#include "telemetry/remote_logger.h"
#include "updater/status.h"
#include "updater/updater_window.h"

namespace {

// The lines the gRPC runtime writes right before it aborts the process: a failed assertion
// (GPR_ASSERT and the C++ layer's assert_fail) and unreachable code. Everything else it logs,
// whatever the severity, is an ordinary error line after which the process goes on.
bool IsFatalGrpcLine(const gpr_log_func_args& args) {
  if (args.severity != GPR_LOG_SEVERITY_ERROR || args.message == nullptr) return false;
  const std::string_view message(args.message);
  return message.starts_with("assertion failed: ") || message.starts_with("UNREACHABLE CODE: ");
}

std::string_view BaseName(const char* path) {
  if (path == nullptr) return {};
  const std::string_view text(path);
  const std::size_t separator = text.find_last_of("/\\");
  return separator == std::string_view::npos ? text : text.substr(separator + 1);
}

// `text` as UTF-16 in `buffer`, cut to fit with its terminator.
template <std::size_t N>
void ToWideBuffer(const std::string& text, WCHAR (&buffer)[N]) {
  std::u16string wide = platform::Utf8ToUtf16(text);
  if (wide.size() > N - 1) {
    wide.resize(N - 1);
    if (wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();  // half a pair
  }
  wide.copy(buffer, wide.size());
  buffer[wide.size()] = 0;
}

// One line of the gRPC or protobuf runtime as an issue (project 1, "Error") with its source; a
// line after which the runtime ends the process drains the remote logger first. Lines of the
// remote logger's own call are left out: queued, each would wake the sender for another call
// that logs them again.
void ForwardRuntimeLine(const char* file, int line, std::string_view message, bool fatal) {
  if (RemoteLogger::InsideOwnCall()) return;

  char lineText[32];
  std::snprintf(lineText, sizeof lineText, "%d", line);
  ScopedLogAttribute sourceBasename("source_basename", BaseName(file));
  ScopedLogAttribute sourceLine("source_line", std::string_view(lineText));

  if (message.ends_with('\n')) message.remove_suffix(1);
  RemoteLogger::ReportIssue(1, "Error", message, "");

  if (fatal) RemoteLogger::Shutdown(true);
}

// The protobuf handler that was installed before ours, put back by RestoreRuntimeLogHandlers.
google::protobuf::LogHandler* g_previousProtobufLogHandler = nullptr;

}  // namespace

void GrpcLogForwarder(gpr_log_func_args* args) {
  ForwardRuntimeLine(args->file, args->line, args->message != nullptr ? args->message : "",
                     IsFatalGrpcLine(*args));
}

void ProtobufLogForwarder(google::protobuf::LogLevel level, const char* filename, int line,
                          const std::string& message) {
  // Protobuf throws or aborts right after a fatal line.
  ForwardRuntimeLine(filename, line, message, level == google::protobuf::LOGLEVEL_FATAL);
}

void InstallRuntimeLogForwarders() {
  gpr_set_log_function(GrpcLogForwarder);
  // Information and up; debug lines are the runtime's chatter (its set-up alone writes some
  // thirty). gRPC reads GRPC_VERBOSITY at its first initialisation only when no verbosity has
  // been set, so this also holds against the environment and catches the lines of that
  // initialisation.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
  g_previousProtobufLogHandler = google::protobuf::SetLogHandler(ProtobufLogForwarder);
}

void RestoreRuntimeLogHandlers() {
  gpr_set_log_function(nullptr);  // gRPC's own, to standard error
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  google::protobuf::SetLogHandler(g_previousProtobufLogHandler);
  g_previousProtobufLogHandler = nullptr;
}

void DrawRunId() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::srand(static_cast<unsigned>(static_cast<std::uint32_t>(std::time(nullptr))));
  for (char& c : g_runId) c = kAlphabet[std::rand() % 36];
  platform::SetCrashRunIdentifier(g_runId, sizeof g_runId);
}

void AttachWindowHandlers(UpdaterWindow* window) {
  const HWND hwnd = window->Hwnd();
  if (hwnd == nullptr || window->handlersAttached) return;
  window->handlersAttached = true;
  SciterSetCallback(hwnd, DispatchHostCallback, window);
  SciterWindowAttachEventHandler(hwnd, DispatchElementEvent, window, HANDLE_ALL);
}

UINT DispatchHostCallback(SCITER_CALLBACK_NOTIFICATION* notification, LPVOID param) {
  auto* window = static_cast<UpdaterWindow*>(param);
  if (window == nullptr || notification == nullptr) return 0;
  switch (notification->code) {
    case SC_LOAD_DATA:
      return window->on_load_data(static_cast<SCN_LOAD_DATA*>(notification));
    case SC_DATA_LOADED:
      return window->on_data_loaded(notification);
    case SC_ATTACH_BEHAVIOR:
      return window->on_attach_behavior(static_cast<SCN_ATTACH_BEHAVIOR*>(notification));
    case SC_ENGINE_DESTROYED:
      return window->on_engine_destroyed(notification);
    case SC_POSTED_NOTIFICATION:
      return window->on_posted_notification(notification);
    case SC_GRAPHICS_CRITICAL_FAILURE:
      window->on_graphics_critical_failure(notification);
      return 0;
    default:
      return 0;
  }
}

SBOOL DispatchElementEvent(LPVOID tag, HELEMENT element, UINT eventGroup, LPVOID params) {
  auto* window = static_cast<UpdaterWindow*>(tag);
  if (window == nullptr) return 0;
  return window->handleElementEvent(element, eventGroup, params) ? 1 : 0;
}

void SetWindowState(HWND window, UINT_PTR p1, UINT_PTR p2) {
  SciterWindowExec(window, SCITER_WINDOW_SET_STATE, p1, p2);
}

void HandOverToEngineLibrary(HINSTANCE instance, LPCWSTR libraryName) {
  HMODULE library = LoadLibraryW(libraryName);
  if (library == nullptr) {
    const DWORD code = GetLastError();
    WCHAR* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    WCHAR message[512];
    ToWideBuffer(platform::Format("Failed to load qv.dll.\nError (%lu): %ls", code,
                                  length != 0 && text != nullptr ? text : u"Unknown error."),
                 message);
    MessageBoxW(nullptr, message, u"Error", MB_ICONERROR);
    if (text != nullptr) LocalFree(text);
    LogError("Failed to load qv.dll. Error: %lu", code);
    CloseUpdateLog();
    return;
  }

  LogDebug("Delegating to the entry point.");
  // Looked up before the log is closed, so that a missing export reaches it.
  using EntryPointFunction = void (*)(HINSTANCE);
  const auto entryPoint = reinterpret_cast<EntryPointFunction>(GetProcAddress(library, "EntryPoint"));
  if (entryPoint == nullptr) {
    const DWORD code = GetLastError();
    LogError("qv.dll has no export \"EntryPoint\". Error: %lu", code);
  }
  CloseUpdateLog();
  if (entryPoint != nullptr) {
    entryPoint(instance);
  } else {
    MessageBoxW(nullptr, u"Failed to start the game: qv.dll has no export \"EntryPoint\".",
                u"Error", MB_ICONERROR);
  }
  FreeLibrary(library);
}

int wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
  // Every event carries the run identifier: it is drawn before anything can report.
  DrawRunId();
  InstallRuntimeLogForwarders();

  // Update primary and fallback, authentication primary and fallback, logging.
  const std::string targets[5] = {platform::UpdateServiceHost(), platform::UpdateServiceHost(),
                                  platform::AuthServiceHost(), platform::AuthServiceHost(),
                                  platform::LoggingServiceHost()};
  std::shared_ptr<grpc::Channel> channels[5];
  for (int i = 0; i < 5; ++i) {
    channels[i] =
        grpc::CreateCustomChannel(targets[i], MakeChannelCredentials(), MakeChannelArguments());
  }

  g_loggingStub = proto::logging::LoggingService::NewStub(channels[4]).release();
  g_loggerThread = std::thread(RemoteLogger::SenderThread);
  proto::logging::Event* launching = MakeLogEvent(5, "Launching orvix");
  RemoteLogger::Send(launching);

  ErrorInfo error;
  if (!HasUninstallSwitch()) {
    NtPath root;
    if (ResolveInstallRoot(&root, &error) || ResolveTempRoot(&root, &error)) {
      const NtPath logs = JoinNtPath(root, "logs", 4);
      OpenUpdateLog(logs);
      error.Reset();
      StartCrashReporter(root);
    } else {
      LogError("Failed to configure the Logger: %s returned %d / %s", error.method, error.code,
               error.MessageText());
      error.Reset();
    }
  }

  KillProcessesByName(u"orvix.exe", &error);
  g_instance = instance;

  std::int32_t status = STATUS_INITIALIZING;
  if (SciterExec(SCITER_APP_INIT, 0, 0) != 0) {
    // Without the UI there is no window to run: the run ends as if it had been closed.
    LogError("Failed to start the UI engine.");
  } else {
    auto* window = new UpdaterWindow(channels[0], channels[1], channels[2], channels[3]);
    window->AddRef();

    if (g_uiArchive != nullptr) SciterCloseArchive(g_uiArchive);
    g_uiArchive = SciterOpenArchive(g_uiArchiveData, g_uiArchiveSize);

    AttachWindowHandlers(window);
    SciterLoadFile(window->Hwnd(), u"this://app/main.htm");
    window->StartWorker();
    AttachWindowHandlers(window);
    SetWindowState(window->Hwnd(), 1, 0);

    SciterExec(SCITER_APP_LOOP, 0, 0);

    SetWindowState(window->Hwnd(), 0, 1);
    SciterExec(SCITER_APP_SHUTDOWN, 0, 0);
    status = window->GetStatus();
    window->Release();
  }

  if (status == STATUS_PLAYING) {
    proto::logging::Event* handOff = MakeLogEvent(5, "Launching Vantorix");
    RemoteLogger::Send(handOff);
    // The sender is let go: it ends by itself once it has sent what is queued.
    RemoteLogger::Shutdown(false);
    HandOverToEngineLibrary(instance, u"qv.dll");
  } else {
    LogDebug("Closing the updater gracefully.");
    if (!HasUninstallSwitch()) CloseUpdateLog();
    RemoteLogger::Shutdown(true);
  }

  RestoreRuntimeLogHandlers();
  return 0;
}
