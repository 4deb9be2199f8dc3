#include "telemetry/remote_logger.h"

#include <google/protobuf/util/time_util.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/win32/modules.h"
#include "shell/exports.h"
#include "telemetry/module_table.h"

using proto::logging::Event;
using proto::logging::EventRequest;
using proto::logging::EventResponse;
using proto::logging::IssueEvent;
using proto::logging::LogEvent;

char g_runId[32] = {};
// Never destroyed: after Shutdown(false) the sender may still wait on the queue while the
// process exits.
EventQueue& g_eventQueue = *new EventQueue;
std::thread g_loggerThread;
proto::logging::LoggingService::Stub* g_loggingStub = nullptr;

namespace {

constexpr std::int32_t kLogProjectId = 4;

// After a failed call the sender waits this long for one more event before it sends again.
std::atomic<std::int64_t> g_retryWaitMs{60000};
// Each call gets a deadline: a peer that accepts the connection and never answers would
// otherwise hold the sender, and a joining Shutdown, for good. A call past it is a failed call
// like any other: its batch is kept.
std::atomic<std::int64_t> g_callDeadlineMs{30000};

// Held by a Shutdown while it joins or lets go of g_loggerThread.
std::mutex g_loggerThreadMutex;
// Shutdowns inside the join, for tests.
std::atomic<int> g_joiningShutdowns{0};

// Set on the sender thread while its ReportEvent call runs.
thread_local bool t_insideOwnCall = false;

std::string RunId() { return std::string(g_runId, sizeof g_runId); }

// Moves the event's content into a new element of the request and frees the emptied event.
void TakeInto(EventRequest& request, Event* event) {
  *request.add_events() = std::move(*event);
  delete event;
}

grpc::Status CallReportEvent(const EventRequest& request) {
  if (g_loggingStub == nullptr)
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no stub");
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::milliseconds(g_callDeadlineMs.load()));
  EventResponse response;
  t_insideOwnCall = true;
  grpc::Status status = g_loggingStub->ReportEvent(&context, request, &response);
  t_insideOwnCall = false;
  return status;
}

// Sends the batch that starts with `first`, together with everything queued meanwhile, until a
// call succeeds (true) or a stop marker ends the sender (false).
bool SendBatch(Event* first) {
  EventRequest request;
  TakeInto(request, first);
  bool stopping = false;
  for (;;) {
    // Collect whatever else is there; a stop marker ends the batch and the thread.
    Event* entry = nullptr;
    while (!stopping && g_eventQueue.try_dequeue(entry)) {
      if (entry == nullptr) {
        stopping = true;
      } else {
        TakeInto(request, entry);
      }
    }

    const grpc::Status status = CallReportEvent(request);
    if (stopping) return false;  // sent once, whatever the outcome
    if (status.ok()) return true;

    // Failed: keep the batch and wait for one more event, at most the retry wait, then send
    // again with whatever else has arrived.
    if (g_eventQueue.wait_dequeue_timed(entry, std::chrono::milliseconds(g_retryWaitMs.load()))) {
      if (entry == nullptr) return false;  // the unsent batch is dropped
      TakeInto(request, entry);
    }
  }
}

}  // namespace

// The test hooks (declared in remote_logger_testing.h, which only tests include).
namespace remote_logger_testing {

void SetRetryWait(std::chrono::milliseconds wait) { g_retryWaitMs = wait.count(); }
void SetCallDeadline(std::chrono::milliseconds deadline) { g_callDeadlineMs = deadline.count(); }
int JoiningShutdowns() { return g_joiningShutdowns.load(); }

}  // namespace remote_logger_testing

// Not inlined: the capture skips exactly this function's frame.
[[gnu::noinline]] void RemoteLogger::ReportIssue(std::int32_t projectId, std::string_view type,
                                                 std::string_view value,
                                                 std::string_view transaction) {
  auto* event = new Event;
  event->mutable_issue_event();

  void* frames[kMaxStackFrames];
  const USHORT frameCount = RtlCaptureStackBackTrace(1, kMaxStackFrames, frames, nullptr);
  std::uint64_t addresses[kMaxStackFrames];
  for (USHORT i = 0; i < frameCount; ++i)
    addresses[i] = reinterpret_cast<std::uintptr_t>(frames[i]);
  const std::vector<ModuleRecord> modules = CollectModuleRecords(addresses, frameCount);

  const std::size_t size = NativeStackBlobSize(modules.size(), frameCount);
  auto* blob = static_cast<unsigned char*>(std::malloc(size));
  if (blob == nullptr) {  // the issue is dropped
    delete event;
    return;
  }
  WriteNativeStackBlob(modules.data(), modules.size(), addresses, frameCount, blob);
  event->mutable_issue_event()->mutable_native_stacktrace()->assign(
      reinterpret_cast<const char*>(blob), size);
  std::free(blob);

  SubmitIssue(event, projectId, type, value, transaction, ThreadLogAttributes());
}

