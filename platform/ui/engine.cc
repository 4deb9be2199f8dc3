// The engine core: windows as records, the queue of posted messages drained on the UI thread's
// GLib main context, the loop, destruction order, loads and page calls. The web view itself is
// webview.cc's; in headless mode there is none and page calls are captured.
#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/ui/engine_internal.h"
#include "platform/ui/headless.h"
#include "platform/win32/errors.h"
#include "platform/win32/folders.h"
#include "platform/win32/text.h"

namespace platform::ui::detail {

// Keeps windows as shared records and feeds them from one queue. Any thread may post; the post
// appends under the engine mutex and schedules a GLib source, whose callback takes items out one
// by one on the UI thread and runs the window's delegate or an action with the mutex released.
// Initialisation comes first, then windows and the loop, and shutdown destroys the windows that
// are left. Window teardown runs through DestroyWindow, whether it starts from a message, the
// close button, a state command or shutdown. Callbacks, asset and backend are used without the
// lock and belong to the UI thread.
struct Window {
  HWND hwnd = nullptr;
  UINT flags = 0;
  SciterWindowDelegate delegate = nullptr;
  LPVOID delegateParam = nullptr;
  SciterHostCallback host = nullptr;
  LPVOID hostParam = nullptr;
  ElementEventProc events = nullptr;
  LPVOID eventTag = nullptr;
  UINT subscription = 0;
  som_asset_t* asset = nullptr;  // one reference held while set
  bool engineDestroyedSent = false;
  // The load-data request being answered (inside SC_LOAD_DATA only).
  const std::string* requestUri = nullptr;
  std::string* requestData = nullptr;
  bool* requestAnswered = nullptr;
  WebViewState* backend = nullptr;
  // Guarded by the engine mutex: read by any thread.
  bool dying = false;
  bool shown = false;
  std::vector<std::string> urls;
};

}  // namespace platform::ui::detail

namespace {

using platform::ui::CapturedPageCall;
using platform::ui::detail::Window;

// Either a message for the delegate or an action; when action is set the message fields are
// ignored. A null hwnd occurs only with WM_QUIT.
struct QueueItem {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::function<void(HWND)> action;  // set for the engine's own work (close button, page calls)
};

// The mutex is not recursive. Delegates, host callbacks, actions and asset calls can come back
// into this API, so they must run with it released.
struct Engine {
  std::mutex mutex;
  bool initialised = false;
  bool headless = false;
  std::thread::id uiThread;
  GMainContext* context = nullptr;
  // Holds a reference of its own besides the context's; null means that the next post must create
  // a source.
  GSource* drain = nullptr;  // the scheduled drain of the queue, if any
  std::deque<QueueItem> queue;
  // Ids only rise, so map order is creation order. Shared ownership lets a callback finish with a
  // window that was erased meanwhile.
  std::map<std::uintptr_t, std::shared_ptr<Window>> windows;  // in order of creation
  // Starts at 1 so that no window gets a null handle.
  std::uintptr_t nextId = 1;
  bool quit = false;  // WM_QUIT taken or main window gone: the loop ends
  std::vector<CapturedPageCall> captured;
};

Engine& E() {
  static Engine* engine = new Engine;  // never destroyed: other threads may post until exit
  return *engine;
}

// Atomic because it is set and read without the engine mutex.
std::atomic<bool> g_headlessRequested{false};

// Handles are ids shifted by four bits: id 1 is 0x10, id 2 is 0x20, and 0x20 >> 4 gives 2 again.
std::uintptr_t IdOf(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd) >> 4; }
HWND HwndOf(std::uintptr_t id) { return reinterpret_cast<HWND>(id << 4); }

// Also false before initialisation and after shutdown, so callers need no separate check for
// those.
bool OnUiThread() {
  Engine& e = E();
  std::lock_guard lock(e.mutex);
  return e.initialised && e.uiThread == std::this_thread::get_id();
}

bool IsHeadless() {
  Engine& e = E();
  std::lock_guard lock(e.mutex);
  return e.headless;
}

