// Issues and log events as they come out of the queue, with no sender running.
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "telemetry/log_attribute.h"
#include "telemetry/module_table.h"
#include "telemetry/remote_logger.h"

namespace {

using google::protobuf::util::TimeUtil;
using proto::logging::Event;

constexpr char kRunId[] = "0123456789abcdefghijklmnopqrstuv";

// The queue and the run identifier are global, so each test starts and ends with the queue drained
// and the identifier reset; otherwise an event left by one test could be taken for the next one's.
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Drain();
    // kRunId is 32 characters and a NUL. Copying by the destination's size leaves the NUL out, so
    // the breadcrumb made from it equals the 32 characters alone.
    std::memcpy(g_runId, kRunId, sizeof g_runId);
  }
  void TearDown() override {
    Drain();
    std::memset(g_runId, 0, sizeof g_runId);
  }

  // Whoever dequeues an event owns it, so leftovers are deleted here.
  static void Drain() {
    Event* event = nullptr;
    while (g_eventQueue.try_dequeue(event)) delete event;
  }

  // The one event queued since the last call.
  static std::unique_ptr<Event> TakeOne() {
    // Stays null when the queue is empty. The expectations do not stop the test, so callers check
    // the result before using it.
    Event* event = nullptr;
    EXPECT_TRUE(g_eventQueue.try_dequeue(event)) << "nothing queued";
    Event* extra = nullptr;
    EXPECT_FALSE(g_eventQueue.try_dequeue(extra)) << "more than one event queued";
    delete extra;
    return std::unique_ptr<Event>(event);
  }

  static std::vector<std::pair<std::string, std::string>> Breadcrumbs(const Event& event) {
    std::vector<std::pair<std::string, std::string>> crumbs;
    for (const auto& b : event.issue_event().breadcrumb())
      crumbs.emplace_back(b.category(), b.message());
    return crumbs;
  }

  // Runs on the calling thread, whose scopes are the ones the issue picks up. An empty result
  // means that no event came out, since a reported issue has at least the session breadcrumb.
  static std::vector<std::pair<std::string, std::string>> ReportAndTakeBreadcrumbs() {
    RemoteLogger::ReportIssue(1, "Error", "text", "");
    std::unique_ptr<Event> event = TakeOne();
    if (event == nullptr) return {};
    return Breadcrumbs(*event);
  }
};

using Crumbs = std::vector<std::pair<std::string, std::string>>;

TEST_F(EventsTest, BreadcrumbsFollowTheThreadsScopes) {
  const std::pair<std::string, std::string> session{"session", kRunId};
  EXPECT_EQ(ReportAndTakeBreadcrumbs(), Crumbs{session});
  {
    ScopedLogAttribute a("A", std::string_view("first"));
    {
      ScopedLogAttribute b("B", std::u16string_view(u"second"));
      EXPECT_EQ(ReportAndTakeBreadcrumbs(), (Crumbs{{"A", "first"}, {"B", "second"}, session}));
    }
    EXPECT_EQ(ReportAndTakeBreadcrumbs(), (Crumbs{{"A", "first"}, session}));

    // Another thread's scopes are its own, and this thread's do not reach it.
    std::mutex mutex;
    std::condition_variable changed;
    bool pushed = false;
    bool reported = false;
    // The two flags make the overlap certain: the main thread reports only after C is pushed, and
    // this one keeps C until that report is done.
    std::thread other([&] {
      ScopedLogAttribute c("C", std::string_view("other thread"));
      std::unique_lock lock(mutex);
      pushed = true;
      changed.notify_all();
      changed.wait(lock, [&] { return reported; });
    });
    {
      std::unique_lock lock(mutex);
      // The predicate is tested before sleeping, so a notification sent before this point is not
      // lost.
      changed.wait(lock, [&] { return pushed; });
    }
    EXPECT_EQ(ReportAndTakeBreadcrumbs(), (Crumbs{{"A", "first"}, session}));
    {
      std::lock_guard lock(mutex);
      reported = true;
      changed.notify_all();
    }
    // The join must come before the mutex, the condition variable and the flags go out of scope,
    // as the thread holds references to them.
    other.join();
    // This thread pushes no scope, so it reads the shared empty stack although A is still open on
    // the thread that started it.
    std::thread([] {
      EXPECT_EQ(ReportAndTakeBreadcrumbs(), (Crumbs{{"session", kRunId}}));
    }).join();
  }
  EXPECT_EQ(ReportAndTakeBreadcrumbs(), Crumbs{session});
  EXPECT_TRUE(ThreadLogAttributes().empty());
}

// Reports an issue from its destructor, with a scope of its own or without, as a runtime's
// per-thread state might while its thread ends.
struct ReportsAtThreadEnd {
  bool withScope = false;
  ~ReportsAtThreadEnd() {
    if (withScope) {
      // The owner of the thread's stack may already be gone. The push then makes a stack without
      // an owner, and the scope's own destructor frees it, after the report has read it.
      ScopedLogAttribute late("late", std::string_view("at thread end"));
      RemoteLogger::ReportIssue(1, "Error", "late", "");
    } else {
      RemoteLogger::ReportIssue(1, "Error", "late", "");
    }
  }
};

TEST_F(EventsTest, IssuesFromDestructorsWhileTheThreadEnds) {
  // The reporter is made before the thread's first scope, so it is destroyed after whatever
  // holds the thread's stack; a scope that is itself thread_local is still on the stack when the
  // thread starts to end.
  struct Case {
    const char* name;
    bool withScope;
    bool scopeLivesToTheEnd;
    Crumbs expected;
  };
  const Case cases[] = {
      {"reads only", false, false, {{"session", kRunId}}},
      {"pushes a scope of its own", true, false, {{"late", "at thread end"}, {"session", kRunId}}},
      {"after a scope that lived to the end", true, true,
       {{"late", "at thread end"}, {"session", kRunId}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&c] {
      thread_local ReportsAtThreadEnd reporter;
      reporter.withScope = c.withScope;
      if (c.scopeLivesToTheEnd) {
        // Its constructor makes the stack and the stack's owner before it completes itself. The
        // thread's end therefore runs lasting, then the owner, then reporter: the pop still finds
        // its stack, and late goes on a new one.
        thread_local ScopedLogAttribute lasting("lasting", std::string_view("to the end"));
        EXPECT_EQ(ThreadLogAttributes().size(), 1u);
      } else {
        // Popped at the end of this block, yet the stack and its owner remain until the thread
        // ends, so the owner still runs before reporter.
        ScopedLogAttribute early("early", std::string_view("gone by then"));
        EXPECT_EQ(ThreadLogAttributes().size(), 1u);
      }
    }).join();
    // A join returns only after the thread's thread_local destructors have run, so the issue is
    // already queued.
    std::unique_ptr<Event> event = TakeOne();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->issue_event().value(), "late");
    EXPECT_EQ(Breadcrumbs(*event), c.expected);
  }
}

