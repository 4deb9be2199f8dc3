/*
 * Serves a folder over HTTPS on loopback in two ways: through an nginx child process, and through
 * an in-process server whose answers can be spoiled on purpose. The nginx side writes its
 * certificate and configuration into a work folder, forks, waits until the child accepts
 * connections, and later learns about requests by parsing the access log. In the other, Serve
 * splits a connection into requests, and HandleRequest records each one, asks the planner how to
 * answer and sends the result. Its records and planner are shared under one mutex, and stalled or
 * paused answers wait on a condition variable until the server stops.
 */
#include "tests/services/http_file_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "tests/services/tls_server.h"

namespace services {

namespace {

using Clock = std::chrono::steady_clock;

// A free loopback port: bound to port 0, read back, released. 0 on failure.
int PickFreePort() {
  // Another process can take the port once it is released, which is why NginxFileServer::Start
  // tries again with a new one.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Tests the TCP connection only: it is closed again without a TLS handshake or a request.
bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// A missing file reads as "", which the callers rely on while nginx has not yet written its pid
// file or a log.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// `mode` counts only when the file is created; an existing file keeps its permissions.
bool WriteWholeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < content.size()) {
    // write may take only part: if 6 of 10 bytes are taken, the next pass writes the last 4 from
    // offset 6.
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return close(fd) == 0 && done == content.size();
}

// A path as a quoted nginx configuration string.
std::string ConfigString(const std::string& text) {
  // Example: a"b becomes "a\"b". Quoting does not stop nginx from expanding '$', so Start refuses
  // such paths.
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string FindNginx() {
  // Tried before PATH, since the sbin folders are often not in an ordinary user's PATH.
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  while (!folders.empty()) {
    std::size_t colon = folders.find(':');
    std::string folder(folders.substr(0, colon));
    // The last entry has no colon after it and leaves an empty view, which ends the loop. An empty
    // entry, as in "/a::/b", is skipped.
    folders = colon == std::string_view::npos ? "" : folders.substr(colon + 1);
    if (folder.empty()) continue;
    std::string candidate = folder + "/nginx";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// nginx writes '"', '\' and bytes outside printable ASCII in its logs as "\xHH".
std::string UnescapeLogValue(std::string_view text) {
  std::string value;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned byte = 0;
    // Example: \x22 becomes a double quote. Both digits must be hexadecimal, so "\x2g" is copied
    // unchanged; the extra step of 3 plus the loop's own passes the four characters.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        std::from_chars(text.data() + i + 2, text.data() + i + 4, byte, 16).ptr ==
            text.data() + i + 4) {
      value += static_cast<char>(byte);
      i += 3;
    } else {
      value += text[i];
    }
  }
  return value;
}

// One line of the access log: `$connection "$request_uri" "$http_range" $status
// $connections_active $body_bytes_sent $server_protocol`.
bool ParseAccessLogLine(std::string_view line, HttpRequestRecord* record) {
  // Both helpers consume `line` from the front, so the order of the calls below must match
  // log_format in Start. Example: 7 "/a.bin" "bytes=0-9" 206 1 10 HTTP/1.1 gives connection 7,
  // status 206, one active connection and 10 body bytes.
  auto number = [&](auto* value) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), *value);
    if (error != std::errc()) return false;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    return true;
  };
  auto quoted = [&](std::string* value) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() != '"') return false;
    // The next quote must be the closing one, because nginx writes a quote inside a value as \x22.
    std::size_t end = line.find('"', 1);
    if (end == std::string_view::npos) return false;
    *value = UnescapeLogValue(line.substr(1, end - 1));
    line.remove_prefix(end + 1);
    return true;
  };
  // On false the record may be partly filled, so the caller has to drop it.
  if (!number(&record->connection) || !quoted(&record->path) || !quoted(&record->range) ||
      !number(&record->status) || !number(&record->activeConnections) ||
      !number(&record->bodyBytesSent)) {
    return false;
  }
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  record->protocol = std::string(line.substr(0, line.find(' ')));
  if (record->range == "-") record->range.clear();  // nginx logs an absent header as "-"
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// NginxFileServer

