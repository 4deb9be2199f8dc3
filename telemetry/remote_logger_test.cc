// The sender thread against a real logging service on loopback, over TLS, on a channel made as
// the launcher makes it.
#include "telemetry/remote_logger.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/channels.h"
#include "telemetry/remote_logger_testing.h"
#include "tests/services/local_services.h"
#include "tests/services/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::logging::Event;

constexpr char kRunId[] = "abcdefghijklmnopqrstuvwxyz012345";
// Long enough that no test ever sees it run out.
constexpr auto kNeverEnds = std::chrono::milliseconds(std::chrono::hours(1));
constexpr auto kPatience = 20s;

void SendLog(const char* body) {
  Event* event = MakeLogEvent(5, "%s", body);
  RemoteLogger::Send(event);
}

// The bodies (log events) or values (issues) of a request, in order.
std::vector<std::string> Texts(const proto::logging::EventRequest& request) {
  std::vector<std::string> texts;
  for (const Event& e : request.events())
    texts.push_back(e.has_log_event() ? e.log_event().body() : e.issue_event().value());
  return texts;
}

using Batches = std::vector<std::vector<std::string>>;

class RemoteLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvix-remote-logger-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    services::TestCertificates certificates;
    ASSERT_TRUE(services::MakeTestCertificates("Orvix telemetry test CA", &certificates));
    const fs::path ca = dir_ / "ca.pem";
    std::ofstream(ca) << certificates.caCertificatePem;
    if (const char* old = getenv("ORVIX_ROOT_CERTIFICATE")) savedRoot_ = old;
    setenv("ORVIX_ROOT_CERTIFICATE", ca.c_str(), 1);
    ASSERT_TRUE(server_.Start(&service_, certificates));

    DrainQueue();
    std::memcpy(g_runId, kRunId, sizeof g_runId);
    remote_logger_testing::SetRetryWait(kNeverEnds);
  }

  void TearDown() override {
    service_.HoldCalls(false);
    service_.FailNextCalls(grpc::StatusCode::OK, 0);
    if (g_loggerThread.joinable()) RemoteLogger::Shutdown(true);
    DrainQueue();
    service_.Shutdown();
    server_.Shutdown();
    remote_logger_testing::SetRetryWait(60s);
    remote_logger_testing::SetCallDeadline(30s);
    std::memset(g_runId, 0, sizeof g_runId);
    if (savedRoot_) {
      setenv("ORVIX_ROOT_CERTIFICATE", savedRoot_->c_str(), 1);
    } else {
      unsetenv("ORVIX_ROOT_CERTIFICATE");
    }
    fs::remove_all(dir_);
  }

  // A fresh sender on a channel to the local service, as start-up makes it.
  void StartSender() {
    channel_ = grpc::CreateCustomChannel(server_.Target(), MakeChannelCredentials(),
                                         MakeChannelArguments());
    g_loggingStub = proto::logging::LoggingService::NewStub(channel_).release();
    g_loggerThread = std::thread(RemoteLogger::SenderThread);
  }

  // Deletes what earlier tests (or this one) left in the queue; returns the number of events.
  static int DrainQueue() {
    int events = 0;
    Event* event = nullptr;
    while (g_eventQueue.try_dequeue(event)) {
      if (event != nullptr) ++events;
      delete event;
    }
    return events;
  }

  Batches SentBatches() const {
    Batches batches;
    for (const auto& request : service_.Requests()) batches.push_back(Texts(request));
    return batches;
  }

  fs::path dir_;
  std::optional<std::string> savedRoot_;
  services::LocalLoggingService service_;
  services::LocalServer server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(RemoteLoggerTest, EventsOfSeveralThreadsArriveEachThreadInOrder) {
  StartSender();
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 10 == 3) {
          RemoteLogger::ReportIssue(1, "Error", std::to_string(t) + " " + std::to_string(i), "");
        } else {
          Event* event = MakeLogEvent(5, "%d %d", t, i);
          RemoteLogger::Send(event);
        }
      }
    });
  }
  for (std::thread& p : producers) p.join();
  ASSERT_TRUE(service_.WaitForEvents(kThreads * kEach, kPatience)) << service_.EventCount();

  std::map<int, std::vector<int>> seen;
  for (const auto& request : service_.Requests()) {
    for (const Event& e : request.events()) {
      const std::string text = e.has_log_event() ? e.log_event().body() : e.issue_event().value();
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(text.c_str(), "%d %d", &t, &i), 2) << text;
      seen[t].push_back(i);
      if (e.has_log_event()) {
        EXPECT_EQ(e.log_event().attributes(1).string_value(), kRunId);
      } else {
        EXPECT_EQ(e.issue_event().breadcrumb(0).message(), kRunId);
      }
    }
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
  std::vector<int> expected(kEach);
  for (int i = 0; i < kEach; ++i) expected[i] = i;
  for (const auto& [thread, order] : seen) EXPECT_EQ(order, expected) << "thread " << thread;
}