// The window behind a handle, dying or not. Caller holds the mutex.
std::shared_ptr<Window> LookupLocked(HWND hwnd) {
  Engine& e = E();
  if (hwnd == nullptr) return nullptr;
  auto it = e.windows.find(IdOf(hwnd));
  return it == e.windows.end() ? nullptr : it->second;
}

gboolean DrainQueue(gpointer);

// Caller holds the mutex.
void ScheduleDrainLocked() {
  Engine& e = E();
  // One source serves the whole queue, so while it is scheduled further posts only append.
  if (e.drain != nullptr || e.context == nullptr || e.queue.empty()) return;
  e.drain = g_idle_source_new();
  // Idle sources start at a lower priority; raising it keeps busy window events from holding
  // posted messages back.
  g_source_set_priority(e.drain, G_PRIORITY_DEFAULT);
  // The source is its own callback data, so DrainQueue can tell whether it is still the current
  // one.
  g_source_set_callback(e.drain, DrainQueue, e.drain, nullptr);
  g_source_attach(e.drain, e.context);  // wakes the context when another thread posts
}

// Without a delegate the message counts as unhandled, so a WM_CLOSE then destroys the window.
LRESULT Deliver(const Window& window, UINT message, WPARAM wParam, LPARAM lParam, SBOOL* handled) {
  SBOOL h = FALSE;
  LRESULT result = 0;
  if (window.delegate != nullptr) {
    result = window.delegate(window.hwnd, message, wParam, lParam, window.delegateParam, &h);
  }
  if (handled != nullptr) *handled = h;
  return result;
}

// Runs in a fixed order: refuse new posts, hand over queued messages, WM_DESTROY, host
// notification, backend, asset, record. The lock is dropped for the callbacks in between. The
// caller's pointer must own the window, since the map's reference goes away here.
void DestroyWindow(const std::shared_ptr<Window>& window) {
  Engine& e = E();
  std::deque<QueueItem> leftover;
  {
    std::lock_guard lock(e.mutex);
    // A delegate may ask for destruction again while handling one of the messages below; the
    // nested call ends here.
    if (window->dying) return;
    window->dying = true;  // from here on, posts to it fail
    std::deque<QueueItem> rest;
    for (QueueItem& item : e.queue) {
      // WM_QUIT is the thread's, not the window's: it stays.
      if (item.hwnd == window->hwnd && (item.action || item.message != WM_QUIT)) {
        leftover.push_back(std::move(item));
      } else {
        rest.push_back(std::move(item));
      }
    }
    e.queue.swap(rest);
  }
  // Every posted lParam reaches its owner; the engine's own work for the window is dropped.
  for (QueueItem& item : leftover) {
    if (!item.action) Deliver(*window, item.message, item.wParam, item.lParam, nullptr);
  }
  // Destroys the dropped actions, and with them what they captured, before the delegate sees
  // WM_DESTROY.
  leftover.clear();
  // Comes after the leftovers, so the delegate can still use its state for them and free it now.
  Deliver(*window, WM_DESTROY, 0, 0, nullptr);
  if (!window->engineDestroyedSent) {
    window->engineDestroyedSent = true;
    if (window->host != nullptr) {
      SCN_ENGINE_DESTROYED notification{};
      notification.code = SC_ENGINE_DESTROYED;
      notification.hwnd = window->hwnd;
      window->host(&notification, window->hostParam);
    }
  }
  if (!IsHeadless()) platform::ui::detail::BackendDestroy(*window);
  // The field is emptied before the release runs, so code reached from the release finds no asset
  // on the window.
  if (som_asset_t* asset = std::exchange(window->asset, nullptr)) asset->isa->asset_release(asset);
  std::lock_guard lock(e.mutex);
  e.windows.erase(IdOf(window->hwnd));
  // Still readable after the erase because the caller holds the record. Losing a main window ends
  // the loop even if other windows remain.
  if ((window->flags & SW_MAIN) != 0) e.quit = true;
}

