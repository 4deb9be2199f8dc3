/*
 * Reads HTTP/1.1 requests from TLS connections, checks each complete one as a multipart crash
 * report upload, and records it as received or rejected. Serve feeds decrypted bytes to an
 * HttpRequestReader, whose Run moves from head to body to complete or bad; Answer then takes the
 * finished request through CheckCrashReportUpload and ParseMultipartFormData. Bytes past a request
 * stay in the reader's buffer until Next. Connection threads and public methods share the lists,
 * counters and switches in State under one mutex, and `changed` wakes those who wait on them.
 * Outcomes are recorded before the answer goes out, so a client holding an answer finds its
 * record.
 */
#include "tests/services/crash_report_receiver.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "tests/services/tls_server.h"

namespace services {

namespace {

constexpr std::size_t kMaxHead = 64 << 10;
constexpr std::size_t kMaxChunkLine = 4096;

// The casts matter: std::tolower is undefined for a negative char, which a byte above 127 is where
// char is signed. The sizes are compared first because std::equal reads b for the whole length of
// a.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "value; name=token; name="quoted \" string"": the value before the first ';' and each
// parameter with its name in lower case. False when a parameter is malformed.
bool ParseParameters(std::string_view text, std::string* value,
                     std::vector<std::pair<std::string, std::string>>* parameters) {
  std::size_t semicolon = text.find(';');
  *value = std::string(Trim(text.substr(0, semicolon)));
  text = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
  // Each round starts just past a ';', so a trailing one leaves nothing to read and ends well. On
  // false, parameters read before the malformed one are still in the list.
  for (;;) {
    text = Trim(text);
    if (text.empty()) return true;
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) return false;
    std::string name(Trim(text.substr(0, equals)));
    if (name.empty()) return false;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    text = Trim(text.substr(equals + 1));
    std::string parameter;
    if (!text.empty() && text.front() == '"') {
      std::size_t i = 1;
      // Steps over a backslash and takes the next character as it is, so "x\"y" gives x"y. A ';'
      // in quotes is plain text. A backslash at the very end has nothing to escape: the loop runs
      // off the end and the value is refused.
      for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        parameter += text[i];
      }
      if (i == text.size()) return false;  // no closing quote
      text = Trim(text.substr(i + 1));
      if (!text.empty() && text.front() != ';') return false;
    } else {
      std::size_t end = text.find(';');
      parameter = std::string(Trim(text.substr(0, end)));
      if (parameter.empty()) return false;
      text = text.substr(end == std::string_view::npos ? text.size() : end);
    }
    if (!text.empty()) text.remove_prefix(1);  // the ';'
    parameters->emplace_back(std::move(name), std::move(parameter));
  }
}

// Compares exactly, so `name` has to be in lower case, as ParseParameters stores names. The first
// of several equal names wins. The pointer goes into `list` and holds while the list is unchanged.
const std::string* FindParameter(const std::vector<std::pair<std::string, std::string>>& list,
                                 std::string_view name) {
  for (const auto& [key, value] : list) {
    if (key == name) return &value;
  }
  return nullptr;
}

