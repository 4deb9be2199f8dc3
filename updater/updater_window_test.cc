// The window object: what a new window holds, its intervals, its references, and how it ends
// while a service call is still waiting for an answer.
#include <grpcpp/generic/async_generic_service.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "updater/window_test_support.h"

namespace {

using namespace window_test;

TEST_F(UpdaterWindowTest, NewWindowIsIdle) {
  UpdaterWindow& w = W();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&w) % 64, 0u);
  EXPECT_EQ(w.GetStatus(), STATUS_INITIALIZING);
  EXPECT_EQ(Access::SelfUpdateError(w), SELF_UPDATE_NO_ERROR);
  EXPECT_EQ(Access::Authentication(w).statusCode, AUTHENTICATION_STATUS_NOT_AUTHENTICATED);
  EXPECT_EQ(Access::DnsAttempt(w), 1);
  EXPECT_EQ(Access::SelfUpdateDownload(w), nullptr);
  EXPECT_EQ(Access::ManifestDownload(w), nullptr);
  EXPECT_EQ(Access::VcRedistDownload(w), nullptr);
  EXPECT_EQ(Access::UpdateContext(w), nullptr);
  EXPECT_EQ(Access::AuthContext(w), nullptr);
  EXPECT_EQ(Access::Commands(w).peek(), nullptr);
  EXPECT_TRUE(Access::BuildVariants(w).empty());
  EXPECT_EQ(Access::Downloads(w).bytesCounter, &Access::BytesCounter(w));
  EXPECT_EQ(Access::Downloads(w).totalBytes, 0);
  EXPECT_TRUE(Access::Downloads(w).handlers.empty());
  EXPECT_NE(Access::Multi(w), nullptr);
  EXPECT_NE(Access::Dctx(w), nullptr);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(Access::UpdateStubs(w)[i], nullptr);
    EXPECT_NE(Access::AuthStubs(w)[i], nullptr);
  }
  // The layer's counter runs at 1 GHz.
  EXPECT_EQ(Access::QpcFrequency(w), 1'000'000'000);
  EXPECT_EQ(Access::StatsInterval(w), 250'000'000);
  EXPECT_EQ(Access::SpeedWindow(w), 5'000'000'000);
  EXPECT_EQ(Access::StallTimeout(w), 120'000'000'000);
  // Its own reference, the test's and the engine's for the published object.
  EXPECT_EQ(Access::References(w), 3);
  EXPECT_TRUE(Pump().empty());
}

TEST_F(UpdaterWindowTest, IntervalsFollowTheCounterFrequency) {
  struct Case {
    std::int64_t frequency, stats, speed, stall;
  };
  for (const Case& c : {Case{10'000'000, 2'500'000, 50'000'000, 1'200'000'000},
                        Case{3'579'545, 894'886, 17'897'725, 429'545'400}, Case{3, 0, 15, 360}}) {
    Access::SetCounterFrequency(W(), c.frequency);
    EXPECT_EQ(Access::QpcFrequency(W()), c.frequency);
    EXPECT_EQ(Access::StatsInterval(W()), c.stats) << c.frequency;
    EXPECT_EQ(Access::SpeedWindow(W()), c.speed) << c.frequency;
    EXPECT_EQ(Access::StallTimeout(W()), c.stall) << c.frequency;
  }
}

TEST_F(UpdaterWindowTest, DestroyedEngineWindowGivesUpTheWindowsReferences) {
  UpdaterWindow& w = W();
  SciterWindowExec(hwnd_, SCITER_WINDOW_SET_STATE, 0, 1);
  EXPECT_EQ(w.Hwnd(), nullptr);
  EXPECT_EQ(Access::References(w), 1);  // the test's only
  // Events for a window that is gone are dropped.
  Access::SetStatus(w, STATUS_UP_TO_DATE);
  EXPECT_TRUE(Pump().empty());
  EXPECT_EQ(w.GetStatus(), STATUS_UP_TO_DATE);
  SciterExec(SCITER_APP_SHUTDOWN, 0, 0);
  EXPECT_EQ(window_->Release(), 0);
  window_ = nullptr;
}

// A gRPC server that takes every call and never answers it, until it is shut down.
class SilentServer {
 public:
  SilentServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterAsyncGenericService(&service_);
    queue_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    if (server_ != nullptr)
      service_.RequestCall(&context_, &stream_, queue_.get(), queue_.get(), this);
  }
  ~SilentServer() { Shutdown(); }

  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits for the call to arrive; it is then held.
  bool WaitForCall() {
    void* tag = nullptr;
    bool ok = false;
    return server_ != nullptr &&
           queue_->AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 60s) ==
               grpc::CompletionQueue::GOT_EVENT &&
           ok;
  }

  // Ends the held call (and every other) and stops the server.
  void Shutdown() {
    if (server_ == nullptr) return;
    server_->Shutdown(std::chrono::system_clock::now());
    queue_->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_->Next(&tag, &ok)) {
    }
    server_.reset();
  }

 private:
  int port_ = 0;
  grpc::AsyncGenericService service_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::unique_ptr<grpc::Server> server_;
};

class SilentServiceWindowTest : public UpdaterWindowTest {
 protected:
  SilentServiceWindowTest() { target_ = server_.Target(); }
  SilentServer server_;
};

TEST_F(SilentServiceWindowTest, DestroyingTheWindowEndsACallInFlight) {
  UpdaterWindow& w = W();
  auto* context = new grpc::ClientContext;
  Access::UpdateContext(w) = context;
  GetVersionRequest request;
  auto call = Access::UpdateStubs(w)[0]->AsyncGetVersion(context, request, &Access::Completions(w));
  call->Finish(&Access::VersionResponse(w), &Access::VersionStatus(w),
               reinterpret_cast<void*>(TAG_GET_VERSION));
  ASSERT_TRUE(server_.WaitForCall());
  void* tag = nullptr;
  bool ok = false;
  EXPECT_EQ(Access::Completions(w).AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC)),
            grpc::CompletionQueue::TIMEOUT);

  // No worker takes the answer that never comes: the teardown ends the call and frees it.
  std::promise<void> destroyed;
  std::thread guard([&, done = destroyed.get_future()] {
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the teardown waits for the service";
      server_.Shutdown();
    }
  });
  SciterWindowExec(hwnd_, SCITER_WINDOW_SET_STATE, 0, 1);
  SciterExec(SCITER_APP_SHUTDOWN, 0, 0);
  EXPECT_EQ(window_->Release(), 0);
  window_ = nullptr;
  destroyed.set_value();
  guard.join();
}

