// What reporting an issue costs the reporting thread: an attribute scope, the stack capture,
// the module lookups, the blob and the queueing. The sender runs against a local logging
// service that holds its call for the whole run, so every figure is taken while the network
// does not answer: producers must not wait for it. Figures: items_per_second counts the events
// all producers together queue per second; the CPU time per iteration is one producer's cost
// per event (the real time per iteration is that of all producers together).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <thread>

#include "shell/channels.h"
#include "telemetry/log_attribute.h"
#include "telemetry/remote_logger.h"
#include "tests/services/local_services.h"

namespace {

namespace fs = std::filesystem;

struct Environment {
  fs::path dir;
  services::LocalLoggingService service;
  services::LocalServer server;
  std::shared_ptr<grpc::Channel> channel;
};

Environment* g_environment = nullptr;

// Events each producer queues in one run. Nothing takes them while the run lasts (a consumer
// freeing them meanwhile would make the producers wait on the allocator's locks instead of the
// queue); they are freed after it, so memory stays bounded.
constexpr benchmark::IterationCount kEventsPerThread = 20000;

void DrainQueue() {
  proto::logging::Event* events[256];
  std::size_t n;
  while ((n = g_eventQueue.try_dequeue_bulk(events, std::size(events))) != 0) {
    for (std::size_t i = 0; i < n; ++i) delete events[i];
  }
}

void Fail(const char* what) {
  std::fprintf(stderr, "remote_logger_bench: %s\n", what);
  std::exit(1);
}

void StartEnvironment(const benchmark::State&) {
  auto* env = new Environment;
  char pattern[] = "/tmp/orvix-logger-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("no temporary folder");
  env->dir = pattern;
  services::TestCertificates certificates;
  if (!services::MakeTestCertificates("Orvix benchmark CA", &certificates)) Fail("no certificates");
  std::ofstream(env->dir / "ca.pem") << certificates.caCertificatePem;
  setenv("ORVIX_ROOT_CERTIFICATE", (env->dir / "ca.pem").c_str(), 1);
  if (!env->server.Start(&env->service, certificates)) Fail("the logging service does not start");

  // The sender takes the first event and then sits in a call that does not return.
  env->service.HoldCalls(true);
  env->channel = grpc::CreateCustomChannel(env->server.Target(), MakeChannelCredentials(),
                                           MakeChannelArguments());
  g_loggingStub = proto::logging::LoggingService::NewStub(env->channel).release();
  g_loggerThread = std::thread(RemoteLogger::SenderThread);
  proto::logging::Event* first = MakeLogEvent(5, "%s", "benchmark start");
  RemoteLogger::Send(first);
  if (!env->service.WaitForCalls(1, std::chrono::seconds(20))) Fail("the sender makes no call");

  g_environment = env;
}

void StopEnvironment(const benchmark::State&) {
  Environment* env = g_environment;
  DrainQueue();
  env->service.HoldCalls(false);
  RemoteLogger::Shutdown(true);
  env->service.Shutdown();
  env->server.Shutdown();
  unsetenv("ORVIX_ROOT_CERTIFICATE");
  fs::remove_all(env->dir);
  delete env;
  g_environment = nullptr;
}

void BM_ScopedAttributeAndReportIssue(benchmark::State& state) {
  for (auto _ : state) {
    ScopedLogAttribute attribute("source_basename", std::string_view("remote_logger_bench.cc"));
    RemoteLogger::ReportIssue(1, "Error", "benchmark issue", "");
  }
  state.SetItemsProcessed(state.iterations());
  // All threads have stopped their clocks here.
  if (state.thread_index() == 0) DrainQueue();
}
BENCHMARK(BM_ScopedAttributeAndReportIssue)
    ->Setup(StartEnvironment)
    ->Teardown(StopEnvironment)
    ->Iterations(kEventsPerThread)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace
