// crashpad_handler.exe: waits for crashes of the process that started it, writes a report of
// each into the database and uploads the database's pending reports.
//
//   crashpad_handler.exe --database=FOLDER --url=URL --client-fd=N [--annotation=KEY=VALUE]...
//                        [--no-ptrace]
//
// The client is the process at the other end of descriptor N. The handler says it runs, then
// serves crash messages until the client's end closes; it ends once the uploads it has begun
// are through. --no-ptrace takes the road that a process refusing ptrace gets (for tests).

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/crash/database.h"
#include "platform/crash/handler/report.h"
#include "platform/crash/handler/upload.h"
#include "platform/crash/protocol.h"

namespace {

// How long a crash waits for the client's own frames before its report is written without them.
constexpr int kFramesTimeoutMs = 5000;

// An empty url is allowed: reports are then written but not uploaded. clientFd starts at -1 so
// that a missing --client-fd is told apart from descriptor 0.
struct Options {
  std::string database;
  std::string url;
  int clientFd = -1;
  bool noPtrace = false;
  std::vector<std::pair<std::string, std::string>> annotations;
};

// A repeated option overwrites the earlier one, except --annotation, whose pairs add up in the
// order given. On false, main prints the usage text and ends with 2.
bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // On a match the rest of the argument goes to `out`: "--database=/tmp/db" gives "/tmp/db".
    // Without one `out` keeps its value, so the calls can be chained.
    auto value = [&](std::string_view name, std::string* out) {
      if (arg.substr(0, name.size()) != name) return false;
      *out = std::string(arg.substr(name.size()));
      return true;
    };
    std::string text;
    if (value("--database=", &options->database) || value("--url=", &options->url)) continue;
    if (value("--client-fd=", &text)) {
      options->clientFd = std::atoi(text.c_str());
    } else if (value("--annotation=", &text)) {
      // The first '=' splits the pair, so "a=b=c" gives key "a" and value "b=c". Text without '='
      // fails the whole parse.
      std::size_t equals = text.find('=');
      if (equals == std::string::npos) return false;
      options->annotations.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    } else if (arg == "--no-ptrace") {
      options->noPtrace = true;
    } else {
      std::fprintf(stderr, "crashpad_handler.exe: unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return !options->database.empty() && options->clientFd >= 0;
}

// Uploads on a thread of their own, so that a slow service never holds a crash's report.
class Uploader {
 public:
  Uploader(const crash::ReportDatabase& database, std::string url)
      : database_(database), url_(std::move(url)), thread_([this] { Run(); }) {}
  // Sets the flag under the lock, so that the thread cannot miss it between testing its condition
  // and going to sleep. The join then lasts as long as the pass under way.
  ~Uploader() {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Returns without waiting for an upload. Calls made during one pass merge into a single further
  // pass, which is enough because a pass lists the pending reports afresh.
  void Wake() {
    {
      std::lock_guard lock(mutex_);
      wanted_ = true;
    }
    wake_.notify_all();
  }

 private:
  // The first pass comes before the first wait, so reports already pending at start are sent
  // without a new crash. The lock is not held while uploading, or Wake would block the crash loop
  // on the network.
  void Run() {
    for (;;) {
      if (!url_.empty()) crash::UploadPendingReports(database_, url_);
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return wanted_ || finishing_; });
      // Work asked for wins over the end: if Wake and the destructor both come during a pass, one
      // more pass runs, and only then does the thread return.
      if (!wanted_ && finishing_) return;
      wanted_ = false;
    }
  }

  const crash::ReportDatabase& database_;
  std::string url_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool finishing_ = false;
  // Declared last because it starts running in the constructor and uses every member above, which
  // must be initialized by then.
  std::thread thread_;
};

// Retries when a signal interrupts the call. A closed peer gives false instead of SIGPIPE, and so
// does a message sent only in part.
bool Send(int fd, const crash::Message& message) {
  for (;;) {
    ssize_t n = send(fd, &message, sizeof message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof message);
  }
}

// 1 for a message, 0 at the end of the connection, -1 on an error or a message of another shape.
int Receive(int fd, crash::Message* message) {
  for (;;) {
    ssize_t n = recv(fd, message, sizeof *message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return 0;
    return n == static_cast<ssize_t>(sizeof *message) && message->magic == crash::kMessageMagic
               ? 1
               : -1;
  }
}

// The limit is set on the socket itself, so it must be taken off again: main's next Receive has to
// wait for a crash without end. 5000 ms becomes {5, 0}; zero in both fields means no limit.
bool ReceiveWithin(int fd, crash::Message* message, int timeoutMs) {
  timeval limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int got = Receive(fd, message);
  timeval none = {0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  return got == 1;
}

// The client may only report itself: its own process, one of its threads.
bool IsClientThread(pid_t clientPid, const crash::Message& message) {
  // The pid is compared with the one the kernel gave for the socket's peer, not with anything the
  // message claims. For pid 500 and tid 503 the thread must then exist as /proc/500/task/503.
  if (message.pid != clientPid || message.tid <= 0) return false;
  struct stat st;
  std::string task = "/proc/" + std::to_string(message.pid) + "/task/" +
                     std::to_string(message.tid);
  return stat(task.c_str(), &st) == 0;
}

// Tries ptrace first and falls back on frames asked from the client over the same socket. Whatever
// fails on the way, a report is still attempted and kDone is sent last, so its `written` flag
// tells the real outcome.
void HandleCrash(const Options& options, const crash::ReportDatabase& database, int fd,
                 const crash::Message& message) {
  crash::CrashReport report;
  report.id = crash::NewReportId();
  report.annotations = options.annotations;
  crash::CrashInfo& info = report.info;
  info.pid = message.pid;
  info.tid = message.tid;
  info.signo = message.signo;
  info.code = message.code;
  info.address = message.address;
  info.pc = message.pc;
  info.sp = message.sp;
  info.senderPid = message.senderPid;
  info.timeNs = message.timeNs;
  // The run id may fill its array with no closing zero, so the length is bounded by the array's
  // size.
  info.runId.assign(message.runId, strnlen(message.runId, sizeof message.runId));

  std::string error = "ptrace not tried";
  if (options.noPtrace || !crash::CaptureWithPtrace(info, &report, &error)) {
    // Starts over with the identifier, crash info and annotations alone; the empty places are
    // capture, executable, command line, threads, modules and errors.
    report = crash::CrashReport{report.id, info, {}, {}, {}, options.annotations, {}, {}, {}};
    crash::Message ask;
    ask.type = crash::MessageType::kNeedFrames;
    crash::Message frames;
    if (Send(fd, ask) && ReceiveWithin(fd, &frames, kFramesTimeoutMs) &&
        frames.type == crash::MessageType::kFrames) {
      // frameCount comes from the client, so it is cut to kMaxClientFrames before it is used as a
      // length.
      std::size_t count = std::min<std::size_t>(frames.frameCount, crash::kMaxClientFrames);
      crash::CaptureFromClientFrames(info, frames.frames, count, &report);
    } else {
      crash::CaptureFromClientFrames(info, nullptr, 0, &report);
      report.errors.push_back("the client sent no frames");
    }
    // Put in front, so that the reason for the fallback is read before the errors that followed
    // from it.
    report.errors.insert(report.errors.begin(), "the process could not be read: " + error);
  }

  std::string writeError;
  crash::Message done;
  done.type = crash::MessageType::kDone;
  done.written = database.WriteReport(report.id, crash::ReportToJson(report), &writeError);
  if (done.written) {
    std::fprintf(stderr, "crashpad_handler.exe: crash report %s written\n", report.id.c_str());
  } else {
    std::fprintf(stderr, "crashpad_handler.exe: crash report not written: %s\n",
                 writeError.c_str());
  }
  Send(fd, done);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: crashpad_handler.exe --database=FOLDER --url=URL --client-fd=N "
                 "[--annotation=KEY=VALUE]... [--no-ptrace]\n");
    return 2;
  }
  // Send has its own flag against SIGPIPE; this covers other writes, such as those to stderr or an
  // upload's socket.
  signal(SIGPIPE, SIG_IGN);
  const int fd = options.clientFd;
  ucred peer = {};
  socklen_t peerSize = sizeof peer;
  // Fails for a descriptor that is not a socket. The pid obtained here is the one each crash
  // message is checked against.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 || peer.pid <= 0) {
    std::fprintf(stderr, "crashpad_handler.exe: descriptor %d is not a client's socket\n", fd);
    return 1;
  }

  crash::ReportDatabase database(options.database);
  std::string error;
  if (!database.Create(&error)) {
    // Crashes are still answered, so the client never waits in vain.
    std::fprintf(stderr, "crashpad_handler.exe: the database cannot be used: %s\n", error.c_str());
  }

  crash::Message ready;
  ready.type = crash::MessageType::kReady;
  ready.handlerPid = getpid();
  if (!Send(fd, ready)) return 1;

  // Created after the database and so destroyed before it: the thread has ended by the time the
  // database it refers to goes away.
  Uploader uploader(database, options.url);
  for (;;) {
    crash::Message message;
    int got = Receive(fd, &message);
    if (got == 0) break;
    if (got < 0) {
      // A reset connection is the client's end just as an orderly close is.
      if (errno == ECONNRESET) break;
      continue;
    }
    // Other messages are dropped without an answer, among them frames that arrive after their time
    // limit.
    if (message.type != crash::MessageType::kCrash || !IsClientThread(peer.pid, message)) {
      continue;
    }
    HandleCrash(options, database, fd, message);
    uploader.Wake();
  }
  close(fd);
  return 0;
}