NginxFileServer::~NginxFileServer() { Stop(); }

bool NginxFileServer::Available() { return !FindNginx().empty(); }

// port_ is set when Start succeeds, so the url is of use only after that.
std::string NginxFileServer::BaseUrl() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

// Makes up to five attempts, and each one writes the configuration, forks nginx and waits until it
// answers or ends. The members change only on success; a failed attempt leaves no child behind,
// and its reason goes to `error` unless that is null.
bool NginxFileServer::Start(const std::string& root, const TestCertificates& certificates,
                            const std::string& workDir, const NginxOptions& options,
                            std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  if (pid_ > 0) return fail("nginx already runs");
  std::string nginx = FindNginx();
  if (nginx.empty()) return fail("nginx is not installed");
  std::error_code ignored;
  std::string dir = std::filesystem::absolute(workDir, ignored).string();
  // nginx resolves a relative path against its prefix, which is the work folder here, so the root
  // has to be absolute.
  std::string rootDir = std::filesystem::absolute(root, ignored).string();
  // nginx reads '$' in a path as a variable.
  if (dir.find('$') != std::string::npos || rootDir.find('$') != std::string::npos) {
    return fail("a path holds '$'");
  }
  if (!std::filesystem::is_directory(dir, ignored)) return fail("no folder " + dir);
  if (!WriteWholeFile(dir + "/server.pem", certificates.serverCertificatePem) ||
      !WriteWholeFile(dir + "/server.key", certificates.serverKeyPem, 0600)) {
    return fail("cannot write the certificate into " + dir);
  }
  // nginx's built-in temporary folders may not be writable for an ordinary user, so it gets its
  // own below the work folder.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    std::filesystem::create_directories(dir + "/temp/" + temp, ignored);
  }
  const std::string pidFile = dir + "/nginx.pid";
  const std::string errorLog = dir + "/error.log";
  const std::string outputLog = dir + "/nginx.out";

  std::string lastError = "no port tried";
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = options.port != 0 ? options.port : PickFreePort();
    if (port == 0) return fail("no free port");
    std::ostringstream config;
    // Without daemon mode and a master process, nginx stays the very process that fork returned,
    // so the pid file check, waitpid and kill all concern the same pid. The long keepalive limits
    // keep nginx from closing idle or busy connections in the middle of a test.
    config << "daemon off;\n"
           << "master_process off;\n"
           << "worker_processes 1;\n"
           << "pid " << ConfigString(pidFile) << ";\n"
           << "error_log " << ConfigString(errorLog) << " warn;\n"
           << "events { worker_connections 1024; }\n"
           << "http {\n"
           << "  log_format orvix '$connection \"$request_uri\" \"$http_range\" $status "
              "$connections_active $body_bytes_sent $server_protocol';\n"
           << "  access_log " << ConfigString(dir + "/access.log") << " orvix;\n"
           << "  client_body_temp_path " << ConfigString(dir + "/temp/client_body") << ";\n"
           << "  proxy_temp_path " << ConfigString(dir + "/temp/proxy") << ";\n"
           << "  fastcgi_temp_path " << ConfigString(dir + "/temp/fastcgi") << ";\n"
           << "  uwsgi_temp_path " << ConfigString(dir + "/temp/uwsgi") << ";\n"
           << "  scgi_temp_path " << ConfigString(dir + "/temp/scgi") << ";\n"
           << "  default_type application/octet-stream;\n"
           << "  sendfile on;\n"
           << "  server_tokens off;\n"
           << "  keepalive_timeout 75s;\n"
           << "  keepalive_requests 100000;\n"
           << "  server {\n"
           << "    listen 127.0.0.1:" << port << " ssl" << (options.http2 ? " http2" : "") << ";\n"
           << "    server_name localhost;\n"
           << "    ssl_certificate " << ConfigString(dir + "/server.pem") << ";\n"
           << "    ssl_certificate_key " << ConfigString(dir + "/server.key") << ";\n"
           << "    root " << ConfigString(rootDir) << ";\n";
    // Written as it is, so it must be in nginx's own notation, such as 100k.
    if (!options.limitRate.empty()) config << "    limit_rate " << options.limitRate << ";\n";
    config << "    location / { }\n"
           << "  }\n"
           << "}\n";
    if (!WriteWholeFile(dir + "/nginx.conf", config.str())) return fail("cannot write nginx.conf");
    // A pid file left by an earlier run could be mistaken for this one's, and an old error log
    // would mix its messages into lastError.
    unlink(pidFile.c_str());
    unlink(errorLog.c_str());
    unlink((dir + "/access.log").c_str());  // the records start with this run

    // Everything the child uses is made before fork: only async-signal-safe calls follow it.
    std::string confFile = dir + "/nginx.conf";
    // argv points into these strings, so they must stay alive and unchanged until execv. -e is
    // given as well as error_log because nginx opens its error log before it reads the
    // configuration.
    std::vector<std::string> arguments = {nginx, "-p", dir, "-c", confFile, "-e", errorLog};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int output = open(outputLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (input < 0 || output < 0) {
      if (input >= 0) close(input);
      if (output >= 0) close(output);
      return fail("cannot open " + outputLog);
    }
    // Taken before fork, so that the child can compare it with its parent.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      // The parent death signal follows the thread that forked: nginx goes with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, the death signal would never come; the child
      // then has a different parent and ends itself.
      if (getppid() != parent) _exit(127);
      // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 to 2 survive
      // execv.
      dup2(input, 0);
      dup2(output, 1);
      dup2(output, 2);
      // Closes whatever else was inherited; otherwise nginx would hold the caller's files and
      // sockets open.
      close_range(3, ~0U, 0);
      sigset_t none;
      // The signal mask survives execv. A caller such as orvix-file-server blocks SIGTERM, and
      // nginx would then never act on the one Stop sends.
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // An ignored signal also stays ignored across execv, so these go back to their default
      // action.
      for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) ::signal(signal, SIG_DFL);
      execv(argv[0], argv.data());
      // Reached only when execv fails; _exit skips the exit handlers and the stdio buffers copied
      // from the parent.
      _exit(127);
    }
    close(input);
    close(output);
    if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));

    // Up once the pid file names this process (written after the listener is bound) and a
    // connection succeeds.
    bool up = false;
    bool exited = false;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      int status = 0;
      // This also reaps the child. `exited` remembers it, so the cleanup below does not signal a
      // pid that may already belong to another process.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      std::string written = ReadWholeFile(pidFile);
      // Stays 0 while the file is empty, and a half-written number does not match the pid, so the
      // loop just looks again.
      int logged = 0;
      std::from_chars(written.data(), written.data() + written.size(), logged);
      // The connection alone would prove nothing, as another process could be answering on that
      // port.
      if (logged == pid && CanConnect(port)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (up) {
      pid_ = pid;
      port_ = port;
      workDir_ = dir;
      return true;
    }
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    lastError = ReadWholeFile(errorLog) + ReadWholeFile(outputLog);
    if (lastError.empty()) lastError = exited ? "nginx ended at once" : "nginx did not answer";
    // Only a picked port that was lost to another process is worth a new attempt. A port fixed by
    // the caller is tried once, and other errors would come back unchanged.
    if (options.port != 0 || lastError.find("Address already in use") == std::string::npos) {
      break;
    }
  }
  return fail(lastError);
}