// After an answer to a request that was not read whole: stops sending and reads what the client
// still sends for a while, so that closing with unread bytes does not reset the connection
// before the client has read the answer.
void LingeringClose(int fd) {
  shutdown(fd, SHUT_WR);
  // One deadline for the whole wait, not one per read, so a client that keeps sending holds the
  // thread for about two seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buffer[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd poller{fd, POLLIN, 0};
    if (poll(&poller, 1, static_cast<int>(left.count())) <= 0) return;
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Multipart bodies

std::string MultipartBoundary(std::string_view contentType) {
  std::string type;
  std::vector<std::pair<std::string, std::string>> parameters;
  if (!ParseParameters(contentType, &type, &parameters) ||
      !EqualsNoCase(type, "multipart/form-data")) {
    return {};
  }
  const std::string* boundary = FindParameter(parameters, "boundary");
  // MIME allows boundaries of up to 70 characters. A delimiter has to fit on one line, so CR and
  // LF are refused.
  if (boundary == nullptr || boundary->empty() || boundary->size() > 70 ||
      boundary->find_first_of("\r\n") != std::string::npos) {
    return {};
  }
  return *boundary;
}

bool ParseMultipartFormData(std::string_view contentType, std::string_view body,
                            std::vector<MultipartPart>* parts, std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  const std::string boundary = MultipartBoundary(contentType);
  if (boundary.empty()) return fail("no multipart/form-data boundary in \"" +
                                    std::string(contentType) + "\"");
  const std::string delimiter = "--" + boundary;
  // The CRLF before a delimiter belongs to it and not to the content: with boundary ab,
  // "v\r\n--ab--" has the content "v".
  const std::string inner = "\r\n" + delimiter;
  // The first delimiter opens the body or ends a preamble.
  std::size_t position = 0;
  if (!body.starts_with(delimiter)) {
    position = body.find(inner);
    if (position == std::string_view::npos) return fail("no delimiter");
    position += 2;
  }
  parts->clear();
  for (;;) {
    // Here position is at the first '-' of a delimiter found in the body, so the step past it
    // stays within the body and the substr calls below cannot throw.
    position += delimiter.size();
    if (body.substr(position, 2) == "--") {
      if (parts->empty()) return fail("no parts");
      return true;  // the closing delimiter; an epilogue after it is ignored
    }
    while (position < body.size() && (body[position] == ' ' || body[position] == '\t')) {
      ++position;
    }
    // Also catches a longer word that merely starts with the boundary: with boundary x, the line
    // "--xy" leaves "y" here.
    if (body.substr(position, 2) != "\r\n") return fail("a delimiter line does not end");
    position += 2;
    std::string_view head;
    std::size_t contentStart = 0;
    // A part without header lines has its blank line at once; a search for "\r\n\r\n" would run
    // past it into the content. The empty head then fails below for want of a Content-Disposition.
    if (body.substr(position, 2) == "\r\n") {
      contentStart = position + 2;
    } else {
      std::size_t headEnd = body.find("\r\n\r\n", position);
      if (headEnd == std::string_view::npos) return fail("a part's head does not end");
      // Keeps the CRLF of the last header line, so that the find in the loop below has a match for
      // every line.
      head = body.substr(position, headEnd + 2 - position);
      contentStart = headEnd + 4;
    }
    // In an empty part the delimiter's CRLF follows the head directly, so next equals contentStart
    // and the body is empty.
    std::size_t next = body.find(inner, contentStart);
    if (next == std::string_view::npos) return fail("no closing delimiter");

    MultipartPart part;
    part.body = std::string(body.substr(contentStart, next - contentStart));
    bool disposition = false;
    while (!head.empty()) {
      std::size_t end = head.find("\r\n");
      std::string_view line = head.substr(0, end);
      head.remove_prefix(end + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return fail("a malformed part header line");
      }
      std::string_view name = line.substr(0, colon);
      std::string_view value = Trim(line.substr(colon + 1));
      if (EqualsNoCase(name, "Content-Disposition")) {
        std::string type;
        std::vector<std::pair<std::string, std::string>> parameters;
        if (!ParseParameters(value, &type, &parameters) || !EqualsNoCase(type, "form-data")) {
          return fail("a malformed Content-Disposition: " + std::string(value));
        }
        const std::string* fieldName = FindParameter(parameters, "name");
        if (fieldName == nullptr) return fail("a part without a name");
        part.name = *fieldName;
        if (const std::string* file = FindParameter(parameters, "filename")) part.fileName = *file;
        disposition = true;
      } else if (EqualsNoCase(name, "Content-Type")) {
        part.contentType = std::string(value);
      }
    }
    if (!disposition) return fail("a part without a Content-Disposition");
    parts->push_back(std::move(part));
    position = next + 2;
  }
}

// ---------------------------------------------------------------------------------------------
// Requests

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  return {};
}

std::string HttpRequest::Path() const { return target.substr(0, target.find('?')); }

// Bad is final for this request: Run returns at once in this state until Next resets it.
HttpRequestReader::State HttpRequestReader::Fail(int status, std::string reason) {
  badStatus_ = status;
  badReason_ = std::move(reason);
  return state_ = State::kBad;
}