void Dispatch(QueueItem& item) {
  std::shared_ptr<Window> window;
  {
    std::lock_guard lock(E().mutex);
    window = LookupLocked(item.hwnd);
    // Looked up when the item runs, not when it was posted: the window may have gone since. The
    // local pointer then keeps the record alive through the callback.
    if (window == nullptr || window->dying) return;
  }
  if (item.action) {
    item.action(item.hwnd);
    return;
  }
  SBOOL handled = FALSE;
  Deliver(*window, item.message, item.wParam, item.lParam, &handled);
  // A delegate keeps its window open by marking WM_CLOSE as handled.
  if (item.message == WM_CLOSE && !handled) DestroyWindow(window);
}

// Returns G_SOURCE_CONTINUE only after a full batch. With 1000 messages queued, three turns take
// 256 each and the fourth takes 232, finds the queue empty and removes the source.
gboolean DrainQueue(gpointer data) {
  Engine& e = E();
  auto* self = static_cast<GSource*>(data);
  // A bounded batch per turn, so the window's own events are not starved.
  for (int budget = 256; budget > 0; --budget) {
    QueueItem item;
    {
      std::lock_guard lock(e.mutex);
      // Checked again for each item, since the one just dispatched may have shut the engine down
      // or ended the loop.
      if (!e.initialised || e.quit || e.queue.empty()) {
        // Shutdown may already have dropped this source, so the reference is released only if it
        // is still the recorded one.
        if (e.drain == self) {
          g_source_unref(e.drain);
          e.drain = nullptr;
        }
        return G_SOURCE_REMOVE;
      }
      item = std::move(e.queue.front());
      e.queue.pop_front();
      if (!item.action && item.message == WM_QUIT) {
        e.quit = true;
        // The next pass sees quit and retires the source there. Items behind WM_QUIT stay queued
        // for a later loop or for shutdown.
        continue;
      }
    }
    Dispatch(item);
  }
  return G_SOURCE_CONTINUE;
}

std::string Utf8(LPCWSTR text) { return text == nullptr ? std::string() : platform::Utf16ToUtf8Lossy(text); }

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// "home://PATH": PATH relative to the executable's folder, as a file:// URI.
std::string HomeUri(const std::string& path) {
  // Returns an empty string on failure. A length of 4096 means the module path was cut off, so it
  // is refused too.
  WCHAR module[4096];
  const DWORD length = GetModuleFileNameW(nullptr, module, 4096);
  std::string exe;
  if (length == 0 || length >= 4096 ||
      !platform::DosPathToPosix(std::u16string_view(module, length), &exe)) {
    return std::string();
  }
  gchar* folder = g_path_get_dirname(exe.c_str());
  gchar* joined = g_build_filename(folder, path.c_str(), nullptr);
  gchar* canonical = g_canonicalize_filename(joined, nullptr);
  gchar* uri = g_filename_to_uri(canonical, nullptr, nullptr);
  std::string result = uri != nullptr ? uri : "";
  g_free(uri);
  g_free(canonical);
  g_free(joined);
  g_free(folder);
  return result;
}

}  // namespace