TEST_F(SilentServiceWindowTest, ClosingTheWindowEndsTheWorkerWithoutAnAnswer) {
  UpdaterWindow& w = W();
  StartWorker();
  ASSERT_TRUE(server_.WaitForCall());  // the start-up update check is waiting for its answer

  ASSERT_TRUE(platform::ui::PressCloseButton(hwnd_));
  SciterExec(SCITER_APP_LOOP, 0, 0);  // ends with the main window
  EXPECT_EQ(w.Hwnd(), nullptr);
  EXPECT_EQ(Access::References(w), 1);

  // The worker's loop ends without waiting for the service; the call's context is freed and
  // its (cancelled) answer starts nothing new.
  std::future<void> joined = std::async(std::launch::async, [&] { Access::Worker(w).join(); });
  if (joined.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the worker waits for the service";
    server_.Shutdown();
  }
  joined.wait();
  EXPECT_EQ(Access::UpdateContext(w), nullptr);
  EXPECT_EQ(w.GetStatus(), STATUS_CHECKING_FOR_UPDATES);
  const std::string log = log_.Text();
  EXPECT_EQ(CountOf(log, "Switching to fallback"), 0u) << log;
  EXPECT_EQ(CountOf(log, "Update failed"), 0u) << log;
}

// The window is closed before the worker has started its first service call: the call must not
// go to a queue that is already shut down, and the worker must still end.
TEST_F(UpdaterWindowTest, WindowClosedBeforeTheWorkerStartsItsFirstCall) {
  UpdaterWindow& w = W();
  ASSERT_TRUE(platform::ui::PressCloseButton(hwnd_));
  SciterExec(SCITER_APP_LOOP, 0, 0);  // ends with the main window
  EXPECT_EQ(w.Hwnd(), nullptr);

  StartWorker();
  std::future<void> joined = std::async(std::launch::async, [&] { Access::Worker(w).join(); });
  ASSERT_EQ(joined.wait_for(60s), std::future_status::ready) << "the worker does not end";
  EXPECT_EQ(Access::UpdateContext(w), nullptr);
  EXPECT_EQ(CountOf(log_.Text(), "Update failed"), 0u) << log_.Text();
}

}  // namespace