HttpRequestReader::State HttpRequestReader::Feed(std::string_view bytes) {
  buffer_.append(bytes);
  return Run();
}

// Keeps buffer_, which may hold the next request whole or in part, and resets what belongs to one
// request. Run may therefore return kComplete without another Feed. The old request is
// overwritten, so the caller must be done with it.
HttpRequestReader::State HttpRequestReader::Next() {
  request_ = HttpRequest();
  state_ = State::kHead;
  chunked_ = false;
  contentLength_ = 0;
  chunk_ = Chunk::kSize;
  chunkLeft_ = 0;
  headSearched_ = 0;
  badStatus_ = 0;
  badReason_.clear();
  return Run();
}

bool HttpRequestReader::ExpectsContinue() const {
  return EqualsNoCase(Trim(request_.Header("Expect")), "100-continue");
}

// Goes as far as the buffered bytes allow, through several states in one call if it can: a head
// that arrives with its body falls through to the body code. Without a length or chunks,
// contentLength_ is 0 and the request completes with its head.
HttpRequestReader::State HttpRequestReader::Run() {
  if (state_ == State::kHead) {
    // Empty lines before a request line are ignored.
    if (headSearched_ == 0) {
      std::size_t blank = 0;
      while (buffer_.compare(blank, 2, "\r\n") == 0) blank += 2;
      buffer_.erase(0, blank);
    }
    std::size_t end = buffer_.find("\r\n\r\n", headSearched_);
    if (end == std::string::npos) {
      if (buffer_.size() > kMaxHead) return Fail(431, "the head is longer than 64 KiB");
      // Up to three bytes of the four-byte end may already be here, so the next search steps back
      // by three: with 40 bytes buffered it resumes at 37.
      headSearched_ = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
      return state_;
    }
    headSearched_ = 0;
    if (end + 4 > kMaxHead) return Fail(431, "the head is longer than 64 KiB");
    if (ParseHead(end) == State::kBad) return state_;
  }
  if (state_ != State::kBody) return state_;
  if (chunked_) return ParseChunks();
  if (buffer_.size() < contentLength_) return state_;
  request_.body = buffer_.substr(0, contentLength_);
  buffer_.erase(0, contentLength_);
  return state_ = State::kComplete;
}

// `end` is the index of the "\r\n\r\n". The copy keeps the last line's own CRLF, so each find
// below has a match, and the buffer is left starting with the body.
HttpRequestReader::State HttpRequestReader::ParseHead(std::size_t end) {
  std::string head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);
  std::string_view rest = head;
  std::string_view line = rest.substr(0, rest.find("\r\n"));
  rest.remove_prefix(line.size() + 2);
  std::size_t space = line.find(' ');
  std::size_t space2 = space == std::string_view::npos ? space : line.find(' ', space + 1);
  // In "GET /b HTTP/1.1" the spaces are at 3 and 6. A missing space, an empty method (space == 0)
  // or an empty target (two spaces in a row) is refused, as is a version other than 1.x.
  if (space2 == std::string_view::npos || space == 0 || space2 == space + 1 ||
      !line.substr(space2 + 1).starts_with("HTTP/1.")) {
    return Fail(400, "a malformed request line");
  }
  request_.method = std::string(line.substr(0, space));
  request_.target = std::string(line.substr(space + 1, space2 - space - 1));
  while (!rest.empty()) {
    line = rest.substr(0, rest.find("\r\n"));
    rest.remove_prefix(line.size() + 2);
    std::size_t colon = line.find(':');
    // Refusing blanks in the name also refuses folded lines, which continue a value and start with
    // a space or tab.
    if (colon == std::string_view::npos || colon == 0 ||
        line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return Fail(400, "a malformed header line");
    }
    request_.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(Trim(line.substr(colon + 1))));
  }

  bool hasLength = false;
  std::string transfer;
  for (const auto& [name, value] : request_.headers) {
    if (EqualsNoCase(name, "Transfer-Encoding")) {
      // Repeated headers form one list, so they are joined before the check: gzip and chunked
      // become "gzip, chunked", which gets 501.
      if (!transfer.empty()) transfer += ", ";
      transfer += value;
    } else if (EqualsNoCase(name, "Content-Length")) {
      std::size_t length = 0;
      auto [last, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      // from_chars takes no sign here and reports overflow; comparing `last` with the end catches
      // what it leaves unread, as in "5x". A repeated Content-Length passes if it gives the same
      // number.
      if (value.empty() || error != std::errc() || last != value.data() + value.size() ||
          (hasLength && length != contentLength_)) {
        return Fail(400, "a malformed Content-Length");
      }
      hasLength = true;
      contentLength_ = length;
    }
  }
  if (!transfer.empty()) {
    if (!EqualsNoCase(transfer, "chunked")) return Fail(501, "transfer coding " + transfer);
    // The two headers could put the end of the body, and so the start of the next request, in
    // different places.
    if (hasLength) return Fail(400, "both Content-Length and Transfer-Encoding");
    chunked_ = true;
  } else if (contentLength_ > maxBody_) {
    // Refused on the announced length, before the body is awaited. ParseChunks holds a chunked
    // body to the same limit chunk by chunk.
    return Fail(413, "a body of " + std::to_string(contentLength_) + " bytes");
  }
  return state_ = State::kBody;
}