namespace platform::ui::detail {

// Unlike LookupLocked, hides a window whose destruction has begun, so calls made from its last
// callbacks fail as if it were gone.
std::shared_ptr<Window> FindWindow(HWND hwnd) {
  std::lock_guard lock(E().mutex);
  std::shared_ptr<Window> window = LookupLocked(hwnd);
  return window != nullptr && !window->dying ? window : nullptr;
}

HWND HandleOf(const Window& window) { return window.hwnd; }
WebViewState* BackendOf(Window& window) { return window.backend; }
void SetBackendOf(Window& window, WebViewState* state) { window.backend = state; }
// Adds no reference; whoever keeps the asset past the window's use of it must take one.
som_asset_t* AssetOf(const Window& window) { return window.asset; }

// Same rule as a queued WM_CLOSE, but delivered at once. Takes a handle, not a window, so that it
// can run as a posted action.
void CloseButtonPressed(HWND hwnd) {
  std::shared_ptr<Window> window = FindWindow(hwnd);
  if (window == nullptr) return;
  SBOOL handled = FALSE;
  Deliver(*window, WM_CLOSE, 0, 0, &handled);
  if (!handled) DestroyWindow(window);
}

// Asks the event handler for its current asset. If the handler declines, or offers null or the
// same asset, the window keeps what it has.
void RefreshAsset(Window& window) {
  if (window.events == nullptr || (window.subscription & HANDLE_SOM) == 0) return;
  SOM_PARAMS params{};
  params.cmd = SOM_GET_ASSET;
  params.data.asset = nullptr;
  if (!window.events(window.eventTag, nullptr, HANDLE_SOM, &params)) return;
  som_asset_t* asset = params.data.asset;
  if (asset == nullptr || asset == window.asset || asset->isa == nullptr) return;
  // The new reference is taken before the old one is released, so the field never holds an asset
  // the window does not own.
  asset->isa->asset_add_ref(asset);
  if (som_asset_t* old = std::exchange(window.asset, asset)) old->isa->asset_release(old);
}

// Opens a request for the length of the host call: the three request fields let SciterDataReady
// find where to put the answer. Once the host returns they are null again, so the host must answer
// before returning. Without a host the result is LOAD_OK with nothing answered.
UINT RequestLoadData(Window& window, const std::string& uri, std::string* data, bool* answered) {
  *answered = false;
  if (window.host == nullptr) return LOAD_OK;
  const std::u16string wide = platform::Utf8ToUtf16(uri);
  SCN_LOAD_DATA notification{};
  notification.code = SC_LOAD_DATA;
  notification.hwnd = window.hwnd;
  notification.uri = wide.c_str();
  window.requestUri = &uri;
  window.requestData = data;
  window.requestAnswered = answered;
  const UINT answer = window.host(&notification, window.hostParam);
  window.requestUri = nullptr;
  window.requestData = nullptr;
  window.requestAnswered = nullptr;
  return answer;
}

// True means queued, not run: if the window is destroyed first, the action is dropped. On false it
// will never run.
bool PostAction(HWND hwnd, std::function<void(HWND)> action) {
  Engine& e = E();
  std::lock_guard lock(e.mutex);
  std::shared_ptr<Window> window = LookupLocked(hwnd);
  if (!e.initialised || window == nullptr || window->dying) return false;
  QueueItem item;
  item.hwnd = hwnd;
  item.action = std::move(action);
  e.queue.push_back(std::move(item));
  ScheduleDrainLocked();
  return true;
}

}  // namespace platform::ui::detail

using platform::ui::detail::FindWindow;