// Does nothing when no child is recorded, so the destructor may follow an explicit Stop. port_ and
// workDir_ are kept, which lets Requests() read the log after the stop.
void NginxFileServer::Stop() {
  if (pid_ <= 0) return;
  // SIGTERM: nginx's fast shutdown, which does not wait for open transfers.
  kill(pid_, SIGTERM);
  bool ended = false;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!ended && Clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      ended = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!ended) {
    // After five seconds without an end nginx is killed; the blocking waitpid then reaps it, so no
    // zombie remains.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

bool NginxFileServer::Running() {
  // Reaps an nginx that ended on its own and forgets its pid, so a later Stop cannot signal a
  // process that has reused the number.
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
  return pid_ > 0;
}

// Reads the whole log anew on each call. nginx writes a line when a request is finished, so
// transfers still under way are missing.
std::vector<HttpRequestRecord> NginxFileServer::Requests() const {
  std::vector<HttpRequestRecord> records;
  if (workDir_.empty()) return records;
  std::istringstream log(ReadWholeFile(workDir_ + "/access.log"));
  std::string line;
  while (std::getline(log, line)) {
    HttpRequestRecord record;
    // A line that does not parse, such as one nginx has only partly written, is left out.
    if (ParseAccessLogLine(line, &record)) records.push_back(std::move(record));
  }
  return records;
}

// `count` is the total since the start, not the number of new requests. Waiting is needed because
// a client can have its whole answer before nginx logs the line. The records are checked before
// the clock, so a zero timeout still looks once.
bool NginxFileServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (Requests().size() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Highest connection count that nginx noted when it logged a request; 0 without records.
int NginxFileServer::MaxActiveConnections() const {
  int most = 0;
  for (const HttpRequestRecord& record : Requests())
    most = std::max(most, record.activeConnections);
  return most;
}

// ---------------------------------------------------------------------------------------------
// FaultHttpServer

struct FaultHttpServer::State : LoopbackTlsServer {
  // Set before Listen and not changed afterwards, so HandleRequest reads it without the lock.
  std::string root;
  std::condition_variable stopping;  // wakes stalled answers
  // Guarded by the mutex, like `requests`; an answer works with its own copy.
  HttpResponsePlanner planner;
  // Only grows, so an index into it stays valid while other connections add records.
  std::vector<HttpRequestRecord> requests;

  void Serve(int fd, std::uint64_t connection) override;
  // Close ends the TLS session with close_notify, Abort ends it without one, and KeepAlive lets
  // Serve read the next request.
  enum class After { KeepAlive, Close, Abort };
  After HandleRequest(SSL* ssl, std::uint64_t connection, const std::string& head);
};

namespace {

// The value of header `name` (case-insensitive) in a request head, "" without it.
std::string HeaderValue(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request line. Serve leaves one line break at the
  // end of the head, and the size check ends the loop there.
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos && start + 2 < head.size()) {
    start += 2;
    std::size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    std::size_t colon = line.find(':');
    // Comparing the colon's position with the length of the name first keeps std::equal inside the
    // line and rules out longer names. The first matching header wins.
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return std::string(value);
    }
    start = end;
  }
  return {};
}

// The file below `root` that a request path names; empty when it leaves the folder or is not a
// plain path.
std::string FileForPath(const std::string& root, std::string_view target) {
  // The query is cut before decoding, so an encoded %3F stays part of the file name.
  target = target.substr(0, target.find('?'));
  if (target.empty() || target.front() != '/') return {};
  std::string path;
  for (std::size_t i = 0; i < target.size(); ++i) {
    unsigned byte = 0;
    // Example: "/a%20b" becomes "/a b". A '%' without two hexadecimal digits after it is kept as
    // it is.
    if (target[i] == '%' && i + 2 < target.size() &&
        std::from_chars(target.data() + i + 1, target.data() + i + 3, byte, 16).ptr ==
            target.data() + i + 3) {
      path += static_cast<char>(byte);
      i += 2;
    } else {
      path += target[i];
    }
  }
  // open would stop at a zero byte and so use a different path from the one checked here.
  if (path.find('\0') != std::string::npos) return {};
  std::string_view rest = path;
  while (!rest.empty()) {
    // `rest` starts with '/' on every pass. The check runs on the decoded path, so "/a/%2e%2e/b"
    // is refused as well, while "/a..b" is an ordinary name.
    rest.remove_prefix(1);
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment == "..") return {};
    rest.remove_prefix(segment.size());
  }
  return root + path;
}