void RemoteLogger::SubmitIssue(Event* event, std::int32_t projectId, std::string_view type,
                               std::string_view value, std::string_view transaction,
                               const LogAttributeStack& attributes) {
  IssueEvent* issue = event->mutable_issue_event();
  issue->set_type(std::string(type));
  issue->set_value(std::string(value));
  issue->set_transaction(std::string(transaction));

  // Bottom of the stack (pushed first) to the top.
  for (const LogAttribute& attribute : attributes) {
    proto::logging::Breadcrumb* breadcrumb = issue->add_breadcrumb();
    breadcrumb->set_category(attribute.key != nullptr ? attribute.key : "");
    if (attribute.length == 0) continue;
    if (attribute.isWide) {
      std::u8string text;
      WStringToUTF8(static_cast<const char16_t*>(attribute.value), attribute.length, text);
      breadcrumb->mutable_message()->assign(reinterpret_cast<const char*>(text.data()),
                                            text.size());
    } else {
      breadcrumb->mutable_message()->assign(static_cast<const char*>(attribute.value),
                                            attribute.length);
    }
  }

  *issue->mutable_timestamp() = google::protobuf::util::TimeUtil::GetCurrentTime();
  issue->set_projectid(projectId);

  proto::logging::Breadcrumb* session = issue->add_breadcrumb();
  session->set_category("session");
  session->set_message(RunId());

  Enqueue(event);
}

void RemoteLogger::Send(Event*& event) {
  if (event == nullptr) return;
  LogEvent* log = event->mutable_log_event();  // an issue it held is dropped
  *log->mutable_timestamp() = google::protobuf::util::TimeUtil::GetCurrentTime();
  log->set_projectid(kLogProjectId);
  AddStringAttribute(log, "session", RunId());
  Enqueue(event);
  event = nullptr;
}

bool RemoteLogger::InsideOwnCall() { return t_insideOwnCall; }

void RemoteLogger::Enqueue(Event* event) {
  if (!g_eventQueue.enqueue(event)) delete event;  // no memory for the entry: the event is lost
}

void RemoteLogger::SenderThread() {
  for (;;) {
    // Waiting for the first event of a batch.
    Event* entry = nullptr;
    g_eventQueue.wait_dequeue(entry);
    if (entry == nullptr || !SendBatch(entry)) break;  // a stop marker first: no call
  }
  proto::logging::LoggingService::Stub* stub = g_loggingStub;
  g_loggingStub = nullptr;
  delete stub;
}

void RemoteLogger::Shutdown(bool wait) {
  Enqueue(nullptr);
  if (!wait) {
    // Never waits. A caller that holds the thread object already ends it: it joins it (a fatal
    // runtime line on another thread) or lets it go itself.
    std::unique_lock lock(g_loggerThreadMutex, std::try_to_lock);
    // Nothing joins it later: the sender ends by itself after its last call, and the queue it
    // waits on outlives the process's static objects.
    if (lock.owns_lock() && g_loggerThread.joinable()) g_loggerThread.detach();
    return;
  }
  // Joining callers may meet (a fatal runtime line on another thread while start-up shuts down):
  // one joins, the others wait for it and find the thread gone.
  std::lock_guard lock(g_loggerThreadMutex);
  // The sender itself cannot wait for its own end; it ends once it takes the marker.
  if (g_loggerThread.joinable() && g_loggerThread.get_id() != std::this_thread::get_id()) {
    ++g_joiningShutdowns;
    g_loggerThread.join();
    --g_joiningShutdowns;
  }
}

proto::logging::Event* MakeLogEvent(std::int32_t level, const char* format, ...) {
  auto* event = new Event;
  LogEvent* log = event->mutable_log_event();
  log->set_level(level);

  char body[1024];
  va_list arguments;
  va_start(arguments, format);
  if (std::vsnprintf(body, sizeof body, format, arguments) < 0) body[0] = 0;
  va_end(arguments);
  log->set_body(body);

  AddStringAttribute(log, "sentry.message.template", format);
  return event;
}

void AddStringAttribute(LogEvent* event, std::string_view key, const std::string& value) {
  proto::logging::Attribute* attribute = event->add_attributes();
  attribute->set_key(std::string(key));
  attribute->set_string_value(value);
}