// chunk_ and chunkLeft_ carry the place in the coding from call to call, so input may be cut
// anywhere. position counts the bytes used in this call; they are erased once after the loop,
// which is why every case leaves by break and not by return.
HttpRequestReader::State HttpRequestReader::ParseChunks() {
  std::size_t position = 0;
  State result = state_;
  for (;;) {
    if (chunk_ == Chunk::kData) {
      std::size_t take = std::min(chunkLeft_, buffer_.size() - position);
      request_.body.append(buffer_, position, take);
      position += take;
      chunkLeft_ -= take;
      if (chunkLeft_ > 0) break;
      chunk_ = Chunk::kDataEnd;
      continue;
    }
    if (chunk_ == Chunk::kDataEnd) {
      if (buffer_.size() - position < 2) break;
      // With size 2 and the data "hello", "he" is taken and the two bytes compared here are "ll".
      if (buffer_.compare(position, 2, "\r\n") != 0) {
        result = Fail(400, "a chunk does not end with CRLF");
        break;
      }
      position += 2;
      chunk_ = Chunk::kSize;
      continue;
    }
    std::size_t end = buffer_.find("\r\n", position);
    if (end == std::string::npos) {
      // Limits what may pile up while a line has no end. position stays at the start of the line,
      // which is searched again after the next Feed.
      if (buffer_.size() - position > kMaxChunkLine) result = Fail(400, "a chunk line too long");
      break;
    }
    std::string_view line(buffer_.data() + position, end - position);
    position = end + 2;
    if (chunk_ == Chunk::kTrailer) {
      if (line.empty()) {
        result = state_ = State::kComplete;
        break;
      }
      continue;  // a trailer field
    }
    // kSize: hexadecimal digits, then optional whitespace and extensions.
    std::string_view digits = line.substr(0, line.find_first_of("; \t"));
    std::size_t size = 0;
    auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    // Upper- and lower-case digits both pass: "A" and "a" are 10. A size that overflows comes back
    // as an error, and a foreign character leaves `last` short of the end.
    if (digits.empty() || error != std::errc() || last != digits.data() + digits.size()) {
      result = Fail(400, "a malformed chunk size");
      break;
    }
    // Written as a subtraction because adding a huge size to the body's could wrap round. The
    // difference cannot wrap, since this check keeps the body within maxBody_. With a limit of 100
    // and 50 bytes in, 0x33 (51) is refused.
    if (size > maxBody_ - request_.body.size()) {
      result = Fail(413, "a chunked body over " + std::to_string(maxBody_) + " bytes");
      break;
    }
    if (size == 0) {
      chunk_ = Chunk::kTrailer;
    } else {
      chunk_ = Chunk::kData;
      chunkLeft_ = size;
    }
  }
  buffer_.erase(0, position);
  return result;
}