TEST_F(EventsTest, AttributeValuesBecomeUtf8Messages) {
  const char buffer[] = "abcdef";
  // 0xD800 opens a surrogate pair that u'b' cannot close, so one U+FFFD replaces the lone unit and
  // the b is kept. The arrays have no NUL; the views below give their lengths.
  const char16_t highThenText[] = {u'a', 0xD800, u'b'};
  const char16_t endsHigh[] = {u'x', 0xDBFF};
  struct Case {
    const char* name;
    std::string expected;
    bool wide;
    std::string_view narrow;
    std::u16string_view utf16;
  };
  // The byte 0xFF is not valid UTF-8 but is expected unchanged, as 8-bit values are passed
  // through. In the UTF-16 case U+20AC takes one unit and three bytes, U+1F600 two units and four
  // bytes.
  const Case cases[] = {
      {"only the view's length is copied", "abc", false, std::string_view(buffer, 3), {}},
      {"empty 8-bit", "", false, std::string_view(), {}},
      {"8-bit bytes as they are", "caf\xC3\xA9 \xFF", false, "caf\xC3\xA9 \xFF", {}},
      {"UTF-16 with a pair", "Z\xE2\x82\xAC\xF0\x9F\x98\x80", true, {}, u"Z\u20AC\U0001F600"},
      {"unpaired high surrogate inside",
       "a\uFFFDb",
       true,
       {},
       std::u16string_view(highThenText, 3)},
      {"unpaired high surrogate at the end", "x\uFFFD", true, {}, std::u16string_view(endsHigh, 2)},
      {"empty UTF-16", "", true, {}, std::u16string_view()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor is chosen at run time and a scope can be neither copied nor moved, hence the
    // pointer. The scope is popped at the end of each iteration, before the next push.
    std::unique_ptr<ScopedLogAttribute> scope =
        c.wide ? std::make_unique<ScopedLogAttribute>("key", c.utf16)
               : std::make_unique<ScopedLogAttribute>("key", c.narrow);
    Crumbs crumbs = ReportAndTakeBreadcrumbs();
    ASSERT_EQ(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[0], (std::pair<std::string, std::string>{"key", c.expected}));
  }
}

TEST_F(EventsTest, IssueCarriesItsFieldsTimeAndRunId) {
  const auto before = TimeUtil::GetCurrentTime();
  RemoteLogger::ReportIssue(4, "Update Failed", "DiskFull", "transaction-1");
  const auto after = TimeUtil::GetCurrentTime();
  std::unique_ptr<Event> event = TakeOne();
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(event->event_case(), Event::kIssueEvent);
  const proto::logging::IssueEvent& issue = event->issue_event();
  EXPECT_EQ(issue.projectid(), 4);
  EXPECT_EQ(issue.type(), "Update Failed");
  EXPECT_EQ(issue.value(), "DiskFull");
  EXPECT_EQ(issue.transaction(), "transaction-1");
  EXPECT_GE(issue.timestamp(), before);
  EXPECT_LE(issue.timestamp(), after);
  EXPECT_EQ(issue.platform(), "");
  EXPECT_FALSE(issue.has_stacktrace());

  // Before the run identifier is drawn, issues carry its 32 zero bytes.
  std::memset(g_runId, 0, sizeof g_runId);
  RemoteLogger::ReportIssue(1, "Error", "", "");
  // Frees the first event, so issue, which refers into it, must not be used from here on.
  event = TakeOne();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(Breadcrumbs(*event), (Crumbs{{"session", std::string(32, '\0')}}));
  EXPECT_EQ(event->issue_event().value(), "");
}

// Reports an issue and tells where it returns to in its own caller.
[[gnu::noinline]] std::unique_ptr<Event> ReportFromHere(void** returnIntoCaller) {
  *returnIntoCaller = __builtin_return_address(0);
  RemoteLogger::ReportIssue(1, "Error", "stack", "");
  asm volatile("" ::: "memory");  // not a tail call
  Event* event = nullptr;
  g_eventQueue.try_dequeue(event);
  return std::unique_ptr<Event>(event);
}

TEST_F(EventsTest, IssueStackStartsInTheReportingFunction) {
  void* returnIntoTest = nullptr;
  std::unique_ptr<Event> event = ReportFromHere(&returnIntoTest);
  ASSERT_NE(event, nullptr);
  NativeStack stack;
  ASSERT_TRUE(ParseNativeStackBlob(event->issue_event().native_stacktrace(), &stack));

  // The first address is in ReportFromHere, where ReportIssue returns to; the second is where
  // ReportFromHere returns to.
  ASSERT_GE(stack.frames.size(), 3u);
  ASSERT_LE(stack.frames.size(), kMaxStackFrames);
  EXPECT_EQ(stack.frames[1], reinterpret_cast<std::uintptr_t>(returnIntoTest));
  EXPECT_LE(stack.modules.size(), stack.frames.size());

  // Every frame inside a recorded module is covered by exactly that module's record; modules are
  // sorted and unique.
  for (std::size_t i = 1; i < stack.modules.size(); ++i)
    EXPECT_LT(std::uint64_t{stack.modules[i - 1].base}, std::uint64_t{stack.modules[i].base});
  // FindModuleForAddress needs the lock, and the pointers it returns lead into the table, so the
  // hold lasts until the last of them has been read.
  AcquireSRWLockShared(&g_moduleTableLock);
  for (std::uint64_t frame : stack.frames) {
    const ModuleRecord* inTable = FindModuleForAddress(frame);
    if (inTable == nullptr) continue;
    auto recorded = std::find_if(stack.modules.begin(), stack.modules.end(),
                                 [&](const ModuleRecord& r) { return r.base == inTable->base; });
    ASSERT_NE(recorded, stack.modules.end()) << std::hex << frame;
    // Records are packed and their unused name bytes are zeroed, so comparing the raw memory
    // compares the fields and no stray bytes.
    EXPECT_EQ(std::memcmp(&*recorded, inTable, sizeof *inTable), 0);
  }
  const ModuleRecord* first = FindModuleForAddress(stack.frames[0]);
  ASSERT_NE(first, nullptr);
  // The name is exactly 15 characters, so it fills the field and leaves no room for a NUL; the
  // explicit length stops the read there.
  EXPECT_EQ(std::string(first->name, 15), "telemetry_tests");
  ReleaseSRWLockShared(&g_moduleTableLock);
}

// Calls itself depth times before reporting: a depth of 100 makes 101 nested calls, more than the
// 64 frames a blob may hold.
[[gnu::noinline]] void ReportFromDepth(int depth) {
  if (depth == 0) {
    RemoteLogger::ReportIssue(1, "Error", "deep", "");
  } else {
    ReportFromDepth(depth - 1);
  }
  // Work after the call keeps the recursion from becoming a jump, which would leave one frame in
  // place of one for each level.
  asm volatile("" ::: "memory");
}

TEST_F(EventsTest, DeepStackKeepsTheInnermost64Frames) {
  ReportFromDepth(100);
  std::unique_ptr<Event> event = TakeOne();
  ASSERT_NE(event, nullptr);
  const std::string& blob = event->issue_event().native_stacktrace();
  NativeStack stack;
  ASSERT_TRUE(ParseNativeStackBlob(blob, &stack));
  EXPECT_EQ(static_cast<unsigned char>(blob[1]), 64);
  ASSERT_EQ(stack.frames.size(), 64u);
  // All 64 lie in the recursion, so in this executable alone.
  ASSERT_EQ(stack.modules.size(), 1u);
  EXPECT_EQ(std::string(stack.modules[0].name, 15), "telemetry_tests");
  // Frame 0 is where ReportIssue returns to at depth 0. The frames after it return to the one
  // recursive call, so entries 1 and 63 are the same address.
  EXPECT_EQ(stack.frames[1], stack.frames[63]);
}

TEST_F(EventsTest, LogEventBodyIsCutTheTemplateKeptWhole) {
  const std::string x1023(1023, 'x');
  const std::string x2000(2000, 'x');
  const std::string literal1500(1500, 'y');
  struct Case {
    const char* name;
    Event* event;
    std::string body;
    std::string format;
  };
  // 1023 x's and the exclamation mark make 1024 characters, so the mark is lost. In the last case
  // "7-" takes two places, which leaves 1021 of the 2000 x's.
  const Case cases[] = {
      {"short", MakeLogEvent(5, "Launching orvix"), "Launching orvix", "Launching orvix"},
      {"expanded", MakeLogEvent(2, "%s %d of %u", "step", -3, 7u), "step -3 of 7", "%s %d of %u"},
      {"exactly 1023", MakeLogEvent(5, "%s", x1023.c_str()), x1023, "%s"},
      {"1024 cut", MakeLogEvent(5, "%s!", x1023.c_str()), x1023, "%s!"},
      {"long expansion", MakeLogEvent(5, "%d-%s", 7, x2000.c_str()), "7-" + x2000.substr(0, 1021),
       "%d-%s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> event(c.event);
    ASSERT_EQ(event->event_case(), Event::kLogEvent);
    const proto::logging::LogEvent& log = event->log_event();
    EXPECT_EQ(log.body(), c.body);
    ASSERT_EQ(log.attributes_size(), 1);
    EXPECT_EQ(log.attributes(0).key(), "sentry.message.template");
    EXPECT_EQ(log.attributes(0).value_case(), proto::logging::Attribute::kStringValue);
    EXPECT_EQ(log.attributes(0).string_value(), c.format);
    // Time, project and session come with Send.
    EXPECT_FALSE(log.has_timestamp());
    EXPECT_EQ(log.projectid(), 0);
  }
  // The template holds a format longer than the body can.
  const std::string format = literal1500 + "%d";
  // The format has 1502 characters and so has its expansion, which ends in 42 instead of %d. The
  // body keeps the first 1023, all y, so the number does not show; the template keeps all 1502.
  std::unique_ptr<Event> literal(MakeLogEvent(1, format.c_str(), 42));
  EXPECT_EQ(literal->log_event().level(), 1);
  EXPECT_EQ(literal->log_event().body(), literal1500.substr(0, 1023));
  EXPECT_EQ(literal->log_event().attributes(0).string_value(), format);
}

TEST_F(EventsTest, SendCompletesTheLogEventAndTakesIt) {
  Event* event = MakeLogEvent(5, "Launching %s", "Vantorix");
  // Send sets the caller's pointer to null, so the address is kept here to show that the same
  // object is queued, not a copy.
  Event* const sent = event;
  const auto before = TimeUtil::GetCurrentTime();
  RemoteLogger::Send(event);
  const auto after = TimeUtil::GetCurrentTime();
  EXPECT_EQ(event, nullptr);

  std::unique_ptr<Event> queued = TakeOne();
  ASSERT_EQ(queued.get(), sent);
  const proto::logging::LogEvent& log = queued->log_event();
  EXPECT_EQ(log.level(), 5);
  EXPECT_EQ(log.projectid(), 4);
  EXPECT_EQ(log.body(), "Launching Vantorix");
  EXPECT_GE(log.timestamp(), before);
  EXPECT_LE(log.timestamp(), after);
  ASSERT_EQ(log.attributes_size(), 2);
  EXPECT_EQ(log.attributes(0).key(), "sentry.message.template");
  EXPECT_EQ(log.attributes(1).key(), "session");
  EXPECT_EQ(log.attributes(1).string_value(), kRunId);
}

TEST_F(EventsTest, SendTurnsAnIssueIntoALogEventAndRenewsTheTime) {
  auto* issue = new Event;
  issue->mutable_issue_event()->set_type("Error");
  // Two zero counts: a stack with no modules and no frames. The length is given because the string
  // would otherwise end at the first zero byte.
  issue->mutable_issue_event()->set_native_stacktrace(std::string("\0\0", 2));
  Event* event = issue;
  RemoteLogger::Send(event);
  EXPECT_EQ(event, nullptr);
  std::unique_ptr<Event> queued = TakeOne();
  ASSERT_NE(queued, nullptr);
  // Both kinds of event share a oneof, so filling in the log event discards the issue and its
  // fields.
  EXPECT_EQ(queued->event_case(), Event::kLogEvent);
  EXPECT_FALSE(queued->has_issue_event());
  EXPECT_EQ(queued->log_event().projectid(), 4);
  // There is no template attribute, as that one comes from MakeLogEvent, which this event did not
  // pass through.
  ASSERT_EQ(queued->log_event().attributes_size(), 1);
  EXPECT_EQ(queued->log_event().attributes(0).key(), "session");

  Event* old = MakeLogEvent(5, "old");
  *old->mutable_log_event()->mutable_timestamp() = TimeUtil::SecondsToTimestamp(1);
  const auto before = TimeUtil::GetCurrentTime();
  RemoteLogger::Send(old);
  queued = TakeOne();
  ASSERT_NE(queued, nullptr);
  EXPECT_GE(queued->log_event().timestamp(), before);
}

}  // namespace