// On TRUE the message reaches the delegate in turn, or from DestroyWindow if the window goes
// first, so ownership of anything in lParam has passed on. On FALSE it stays with the caller.
// WM_QUIT is the exception: it ends the loop and is not delivered.
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Engine& e = E();
  {
    std::lock_guard lock(e.mutex);
    // A window-less message only makes sense for WM_QUIT: anything else would be lost.
    const bool threadQuit = hwnd == nullptr && message == WM_QUIT;
    std::shared_ptr<Window> window = LookupLocked(hwnd);
    if (e.initialised && (threadQuit || (window != nullptr && !window->dying))) {
      QueueItem item;
      item.hwnd = hwnd;
      item.message = message;
      item.wParam = wParam;
      item.lParam = lParam;
      e.queue.push_back(std::move(item));
      ScheduleDrainLocked();
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

HWND SciterCreateWindow(UINT creationFlags, const RECT* frame, SciterWindowDelegate delegate,
                        LPVOID delegateParam, HWND parent) {
  if (!OnUiThread()) return nullptr;
  Engine& e = E();
  auto window = std::make_shared<Window>();
  window->flags = creationFlags;
  window->delegate = delegate;
  window->delegateParam = delegateParam;
  {
    std::lock_guard lock(e.mutex);
    window->hwnd = HwndOf(e.nextId++);
    // Registered before the backend exists, so the handle already resolves while the backend is
    // being created.
    e.windows.emplace(IdOf(window->hwnd), window);
  }
  if (!IsHeadless() && !platform::ui::detail::BackendCreate(*window, frame, parent)) {
    std::lock_guard lock(e.mutex);
    // The caller never received this handle, so the record goes without WM_DESTROY or a host
    // notification. Its id is not used again.
    e.windows.erase(IdOf(window->hwnd));
    return nullptr;
  }
  return window->hwnd;
}

std::intptr_t SciterExec(UINT command, UINT_PTR, UINT_PTR) {
  Engine& e = E();
  switch (command) {
    case SCITER_APP_INIT: {
      {
        std::lock_guard lock(e.mutex);
        // Repeating the call on the UI thread changes nothing and succeeds; another thread gets
        // -1.
        if (e.initialised) return e.uiThread == std::this_thread::get_id() ? 0 : -1;
      }
      // The mode is fixed here: a later UseHeadlessEngine takes effect at the next initialisation.
      const bool headless = platform::ui::IsHeadlessEngine();
      if (!headless && !platform::ui::detail::BackendInit()) return -1;
      std::lock_guard lock(e.mutex);
      e.headless = headless;
      // Headless mode gets a private context, so it does not run sources of the default one. Both
      // branches yield a reference that shutdown gives back.
      e.context = headless ? g_main_context_new() : g_main_context_ref(g_main_context_default());
      e.uiThread = std::this_thread::get_id();
      e.quit = false;
      e.captured.clear();
      e.initialised = true;
      return 0;
    }
    case SCITER_APP_LOOP: {
      if (!OnUiThread()) return -1;
      GMainContext* context;
      {
        std::lock_guard lock(e.mutex);
        // Items left behind by an earlier loop that quit have no source any more and need a new
        // one.
        ScheduleDrainLocked();
        context = e.context;
      }
      while (true) {
        {
          std::lock_guard lock(e.mutex);
          // Tested before blocking, so a quit that came before the loop ends it at once. Resetting
          // the flag lets the loop run again.
          if (e.quit) {
            e.quit = false;
            break;
          }
        }
        // Blocks until a source is ready; a post from another thread wakes it by attaching the
        // drain.
        g_main_context_iteration(context, TRUE);
      }
      return 0;
    }
    case SCITER_APP_SHUTDOWN: {
      if (!OnUiThread()) return -1;
      std::vector<std::shared_ptr<Window>> windows;
      {
        std::lock_guard lock(e.mutex);
        // Copied because DestroyWindow takes the mutex and erases from this map.
        for (auto& [id, window] : e.windows) windows.push_back(window);
      }
      for (auto& window : windows) DestroyWindow(window);
      GMainContext* context;
      bool headless;
      {
        std::lock_guard lock(e.mutex);
        // Only after the windows are gone, so their delegates could still use the API from
        // WM_DESTROY. From here posts fail.
        e.initialised = false;
        e.queue.clear();
        if (e.drain != nullptr) {
          g_source_destroy(e.drain);
          g_source_unref(e.drain);
          e.drain = nullptr;
        }
        context = std::exchange(e.context, nullptr);
        headless = e.headless;
        e.quit = false;
      }
      // Let the web views finish their teardown.
      for (int i = 0; !headless && i < 100 && g_main_context_pending(context); ++i) {
        g_main_context_iteration(context, FALSE);
      }
      g_main_context_unref(context);
      return 0;
    }
    default:
      return -1;
  }
}

std::intptr_t SciterWindowExec(HWND hwnd, UINT command, UINT_PTR p1, UINT_PTR p2) {
  if (!OnUiThread() || command != SCITER_WINDOW_SET_STATE) return FALSE;
  std::shared_ptr<Window> window = FindWindow(hwnd);
  if (window == nullptr) return FALSE;
  // Only two pairs are accepted: (1, 0) shows the window and (0, 1) destroys it. The latter sends
  // no WM_CLOSE, so the delegate cannot refuse.
  if (p1 == 1 && p2 == 0) {
    {
      std::lock_guard lock(E().mutex);
      window->shown = true;
    }
    if (!IsHeadless()) platform::ui::detail::BackendShow(*window);
    return TRUE;
  }
  if (p1 == 0 && p2 == 1) {
    DestroyWindow(window);
    return TRUE;
  }
  return FALSE;
}

BOOL SciterLoadFile(HWND hwnd, LPCWSTR url) {
  if (!OnUiThread() || url == nullptr) return FALSE;
  std::shared_ptr<Window> window = FindWindow(hwnd);
  if (window == nullptr) return FALSE;
  const std::string requested = Utf8(url);
  {
    std::lock_guard lock(E().mutex);
    window->urls.push_back(requested);
  }
  // Done before the load starts, so that the new page meets the handler's current asset.
  platform::ui::detail::RefreshAsset(*window);
  std::string target = requested;
  if (StartsWith(requested, "home://")) {
    target = HomeUri(requested.substr(7));
    if (target.empty()) return FALSE;
  }
  // A page file that is not there leaves the current page as it is.
  if (StartsWith(target, "file://")) {
    gchar* path = g_filename_from_uri(target.c_str(), nullptr, nullptr);
    const bool present = path != nullptr && g_file_test(path, G_FILE_TEST_IS_REGULAR);
    g_free(path);
    if (!present) return FALSE;
  }
  if (IsHeadless()) {
    // As the real engine, the page's own request goes to the host (its answer has no reader).
    if (StartsWith(target, "this://")) {
      // Posted so that the host is called from the loop, after this function has returned. The
      // window is looked up again because it may be gone by then.
      platform::ui::detail::PostAction(hwnd, [target](HWND h) {
        if (auto w = FindWindow(h)) {
          std::string data;
          bool answered = false;
          platform::ui::detail::RequestLoadData(*w, target, &data, &answered);
        }
      });
    }
    return TRUE;
  }
  platform::ui::detail::BackendLoad(*window, target);
  return TRUE;
}

void SciterSetCallback(HWND hwnd, SciterHostCallback callback, LPVOID param) {
  if (!OnUiThread()) return;
  if (std::shared_ptr<Window> window = FindWindow(hwnd)) {
    window->host = callback;
    window->hostParam = param;
  }
}

BOOL SciterDataReady(HWND hwnd, LPCWSTR uri, LPCBYTE data, UINT dataLength) {
  if (!OnUiThread()) return FALSE;
  std::shared_ptr<Window> window = FindWindow(hwnd);
  // Accepted only while the host is answering a request, and only for that request's own address.
  // Null data with length 0 is a valid empty answer.
  if (window == nullptr || window->requestUri == nullptr || uri == nullptr ||
      (data == nullptr && dataLength != 0) || Utf8(uri) != *window->requestUri) {
    return FALSE;
  }
  // Copies the bytes, so the host may free its buffer on return. A second answer to the same
  // request replaces the first.
  window->requestData->assign(reinterpret_cast<const char*>(data), dataLength);
  *window->requestAnswered = true;
  return TRUE;
}

// TRUE means the call was handed over. The page's return value does not come back: result is
// cleared and stays so.
BOOL SciterCall(HWND hwnd, LPCSTR functionName, UINT argc, const VALUE* argv, VALUE* result) {
  if (result != nullptr) ValueClear(result);
  if (!OnUiThread() || functionName == nullptr || (argc != 0 && argv == nullptr)) return FALSE;
  std::shared_ptr<Window> window = FindWindow(hwnd);
  if (window == nullptr) return FALSE;
  std::string arguments;
  // Arguments become one comma-separated text; for setSize with 3 and 4 the script is void
  // setSize(3,4), and headless mode records 3,4.
  for (UINT i = 0; i < argc; ++i) {
    if (i != 0) arguments += ",";
    arguments += platform::ui::ValueToJavaScript(argv[i]);
  }
  if (IsHeadless()) {
    std::lock_guard lock(E().mutex);
    E().captured.push_back({hwnd, functionName, arguments});
    return TRUE;
  }
  platform::ui::detail::BackendCall(*window, functionName,
                                    "void " + std::string(functionName) + "(" + arguments + ")");
  return TRUE;
}

BOOL SciterWindowAttachEventHandler(HWND hwnd, ElementEventProc handler, LPVOID tag,
                                    UINT subscription) {
  if (!OnUiThread() || handler == nullptr) return FALSE;
  std::shared_ptr<Window> window = FindWindow(hwnd);
  if (window == nullptr) return FALSE;
  // Replaces any earlier handler. The asset is not fetched here but at the next load.
  window->events = handler;
  window->eventTag = tag;
  window->subscription = subscription;
  return TRUE;
}

namespace platform::ui {

void UseHeadlessEngine(bool headless) { g_headlessRequested = headless; }

// The explicit request wins; otherwise the variable must be exactly 1, so true or 01 does not
// count.
bool IsHeadlessEngine() {
  if (g_headlessRequested) return true;
  const char* env = std::getenv("ORVIX_UI_HEADLESS");
  return env != nullptr && std::strcmp(env, "1") == 0;
}

std::vector<CapturedPageCall> CapturedPageCalls() {
  std::lock_guard lock(E().mutex);
  return E().captured;
}

std::vector<CapturedPageCall> TakeCapturedPageCalls() {
  std::lock_guard lock(E().mutex);
  // Copying and emptying under one lock means no call made in between is lost.
  return std::exchange(E().captured, {});
}

std::vector<std::string> LoadedUrls(HWND hwnd) {
  std::lock_guard lock(E().mutex);
  // Finds a dying window too, so its addresses can be read until DestroyWindow erases it.
  std::shared_ptr<Window> window = LookupLocked(hwnd);
  return window != nullptr ? window->urls : std::vector<std::string>();
}

bool IsWindowShown(HWND hwnd) {
  std::lock_guard lock(E().mutex);
  std::shared_ptr<Window> window = LookupLocked(hwnd);
  return window != nullptr && window->shown;
}

bool InvokePageMethod(HWND hwnd, const std::string& className, const std::string& method,
                      const std::string& argumentsJson) {
  // The posted action must be copyable, so its copies share one VALUE, which the deleter clears
  // once when the last copy goes.
  auto args = std::shared_ptr<VALUE>(new VALUE{}, [](VALUE* v) {
    ValueClear(v);
    delete v;
  });
  // Arguments must form a JSON array, such as [1,2]; a bare value is refused before anything is
  // queued.
  if (!detail::ParseJson(argumentsJson, args.get()) || args->t != T_ARRAY) return false;
  return detail::PostAction(hwnd, [className, method, args](HWND h) {
    std::shared_ptr<detail::Window> window = FindWindow(h);
    if (window == nullptr) return;
    if (!IsHeadless()) {
      // The real page makes the call, through its published class.
      std::string call = "void Window.this." + className + "." + method + "(";
      INT count = 0;
      ValueElementsCount(args.get(), &count);
      for (INT i = 0; i < count; ++i) {
        VALUE item{};
        ValueNthElementValue(args.get(), i, &item);
        // Builds the same text a page script would use: class app, method open and [1,2] give void
        // Window.this.app.open(1,2).
        call += (i != 0 ? "," : "") + ValueToJavaScript(item);
        ValueClear(&item);
      }
      detail::BackendCall(*window, className + "." + method, call + ")");
      return;
    }
    VALUE result{};
    std::string error;
    // The result and the error text are dropped, since the caller has long returned; a window
    // without an asset ends in an error here.
    detail::InvokeNativeMethod(window->asset, className, method, *args, &result, &error);
    ValueClear(&result);
  });
}

// Goes through the queue, so the window may still be open when this returns.
bool PressCloseButton(HWND hwnd) { return detail::PostAction(hwnd, detail::CloseButtonPressed); }

}  // namespace platform::ui