// Path comes before method and method before body, so a GET to a wrong path gets 404, not 405.
// `reason` must not be null; `report` is written once every check has passed.
int CheckCrashReportUpload(const HttpRequest& request, ReceivedCrashReport* report,
                           std::string* reason) {
  if (request.Path() != "/crashreports") {
    *reason = "no such path";
    return 404;
  }
  if (request.method != "POST") {
    *reason = "method " + request.method;
    return 405;
  }
  std::vector<MultipartPart> parts;
  if (!ParseMultipartFormData(request.Header("Content-Type"), request.body, &parts, reason)) {
    return 400;
  }
  const MultipartPart* id = nullptr;
  const MultipartPart* file = nullptr;
  for (const MultipartPart& part : parts) {
    if (part.name == "report_id" && id == nullptr) id = &part;
    if (part.name == "report" && file == nullptr) file = &part;
  }
  if (id == nullptr || file == nullptr) {
    *reason = id == nullptr ? "no report_id field" : "no report part";
    return 400;
  }
  report->reportId = id->body;
  report->report = file->body;
  report->reportFileName = file->fileName;
  report->reportContentType = file->contentType;
  report->fields = std::move(parts);
  report->chunked = EqualsNoCase(request.Header("Transfer-Encoding"), "chunked");
  return 200;
}

// ---------------------------------------------------------------------------------------------
// CrashReportReceiver

struct CrashReportReceiver::State : LoopbackTlsServer {
  // Held answers and WaitForReports wait on it for different conditions, so it is signalled with
  // notify_all: waking a single thread might pick one whose condition is still false.
  mutable std::condition_variable changed;  // stop, release of held answers, a new report
  int failStatus = 0;
  bool hold = false;
  std::function<void(const ReceivedCrashReport&)> listener;
  std::size_t seen = 0;
  std::size_t held = 0;
  std::vector<ReceivedCrashReport> received;
  std::vector<RejectedCrashRequest> rejected;

  void Serve(int fd, std::uint64_t connection) override;
  // Answers a complete request; false when the connection ends here.
  bool Answer(SSL* ssl, const HttpRequest& request);
  // Takes the mutex itself, so the caller must not hold it. After a malformed request line, method
  // and target are empty.
  void Reject(const HttpRequest& request, int status, std::string reason) {
    std::lock_guard lock(mutex);
    rejected.push_back({request.method, request.target, status, std::move(reason)});
  }
};

CrashReportReceiver::CrashReportReceiver() : state_(std::make_unique<State>()) {}

CrashReportReceiver::~CrashReportReceiver() { Stop(); }

bool CrashReportReceiver::Start(const TestCertificates& certificates, std::string* error,
                                int port) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  State& state = *state_;
  if (state.listenFd >= 0 || state.stopped) return fail("the receiver has already been started");
  return state.Listen(certificates, port, error);
}

void CrashReportReceiver::Stop() { state_->StopServing(state_->changed); }

void CrashReportReceiver::SetFailStatus(int status) {
  std::lock_guard lock(state_->mutex);
  state_->failStatus = status;
}

void CrashReportReceiver::HoldAnswers(bool hold) {
  {
    std::lock_guard lock(state_->mutex);
    state_->hold = hold;
  }
  state_->changed.notify_all();
}

void CrashReportReceiver::SetReportListener(
    std::function<void(const ReceivedCrashReport&)> listener) {
  std::lock_guard lock(state_->mutex);
  state_->listener = std::move(listener);
}

int CrashReportReceiver::Port() const { return state_->port; }

std::string CrashReportReceiver::Host() const {
  return "127.0.0.1:" + std::to_string(state_->port);
}

std::string CrashReportReceiver::Url() const { return "https://" + Host() + "/crashreports"; }

std::size_t CrashReportReceiver::RequestsSeen() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::size_t CrashReportReceiver::HeldAnswers() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

// Returns a copy made under the lock, so the caller can go through it while connection threads add
// more.
std::vector<ReceivedCrashReport> CrashReportReceiver::Received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<RejectedCrashRequest> CrashReportReceiver::Rejected() const {
  std::lock_guard lock(state_->mutex);
  return state_->rejected;
}

// `count` is the total so far, not the number still to come. The condition is tested before any
// waiting, so a zero timeout is a plain check.
bool CrashReportReceiver::WaitForReports(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->received.size() >= count; });
}