// A single range "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of `size` bytes. Sets
// [first, last] and returns 206, returns 416 when it starts past the end, 200 when there is no
// range it can serve (the whole file then).
int ResolveRange(const std::string& range, std::uint64_t size, std::uint64_t* first,
                 std::uint64_t* last) {
  std::string_view text = range;
  // Other units and lists of ranges are answered with the whole file.
  if (!text.starts_with("bytes=") || text.find(',') != std::string_view::npos) return 200;
  text.remove_prefix(6);
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return 200;
  // The digits must fill the whole text; an empty, overflowing or trailing part makes it fail.
  auto parse = [](std::string_view digits, std::uint64_t* value) {
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), *value);
    return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
  };
  std::string_view from = text.substr(0, dash);
  std::string_view to = text.substr(dash + 1);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // The last n bytes: for a size of 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is
  // clamped to 0 to 999.
  if (from.empty()) {
    if (!parse(to, &b)) return 200;
    if (b == 0 || size == 0) return 416;
    *first = size - std::min(b, size);
    *last = size - 1;
    return 206;
  }
  // A reversed range such as "bytes=5-2" counts as malformed, which means the whole file and not
  // 416.
  if (!parse(from, &a) || (!to.empty() && (!parse(to, &b) || b < a))) return 200;
  // Also catches an empty file, so size - 1 below cannot wrap around. With a size of 1000,
  // "bytes=900-2000" ends at 999.
  if (a >= size) return 416;
  *first = a;
  *last = to.empty() ? size - 1 : std::min(b, size - 1);
  return 206;
}

}  // namespace

