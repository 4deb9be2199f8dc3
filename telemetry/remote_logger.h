// Telemetry events and the remote logger that delivers them to the logging service.
//
// Any thread builds an event (an issue with its native stack and breadcrumbs, or a log event)
// and queues it without waiting; one sender thread takes everything queued, sends it as one
// EventRequest and, when the call fails, keeps the batch for the next attempt. A null entry in
// the queue is the stop marker that ends the sender.
#pragma once

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "logging.grpc.pb.h"
#include "telemetry/log_attribute.h"

// The run identifier: 32 characters of [0-9a-z], no terminator; 32 zero bytes until drawn.
extern char g_runId[32];

using EventQueue = moodycamel::BlockingConcurrentQueue<proto::logging::Event*>;
// Owned heap events and stop markers (null), from any thread; one consumer, the sender. Never
// destroyed, so a sender that was not waited for may still use it while the process exits.
extern EventQueue& g_eventQueue;
// Runs RemoteLogger::SenderThread.
extern std::thread g_loggerThread;
// The stub on the logging service's channel: set before the sender starts, deleted by the
// sender when it ends.
extern proto::logging::LoggingService::Stub* g_loggingStub;

namespace RemoteLogger {

// Builds an issue on the calling thread (its stack from the caller of ReportIssue upward, the
// modules it runs in, the thread's attributes as breadcrumbs) and queues it.
void ReportIssue(std::int32_t projectId, std::string_view type, std::string_view value,
                 std::string_view transaction);

// Fills `event`'s issue (type, value, transaction, the attributes as breadcrumbs followed by
// "session", the time and the project) and queues it.
void SubmitIssue(proto::logging::Event* event, std::int32_t projectId, std::string_view type,
                 std::string_view value, std::string_view transaction,
                 const LogAttributeStack& attributes);

// Completes a log event (time, project 4, the "session" attribute) and queues it. Takes the
// event and sets `event` to null. An event that held an issue is sent as a log event.
void Send(proto::logging::Event*& event);

// Queues an owned event, or the stop marker (null). Never waits; an event the queue has no
// memory for is lost.
void Enqueue(proto::logging::Event* event);

// The body of g_loggerThread.
void SenderThread();

// True on the sender thread while it calls the logging service: what the runtime logs then is
// about the logger's own call.
bool InsideOwnCall();

// Queues the stop marker. With `wait`, joins g_loggerThread; callers that meet wait for the one
// that joins, and once the thread is gone (joined or let go) or when the sender itself calls,
// nothing is waited for. Without `wait`, lets the sender finish on its own and returns at once,
// also while another caller is joining it.
void Shutdown(bool wait);

}  // namespace RemoteLogger

// A new log event of `level` whose body is the printf expansion of `format`, cut to 1023 bytes,
// with the attribute "sentry.message.template" holding `format` whole. The caller owns it until
// it is passed to RemoteLogger::Send.
proto::logging::Event* MakeLogEvent(std::int32_t level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Appends the attribute `key` with a string value.
void AddStringAttribute(proto::logging::LogEvent* event, std::string_view key,
                        const std::string& value);
