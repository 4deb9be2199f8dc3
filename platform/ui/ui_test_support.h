// Test support for the UI engine layer: owned values, archives built in memory, a native script
// class that records its calls, a host that answers from an archive and records what it sees.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ui/headless.h"
#include "platform/win32/text.h"

namespace uitest {

struct Value {
  VALUE v{};
  Value() = default;
  explicit Value(std::u16string_view text) {
    ValueStringDataSet(&v, text.data(), static_cast<UINT>(text.size()), UT_STRING_STRING);
  }
  ~Value() { ValueClear(&v); }
  // The source is reset to an empty value, otherwise both destructors would clear the same
  // payload.
  Value(Value&& other) noexcept : v(other.v) { other.v = VALUE{}; }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
};

// Writes the low byte first whatever the machine's byte order: 0x0102 becomes 02 01 00 00.
inline void PutU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The archive layout the packer writes.
inline std::string PackArchive(const std::vector<std::pair<std::string, std::string>>& items) {
  // Data starts behind the 12-byte header and the whole table, where an entry takes three 32-bit
  // numbers plus its name. One item with a 5-letter name has its data at 12 + 12 + 5 = 29.
  std::size_t offset = 12;
  for (const auto& [name, data] : items) offset += 12 + name.size();
  std::string out = "OXAR";
  PutU32(out, 1);
  PutU32(out, static_cast<std::uint32_t>(items.size()));
  for (const auto& [name, data] : items) {
    PutU32(out, static_cast<std::uint32_t>(name.size()));
    out += name;
    PutU32(out, static_cast<std::uint32_t>(offset));
    PutU32(out, static_cast<std::uint32_t>(data.size()));
    offset += data.size();
  }
  // The same order as in the table, since the offsets were summed that way.
  for (const auto& [name, data] : items) out += data;
  return out;
}

// The handle is opened over the memory of bytes_, so bytes_ is declared first: it is built before
// the handle and destroyed after the destructor has closed it.
class Archive {
 public:
  explicit Archive(const std::vector<std::pair<std::string, std::string>>& items)
      : bytes_(PackArchive(items)),
        handle_(SciterOpenArchive(reinterpret_cast<LPCBYTE>(bytes_.data()),
                                  static_cast<UINT>(bytes_.size()))) {}
  ~Archive() { SciterCloseArchive(handle_); }
  HSARCHIVE handle() const { return handle_; }

 private:
  std::string bytes_;
  HSARCHIVE handle_;
};

// The native class "Probe": record(value) keeps the value's text, twice(n) answers 2n, fail()
// answers the error string "nope".
struct Probe : som_asset_t {
  // Starts at 1 for the test's own reference. The release function only counts down and deletes
  // nothing, so the test owns the object and can compare the count afterwards.
  std::atomic<long> refs{1};
  std::vector<std::string> records;
  std::vector<std::vector<std::pair<UINT, std::string>>> calls;  // per call: (type, text) of each argument

  Probe() { isa = &Class(); }

  // Works on a copy because ValueToString converts in place and the argument is const. The
  // characters belong to that copy, so they are turned into UTF-8 before it is cleared.
  static std::string Text(const VALUE& value) {
    VALUE copy{};
    ValueCopy(&copy, &value);
    ValueToString(&copy, CVT_SIMPLE);
    LPCWSTR chars = nullptr;
    UINT count = 0;
    ValueStringData(&copy, &chars, &count);
    std::string text = platform::Utf16ToUtf8Lossy(std::u16string_view(chars, count));
    ValueClear(&copy);
    return text;
  }

  // Logs the call twice: all arguments with their types in calls, and the first one's text in
  // records, empty when there was none. Twice and Fail leave both logs alone.
  static SBOOL Record(som_asset_t* thing, UINT argc, const SOM_VALUE* argv, SOM_VALUE*) {
    auto* self = static_cast<Probe*>(thing);
    std::vector<std::pair<UINT, std::string>> args;
    for (UINT i = 0; i < argc; ++i) args.emplace_back(argv[i].t, Text(argv[i]));
    self->calls.push_back(args);
    self->records.push_back(argc > 0 ? Text(argv[0]) : "");
    return TRUE;
  }
  static SBOOL Twice(som_asset_t*, UINT argc, const SOM_VALUE* argv, SOM_VALUE* result) {
    INT n = 0;
    // A missing argument or one that ValueIntData refuses, such as a string, makes the call itself
    // fail.
    if (argc < 1 || ValueIntData(&argv[0], &n) != HV_OK) return FALSE;
    ValueIntDataSet(result, 2 * n, T_INT, 0);
    return TRUE;
  }
  static SBOOL Fail(som_asset_t*, UINT, const SOM_VALUE*, SOM_VALUE* result) {
    // The call succeeds and the error travels in the result, marked by its units; 4 is the length
    // of the text.
    ValueStringDataSet(result, u"nope", 4, UT_STRING_ERROR);
    return TRUE;
  }

  static som_passport_t* Passport() {
    // Static, because the passport keeps a pointer to this table. The count in the passport has to
    // follow the number of rows.
    static const som_method_def_t methods[] = {
        {nullptr, SciterAtomValue("record"), 1, Record},
        {nullptr, SciterAtomValue("twice"), 1, Twice},
        {nullptr, SciterAtomValue("fail"), 0, Fail},
    };
    static som_passport_t passport{0, SciterAtomValue("Probe"), methods, 3, nullptr, 0};
    return &passport;
  }