FaultHttpServer::FaultHttpServer() : state_(std::make_unique<State>()) {}

FaultHttpServer::~FaultHttpServer() { Stop(); }

bool FaultHttpServer::Start(const std::string& root, const TestCertificates& certificates,
                            std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  State& state = *state_;
  // An object serves once: after `stopped` is set it cannot be started again.
  if (state.listenFd >= 0 || state.stopped) return fail("the server has already been started");
  // Must come before Listen, since requests read it without the lock.
  state.root = root;
  return state.Listen(certificates, 0, error);
}

void FaultHttpServer::Stop() { state_->StopServing(state_->stopping); }

// Takes effect with the next request recorded; answers already under way keep the planner they
// copied.
void FaultHttpServer::SetPlanner(HttpResponsePlanner planner) {
  std::lock_guard lock(state_->mutex);
  state_->planner = std::move(planner);
}

int FaultHttpServer::Port() const { return state_->port; }

std::string FaultHttpServer::BaseUrl() const {
  return "https://127.0.0.1:" + std::to_string(state_->port);
}

std::vector<HttpRequestRecord> FaultHttpServer::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

int FaultHttpServer::MaxActiveConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->mostOpen;
}

// Handles one connection from the handshake to its end; a failed handshake just ends it.
void FaultHttpServer::State::Serve(int fd, std::uint64_t connection) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context));
  bool closeNotify = false;
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
    std::string pending;
    char buffer[16384];
    for (;;) {
      // `pending` can hold part of a request or several at once, so it is searched before more is
      // read.
      std::size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        // A head that has grown past 65536 bytes without an end drops the connection.
        if (pending.size() > 65536) break;
        int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // The head keeps the line break of its last header, and the blank line after it is dropped.
      std::string head = pending.substr(0, end + 2);
      pending.erase(0, end + 4);
      // GET and HEAD carry no body; one that is sent anyway is dropped.
      std::string length = HeaderValue(head, "Content-Length");
      // Stays 0 when the header is missing or is not a number.
      std::size_t bodySize = 0;
      std::from_chars(length.data(), length.data() + length.size(), bodySize);
      while (pending.size() < bodySize) {
        int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      // The break above leaves only the inner loop; this one ends the connection when the body was
      // cut short.
      if (pending.size() < bodySize) break;
      // What remains is the start of the next request.
      pending.erase(0, bodySize);
      After after = HandleRequest(ssl.get(), connection, head);
      if (after == After::Close) closeNotify = true;
      if (after != After::KeepAlive) break;
    }
  }
  // A cut connection ends without close_notify; one that ends a body by closing says so.
  if (closeNotify && ssl) SSL_shutdown(ssl.get());
}