void CrashReportReceiver::State::Serve(int fd, std::uint64_t /*connection*/) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context));
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
    HttpRequestReader reader;
    HttpRequestReader::State read = reader.state();
    char buffer[16384];
    for (;;) {
      bool counted = false;
      bool continued = false;
      for (;;) {
        // Tested before reading, since Next may already have moved a buffered request past its
        // head. A head refused as bad counts too.
        if (read != HttpRequestReader::State::kHead && !counted) {
          counted = true;
          std::lock_guard lock(mutex);
          ++seen;
        }
        // A buffered request can be complete without a read; SSL_read could then block on a client
        // that waits for its answer first.
        if (read == HttpRequestReader::State::kComplete ||
            read == HttpRequestReader::State::kBad) {
          break;
        }
        // If the body came with the head, the state is already kComplete and no 100 is sent. A
        // failed write leaves kBody, so the request is recorded below as cut short.
        if (read == HttpRequestReader::State::kBody && !continued && reader.ExpectsContinue()) {
          continued = true;
          if (!SslWriteAll(ssl.get(), "HTTP/1.1 100 Continue\r\n\r\n")) break;
        }
        int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        read = reader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      }
      if (read == HttpRequestReader::State::kBad) {
        Reject(reader.request(), reader.badStatus(), reader.badReason());
        std::string body = std::to_string(reader.badStatus()) + " " +
                           HttpReasonPhrase(reader.badStatus()) + ": " + reader.badReason() +
                           "\n";
        std::string response = "HTTP/1.1 " + std::to_string(reader.badStatus()) + " " +
                               HttpReasonPhrase(reader.badStatus()) +
                               "\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                               body;
        if (SslWriteAll(ssl.get(), response)) {
          // Sends TLS's closing alert, so it has to come before LingeringClose ends the sending
          // side of the socket.
          SSL_shutdown(ssl.get());
          LingeringClose(fd);
        }
        break;
      }
      if (read != HttpRequestReader::State::kComplete) {
        // Without `counted` the connection ended between requests or inside a head, and nothing is
        // recorded.
        if (counted) Reject(reader.request(), 0, "the connection ended before the request did");
        break;
      }
      if (!Answer(ssl.get(), reader.request())) break;
      read = reader.Next();
    }
  }
}

bool CrashReportReceiver::State::Answer(SSL* ssl, const HttpRequest& request) {
  ReceivedCrashReport report;
  std::string reason;
  int status = 0;
  {
    std::unique_lock lock(mutex);
    // Read before the hold, so a SetFailStatus made while this answer is held does not affect it.
    status = failStatus;
    if (hold) {
      ++held;
      changed.notify_all();
      changed.wait(lock, [this] { return !hold || stopped; });
      --held;
      if (stopped) return false;  // cut short: no answer
    }
  }
  if (status != 0) {
    reason = "the receiver answers " + std::to_string(status) + " to every request";
  } else {
    status = CheckCrashReportUpload(request, &report, &reason);
  }

  std::string body;
  std::string headers = "Content-Type: text/plain\r\n";
  if (status == 200) {
    body = "report " + report.reportId + " received\n";
    report.time = std::chrono::system_clock::now();
    // Held to the end of the branch, so no other thread can add to `received` while the listener
    // uses a reference to its last element. A listener that called the receiver would lock this
    // mutex a second time on the same thread.
    std::lock_guard lock(mutex);
    received.push_back(report);
    if (listener) listener(received.back());
    changed.notify_all();
  } else {
    body = std::to_string(status) + " " + HttpReasonPhrase(status) + ": " + reason + "\n";
    if (status == 405) headers += "Allow: POST\r\n";
    Reject(request, status, std::move(reason));
  }
  const bool closeAfter = EqualsNoCase(request.Header("Connection"), "close");
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + HttpReasonPhrase(status) +
                         "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                         "\r\n" + (closeAfter ? "Connection: close\r\n" : "") + "\r\n" + body;
  if (!SslWriteAll(ssl, response)) return false;
  if (closeAfter) {
    SSL_shutdown(ssl);
    return false;
  }
  return true;
}

}  // namespace services