TEST_F(RemoteLoggerTest, BurstDuringACallGoesOutAsOneBatch) {
  service_.HoldCalls(true);
  StartSender();
  SendLog("first");
  ASSERT_TRUE(service_.WaitForCalls(1, kPatience));

  // The sender is inside the call: everything queued now waits for it, then goes out together.
  for (const char* body : {"second", "third", "fourth"}) SendLog(body);
  service_.HoldCalls(false);
  ASSERT_TRUE(service_.WaitForEvents(4, kPatience));
  EXPECT_EQ(SentBatches(), (Batches{{"first"}, {"second", "third", "fourth"}}));
  EXPECT_EQ(service_.CallCount(), 2u);
}

TEST_F(RemoteLoggerTest, FailedBatchGoesAgainWithTheNextEvent) {
  service_.FailNextCalls(grpc::StatusCode::UNAVAILABLE, 1);
  StartSender();
  SendLog("first");
  ASSERT_TRUE(service_.WaitForCalls(1, kPatience));
  SendLog("second");
  // The retry wait never runs out here: the new event alone starts the second call.
  ASSERT_TRUE(service_.WaitForEvents(2, kPatience));
  EXPECT_EQ(SentBatches(), (Batches{{"first", "second"}}));
  EXPECT_EQ(service_.CallCount(), 2u);
}

TEST_F(RemoteLoggerTest, FailedBatchGoesAgainAfterTheWaitWithoutNewEvents) {
  constexpr auto kWait = 300ms;
  remote_logger_testing::SetRetryWait(kWait);
  service_.FailNextCalls(grpc::StatusCode::INTERNAL, 2);
  StartSender();
  const auto start = std::chrono::steady_clock::now();
  SendLog("only");
  ASSERT_TRUE(service_.WaitForEvents(1, kPatience));
  // Two failed calls, each followed by a full wait, then the third call delivers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kWait);
  EXPECT_EQ(SentBatches(), (Batches{{"only"}}));
  EXPECT_EQ(service_.CallCount(), 3u);
}

TEST_F(RemoteLoggerTest, CallPastItsDeadlineIsAFailedCall) {
  // A first call connects the channel, so the short deadline below covers the held call alone
  // and not the handshake of a slow machine.
  StartSender();
  SendLog("connects");
  ASSERT_TRUE(service_.WaitForEvents(1, kPatience));

  remote_logger_testing::SetCallDeadline(300ms);
  service_.HoldCalls(true);
  SendLog("held");
  ASSERT_TRUE(service_.WaitForCalls(2, kPatience));
  // The held call runs out; the batch is kept and goes with the next event, in a call that may
  // take its time.
  remote_logger_testing::SetCallDeadline(30s);
  SendLog("next");
  ASSERT_TRUE(service_.WaitForCalls(3, kPatience));
  service_.HoldCalls(false);
  ASSERT_TRUE(service_.WaitForEvents(3, kPatience));
  // (The service may also record the expired call itself if it learns of the deadline only
  // after the release; what matters is the call that carried "next".)
  const Batches batches = SentBatches();
  auto withNext = std::find_if(batches.begin(), batches.end(), [](const auto& batch) {
    return std::find(batch.begin(), batch.end(), "next") != batch.end();
  });
  ASSERT_NE(withNext, batches.end());
  EXPECT_EQ(*withNext, (std::vector<std::string>{"held", "next"}));
}

TEST_F(RemoteLoggerTest, ShutdownWhileWaitingAfterAFailureDropsTheBatch) {
  service_.FailNextCalls(grpc::StatusCode::UNAVAILABLE, 1);
  StartSender();
  SendLog("lost");
  ASSERT_TRUE(service_.WaitForCalls(1, kPatience));
  // The sender now waits (for an hour) for one more event; the stop marker ends it at once.
  RemoteLogger::Shutdown(true);
  EXPECT_FALSE(g_loggerThread.joinable());
  EXPECT_EQ(g_loggingStub, nullptr);
  EXPECT_EQ(service_.CallCount(), 1u);
  EXPECT_EQ(service_.EventCount(), 0u);
}

TEST_F(RemoteLoggerTest, StopMarkerFirstEndsWithoutACall) {
  // The marker, then an event behind it, before the sender starts.
  RemoteLogger::Enqueue(nullptr);
  SendLog("behind the marker");
  StartSender();
  g_loggerThread.join();
  EXPECT_EQ(g_loggingStub, nullptr);
  EXPECT_EQ(channel_.use_count(), 1) << "the stub still holds the channel";
  EXPECT_EQ(service_.CallCount(), 0u);
  EXPECT_EQ(DrainQueue(), 1) << "the event after the marker stays queued";
}

TEST_F(RemoteLoggerTest, IssueRightBeforeShutdownIsSentOnce) {
  StartSender();
  RemoteLogger::ReportIssue(1, "Error", "fatal", "");
  RemoteLogger::Shutdown(true);
  EXPECT_EQ(SentBatches(), (Batches{{"fatal"}}));
  EXPECT_EQ(service_.CallCount(), 1u);
  EXPECT_EQ(service_.Requests()[0].events(0).issue_event().type(), "Error");

  // The thread is gone: a second joining shutdown has nothing to wait for.
  EXPECT_NO_THROW(RemoteLogger::Shutdown(true));
}

// A fatal gRPC line on another thread while start-up shuts down: both callers return only once
// the sender has delivered what was queued and ended.
TEST_F(RemoteLoggerTest, JoiningShutdownsThatMeetBothWaitForTheSender) {
  service_.HoldCalls(true);
  StartSender();
  SendLog("last words");
  ASSERT_TRUE(service_.WaitForCalls(1, kPatience));

  struct Caller {
    std::thread thread;
    bool threw = false;
    std::size_t eventsSeen = 0;
  };
  Caller callers[2];
  for (Caller& caller : callers) {
    caller.thread = std::thread([this, &caller] {
      try {
        RemoteLogger::Shutdown(true);
      } catch (const std::system_error&) {
        caller.threw = true;
      }
      caller.eventsSeen = service_.EventCount();
    });
  }
  service_.HoldCalls(false);
  for (Caller& caller : callers) caller.thread.join();

  for (const Caller& caller : callers) {
    EXPECT_FALSE(caller.threw);
    EXPECT_EQ(caller.eventsSeen, 1u) << "returned before the sender had sent its batch";
  }
  EXPECT_FALSE(g_loggerThread.joinable());
  EXPECT_EQ(SentBatches(), (Batches{{"last words"}}));
}

// A fatal gRPC line on the sender's own thread (a line logged inside its call).
TEST_F(RemoteLoggerTest, SenderThatShutsDownDoesNotWaitForItself) {
  std::promise<void> assigned;
  bool threw = false;
  g_loggerThread = std::thread([&assigned, &threw] {
    assigned.get_future().wait();
    try {
      RemoteLogger::Shutdown(true);
    } catch (const std::system_error&) {
      threw = true;
    }
  });
  assigned.set_value();
  g_loggerThread.join();
  EXPECT_FALSE(threw);
}

TEST_F(RemoteLoggerTest, StopMarkerWhileCollectingSendsOnceEvenWhenTheCallFails) {
  service_.FailNextCalls(grpc::StatusCode::UNAVAILABLE, -1);
  service_.HoldCalls(true);
  StartSender();
  SendLog("first");
  ASSERT_TRUE(service_.WaitForCalls(1, kPatience));
  // Behind the held (and failing) call: an event, the stop marker, and an event after it.
  SendLog("second");
  RemoteLogger::Enqueue(nullptr);
  SendLog("after the marker");
  service_.HoldCalls(false);
  g_loggerThread.join();

  // The first call failed; the sender took "second" and then the marker while collecting, sent
  // once more and ended without another attempt.
  EXPECT_EQ(service_.CallCount(), 2u);
  EXPECT_EQ(service_.EventCount(), 0u);
  EXPECT_EQ(DrainQueue(), 1);
}