// Answers one request and tells what becomes of the connection.
FaultHttpServer::State::After FaultHttpServer::State::HandleRequest(SSL* ssl,
                                                                    std::uint64_t connection,
                                                                    const std::string& head) {
  std::string_view requestLine = std::string_view(head).substr(0, head.find("\r\n"));
  std::size_t space = requestLine.find(' ');
  // Example: in "GET /a.bin HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters
  // from position 4. With fewer than two spaces the path stays empty and the answer is 400.
  std::size_t space2 = space == std::string_view::npos ? space : requestLine.find(' ', space + 1);
  std::string method(requestLine.substr(0, space));
  HttpRequestRecord record;
  record.connection = connection;
  if (space2 != std::string_view::npos) {
    record.path = std::string(requestLine.substr(space + 1, space2 - space - 1));
  }
  record.range = HeaderValue(head, "Range");

  std::size_t index = 0;
  HttpResponsePlanner plannerCopy;
  {
    std::lock_guard lock(mutex);
    record.activeConnections = static_cast<int>(sockets.size());
    // Index and record are taken under one lock, so two connections cannot share an index. The
    // record is later reached by index because a push_back elsewhere may move the vector's
    // contents.
    index = requests.size();
    requests.push_back(record);
    plannerCopy = planner;
  }
  // Called without the lock, so a planner may itself call Requests(). Without a planner the
  // default plan is used.
  HttpResponsePlan plan = plannerCopy ? plannerCopy(record, index) : HttpResponsePlan{};
  if (plan.silent) {
    std::unique_lock lock(mutex);
    // Not a byte is sent; the client waits until the server stops.
    stopping.wait(lock, [this] { return stopped; });
    return After::Abort;
  }

  int status = 200;
  std::vector<std::string> headers;
  std::string body;
  bool closeAfter = HeaderValue(head, "Connection") == "close";
  bool known = method == "GET" || method == "HEAD";
  // The order sets the priority: a malformed request beats the plan, a redirect beats a planned
  // status, and both beat the method check. A planned status of 200 or 206 reads no file and so
  // has an empty body.
  if (space2 == std::string_view::npos || record.path.empty()) {
    status = 400;
    closeAfter = true;
  } else if (!plan.redirectTo.empty()) {
    status = 302;
    headers.push_back("Location: " + plan.redirectTo);
  } else if (plan.status != 0) {
    status = plan.status;
  } else if (!known) {
    status = 405;
  } else {
    std::string file = FileForPath(root, record.path);
    int fd = file.empty() ? -1 : open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // A folder can be opened for reading too, so the type is checked; it gets the same 404 as a
    // missing file or a refused path.
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      status = 404;
    } else {
      const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
      std::uint64_t first = 0;
      std::uint64_t last = size == 0 ? 0 : size - 1;
      status = plan.ignoreRange || record.range.empty()
                   ? 200
                   : ResolveRange(record.range, size, &first, &last);
      if (status == 200) {
        first = 0;
        last = size == 0 ? 0 : size - 1;
      }
      if (status == 416) {
        headers.push_back("Content-Range: bytes */" + std::to_string(size));
      } else {
        if (status == 206) {
          headers.push_back("Content-Range: bytes " + std::to_string(first) + "-" +
                            std::to_string(last) + "/" + std::to_string(size));
        }
        // Both ends are included: 800 to 999 makes 200 bytes. An empty file needs its own case, as
        // 0 to 0 would count as one byte.
        body.resize(size == 0 ? 0 : last - first + 1);
        std::size_t done = 0;
        while (done < body.size()) {
          ssize_t n =
              pread(fd, body.data() + done, body.size() - done, static_cast<off_t>(first + done));
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        // If the file ended early, the body holds only what was read.
        body.resize(done);
        headers.push_back("Content-Type: application/octet-stream");
        headers.push_back("Accept-Ranges: bytes");
      }
    }
    if (fd >= 0) close(fd);
  }
  if (status != 200 && status != 206) {
    body = std::to_string(status) + " " + HttpReasonPhrase(status) + "\n";
    headers.push_back("Content-Type: text/plain");
  }
  // Runs before the length is worked out, so Content-Length fits the changed body, while
  // Content-Range still describes the file. emptyBody comes last and wins.
  if (plan.mutateBody) plan.mutateBody(body);
  if (plan.emptyBody) body.clear();

  {
    std::lock_guard lock(mutex);
    // Recorded before anything is sent, so a client that has the answer finds its status.
    requests[index].status = status;
  }

  std::string response =
      "HTTP/1.1 " + std::to_string(status) + " " + HttpReasonPhrase(status) + "\r\n";
  for (const std::string& header : headers) response += header + "\r\n";
  if (plan.omitContentLength) {
    // Without a length only the end of the connection marks the end of the body.
    closeAfter = true;
  } else {
    // A planned length is announced even when it differs from what is sent, 0 included; a negative
    // one means the real size.
    const std::uint64_t length =
        plan.contentLength >= 0 ? static_cast<std::uint64_t>(plan.contentLength) : body.size();
    response += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  response += closeAfter ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  if (!SslWriteAll(ssl, response)) return After::Abort;

  // HEAD announces the same length as GET but sends no body.
  std::size_t limit = method == "HEAD" ? 0 : body.size();
  // A cut or stall at or past the end of the body has no effect.
  bool cut = plan.cutAfter >= 0 && static_cast<std::uint64_t>(plan.cutAfter) < limit;
  bool stall = plan.stallAfter >= 0 && static_cast<std::uint64_t>(plan.stallAfter) < limit;
  if (cut) limit = static_cast<std::size_t>(plan.cutAfter);
  // The earlier point wins. With a body of 1000, cutAfter 600 and stallAfter 400, 400 bytes go out
  // and the answer stalls; with the two values swapped, 400 go out and the connection is cut.
  if (stall) limit = std::min(limit, static_cast<std::size_t>(plan.stallAfter));
  // The record counts a piece before it is written, so a client that has the bytes finds them
  // counted; a failed write takes its piece back.
  std::size_t sent = 0;
  auto send = [&](std::size_t size) {
    {
      std::lock_guard lock(mutex);
      requests[index].bodyBytesSent = sent + size;
    }
    if (SslWriteAll(ssl, std::string_view(body.data() + sent, size))) {
      sent += size;
      return true;
    }
    std::lock_guard lock(mutex);
    requests[index].bodyBytesSent = sent;
    return false;
  };
  bool ok = true;
  // Example: segments of 100 and 200 with a limit of 1000 send 100, pause, send 200, pause, and
  // leave 700 for the send after the loop. A size of 0 means the limit is reached or the plan
  // holds an empty segment.
  for (std::size_t segment : plan.segments) {
    std::size_t size = std::min(segment, limit - sent);
    if (size == 0) break;
    ok = send(size);
    if (!ok) break;
    std::unique_lock lock(mutex);
    // True only when the server stops during the pause, which gives up the rest of the body.
    if (stopping.wait_for(lock, plan.segmentPause, [this] { return stopped; })) {
      ok = false;
      break;
    }
  }
  if (ok && sent < limit) ok = send(limit - sent);
  if (!ok) return After::Abort;
  // Holds the connection open without sending more; only stopping the server ends the wait.
  if (stall && (!cut || plan.stallAfter <= plan.cutAfter)) {
    std::unique_lock lock(mutex);
    stopping.wait(lock, [this] { return stopped; });
    return After::Abort;
  }
  if (cut) return After::Abort;  // no close_notify: the body just stops
  return closeAfter ? After::Close : After::KeepAlive;
}

}  // namespace services