  static som_asset_class_t& Class() {
    static som_asset_class_t cls{
        [](som_asset_t* thing) { return ++static_cast<Probe*>(thing)->refs; },
        [](som_asset_t* thing) { return --static_cast<Probe*>(thing)->refs; },
        [](som_asset_t*, const char*, void**) -> long { return 0; },
        [](som_asset_t*) { return Passport(); },
    };
    return cls;
  }
};

// A window's delegate and host: records the messages (and posted lParams), answers this://app/
// requests from the archive, hands out the probe as the window's asset.
struct Host {
  explicit Host(const Archive* archive = nullptr) : archive_(archive) {}

  std::vector<UINT> messages;
  std::vector<LPARAM> lParams;
  std::vector<std::string> requests;
  int engineDestroyed = 0;
  bool handleClose = false;
  std::vector<std::size_t> probeCallsAtMessage;  // how many native calls had run at each message
  std::vector<BOOL> pageCallAtMessage;           // SciterCall's answer from inside each message
  bool callPageFromDelegate = false;
  bool quitOnDestroy = false;  // posts the thread's WM_QUIT when its window goes
  HWND window = nullptr;
  Probe* probe = nullptr;

  // The fields are set before the callbacks are registered, so a callback that comes during
  // registration already finds the probe.
  void Attach(HWND hwnd, Probe* asset) {
    window = hwnd;
    probe = asset;
    SciterSetCallback(hwnd, Callback, this);
    SciterWindowAttachEventHandler(hwnd, Events, this, HANDLE_ALL);
  }

  static LRESULT Delegate(HWND hwnd, UINT message, WPARAM, LPARAM lParam, LPVOID param,
                          SBOOL* handled) {
    auto* self = static_cast<Host*>(param);
    self->messages.push_back(message);
    self->lParams.push_back(lParam);
    // Taken before the page is called below, so calls made by that page function show up only at a
    // later message.
    self->probeCallsAtMessage.push_back(self->probe != nullptr ? self->probe->calls.size() : 0);
    if (self->callPageFromDelegate) {
      self->pageCallAtMessage.push_back(SciterCall(hwnd, "onMessage", 0, nullptr, nullptr));
    }
    if (message == WM_CLOSE && self->handleClose) *handled = TRUE;
    if (message == WM_DESTROY && self->quitOnDestroy) PostMessageW(nullptr, WM_QUIT, 0, 0);
    return 0;
  }

  static UINT Callback(SCITER_CALLBACK_NOTIFICATION* n, LPVOID param) {
    auto* self = static_cast<Host*>(param);
    if (n->code == SC_ENGINE_DESTROYED) {
      ++self->engineDestroyed;
      return 0;
    }
    if (n->code != SC_LOAD_DATA) return 0;
    auto* load = static_cast<SCN_LOAD_DATA*>(n);
    // Logged before the prefix test, so requests for other schemes are in the list as well.
    const std::string uri = platform::Utf16ToUtf8Lossy(load->uri);
    self->requests.push_back(uri);
    const std::string prefix = "this://app/";
    if (uri.compare(0, prefix.size(), prefix) != 0) return LOAD_OK;
    LPCBYTE data = nullptr;
    UINT size = 0;
    const std::u16string path = platform::Utf8ToUtf16(uri.substr(prefix.size()));
    if (self->archive_ == nullptr ||
        !SciterGetArchiveItem(self->archive_->handle(), path.c_str(), &data, &size) || size == 0) {
      return LOAD_DISCARD;
    }
    SciterDataReady(n->hwnd, load->uri, data, size);
    return LOAD_OK;
  }

  static SBOOL Events(LPVOID tag, HELEMENT, UINT group, LPVOID params) {
    auto* self = static_cast<Host*>(tag);
    auto* som = static_cast<SOM_PARAMS*>(params);
    // The group is tested first because params points to SOM_PARAMS only for HANDLE_SOM; cmd must
    // not be read for other groups.
    if (group != HANDLE_SOM || som->cmd != SOM_GET_ASSET || self->probe == nullptr) return FALSE;
    som->data.asset = self->probe;
    return TRUE;
  }

 private:
  const Archive* archive_;
};

// Standard error into a file until Finish, which gives what was written.
class StderrCapture {
 public:
  // Redirects descriptor 2 itself, so output that bypasses stdio is caught too. The flush keeps
  // earlier buffered text out of the file.
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(2);
    std::snprintf(path_, sizeof path_, "/tmp/uitest-stderr-XXXXXX");
    const int fd = mkstemp(path_);
    dup2(fd, 2);
    close(fd);
  }
  std::string Finish() {
    // A second call, including the destructor's, returns the stored text and restores nothing
    // again.
    if (saved_ < 0) return text_;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    text_ = s.str();
    unlink(path_);
    // Repeats the captured text on the real standard error, so it isn't lost from the test's
    // output.
    std::fputs(text_.c_str(), stderr);
    return text_;
  }
  ~StderrCapture() { Finish(); }

 private:
  int saved_ = -1;
  char path_[64];
  std::string text_;
};

// Ends a loop that would otherwise hang (a fault under test), by posting WM_QUIT after a minute.
class LoopGuard {
 public:
  explicit LoopGuard(HWND) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      // The wait gives false only if done_ is still unset after 60 seconds; spurious wakeups don't
      // end it.
      if (!cv_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) {
        fired_ = true;
        PostMessageW(nullptr, WM_QUIT, 0, 0);
      }
    });
  }
  // Joins the thread first, so the answer can't change afterwards.
  bool Fired() {
    Stop();
    return fired_;
  }
  ~LoopGuard() { Stop(); }

 private:
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, so the change can't slip between the waiter's check and its sleep.
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace uitest