TEST_F(RemoteLoggerTest, ShutdownWithoutWaitingLetsTheSenderFinishAlone) {
  service_.HoldCalls(true);
  StartSender();
  SendLog("last words");
  ASSERT_TRUE(service_.WaitForCalls(1, kPatience));
  RemoteLogger::Shutdown(false);  // returns although the call is still held
  EXPECT_FALSE(g_loggerThread.joinable());

  service_.HoldCalls(false);
  ASSERT_TRUE(service_.WaitForEvents(1, kPatience));
  // The sender takes the marker next and ends, releasing its stub and with it the channel.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (channel_.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(channel_.use_count(), 1);
  EXPECT_EQ(service_.CallCount(), 1u);
}

// The play road while a fatal runtime line on another thread joins the sender, which is inside a
// call that does not end until the service answers: the play road goes on at once.
TEST_F(RemoteLoggerTest, ShutdownWithoutWaitingReturnsWhileAnotherCallerJoins) {
  remote_logger_testing::SetCallDeadline(kNeverEnds);
  service_.HoldCalls(true);
  StartSender();
  SendLog("held");
  ASSERT_TRUE(service_.WaitForCalls(1, kPatience));

  std::thread joiner([] { RemoteLogger::Shutdown(true); });
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (remote_logger_testing::JoiningShutdowns() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(remote_logger_testing::JoiningShutdowns(), 1);

  // Only releasing the call lets the joiner go: a shutdown that waited behind it would still be
  // inside when the patience runs out.
  std::future<void> playRoad = std::async(std::launch::async, [] { RemoteLogger::Shutdown(false); });
  const bool returned = playRoad.wait_for(kPatience) == std::future_status::ready;
  const std::size_t deliveredBefore = service_.EventCount();
  service_.HoldCalls(false);
  joiner.join();
  playRoad.wait();

  EXPECT_TRUE(returned) << "Shutdown(false) waited for the joining shutdown";
  EXPECT_EQ(deliveredBefore, 0u);
  EXPECT_FALSE(g_loggerThread.joinable());
  EXPECT_EQ(SentBatches(), (Batches{{"held"}}));
}

// A TCP peer on loopback that takes connections and never answers.
class SilentPeer {
 public:
  SilentPeer() {
    if (port_.port() != 0 && listen(port_.fd(), 4) == 0) listener_ = port_.fd();
  }
  ~SilentPeer() {
    if (connection_ >= 0) close(connection_);
  }

  std::string Target() const { return "ipv4:127.0.0.1:" + std::to_string(port_.port()); }

  // Waits for a connection and its first bytes (the client's TLS hello), which are not answered.
  bool WaitForHello() {
    pollfd listening{listener_, POLLIN, 0};
    if (poll(&listening, 1, 20000) != 1) return false;
    connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    pollfd hello{connection_, POLLIN, 0};
    char byte;
    return connection_ >= 0 && poll(&hello, 1, 20000) == 1 &&
           recv(connection_, &byte, 1, MSG_PEEK) == 1;
  }

 private:
  services::testing::ReservedPort port_;
  int listener_ = -1;
  int connection_ = -1;
};

TEST(RemoteLoggerExit, ProcessEndsNormallyWhileTheUnwaitedSenderIsInACall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SilentPeer peer;
        auto channel = grpc::CreateCustomChannel(peer.Target(), MakeChannelCredentials(),
                                                 MakeChannelArguments());
        g_loggingStub = proto::logging::LoggingService::NewStub(channel).release();
        g_loggerThread = std::thread(RemoteLogger::SenderThread);
        SendLog("Launching Vantorix");
        if (!peer.WaitForHello()) std::_Exit(2);
        // The play road: stop without waiting, then leave the process while the call hangs.
        RemoteLogger::Shutdown(false);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
