// The real engine: a GTK window holding a WebKitWebView per engine window, the "this" URI scheme
// answered by the host, page calls evaluated in order once the page has loaded, the native class
// over a script message handler with replies, the html window attributes, and http(s) links sent
// to the system's browser. Pages are drawn without compositing.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ui/engine_internal.h"
#include "platform/ui/headless.h"
#include "platform/ui/process_start.h"
#include "platform/win32/process.h"

namespace platform::ui::detail {

// The engine's side of one window. BackendCreate allocates it and BackendDestroy frees it, and it
// holds a reference of its own to each of the window, the view and the content manager. Signal
// handlers do not keep a pointer to it; they look it up through StateOf each time.
struct WebViewState {
  HWND hwnd = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool placed = false;   // created with a frame: the page's attributes do not re-centre it
  bool loaded = false;   // the page has loaded: calls run at once
  // WebKit reports a load as finished even after it has failed; this flag stops OnLoadChanged from
  // taking such a page as loaded.
  bool failed = false;   // the current load failed
  // Filled by BackendCall while no page is loaded and emptied in the same order by OnLoadChanged.
  std::deque<std::pair<std::string, std::string>> pending;  // (function, script)
  // The last primary button press in the view, for caption drags.
  bool pressed = false;
  guint button = 0;
  gint xRoot = 0;
  gint yRoot = 0;
  guint32 time = 0;
};

namespace {

// Set by the first successful BackendInit together with the thread that ran it; GTK may be used
// from that thread only.
bool g_gtkReady = false;
std::thread::id g_gtkThread;
// One context for all windows, made once in BackendInit, so the "this" scheme is registered a
// single time.
WebKitWebContext* g_context = nullptr;

// The signal name in BackendCreate spells out this same name as its detail, so the two have to
// change together. WebKit offers the handler to the page as window.webkit.messageHandlers.orvix.
constexpr const char kMessageHandler[] = "orvix";

// Callbacks carry the window handle instead of the state's address: one that arrives after
// BackendDestroy then finds no window or no state, rather than freed memory.
gpointer Tag(HWND hwnd) { return static_cast<gpointer>(hwnd); }

// Gives null when the window is gone or has no backend. keep holds the Window alive for the length
// of the callback, but not the state, which BackendDestroy deletes; do not store the returned
// pointer.
WebViewState* StateOf(gpointer tag, std::shared_ptr<Window>* keep) {
  *keep = FindWindow(static_cast<HWND>(tag));
  return *keep != nullptr ? BackendOf(**keep) : nullptr;
}

// Compares ASCII letters without regard to the locale. A text shorter than the prefix does not
// match.
bool HasPrefixNoCase(const char* text, const char* prefix) {
  return g_ascii_strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

const char* MimeOf(const std::string& uri) {
  std::string path = uri.substr(0, uri.find_first_of("?#"));
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return "application/octet-stream";
  }
  gchar* ext = g_ascii_strdown(path.c_str() + dot + 1, -1);
  static const std::pair<const char*, const char*> kTypes[] = {
      {"htm", "text/html"},        {"html", "text/html"},    {"css", "text/css"},
      {"js", "text/javascript"},   {"mjs", "text/javascript"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"ttf", "font/ttf"},      {"otf", "font/otf"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},  {"json", "application/json"},
  };
  const char* type = "application/octet-stream";
  for (const auto& [extension, mime] : kTypes) {
    if (std::strcmp(ext, extension) == 0) type = mime;
  }
  // The returned type points to a string literal, not into ext, so it outlives this call.
  g_free(ext);
  return type;
}

// this://... : the host answers through SC_LOAD_DATA and SciterDataReady.
void OnThisScheme(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // The scheme is registered on the shared context without any window's tag, so the handle comes
  // from the data that BackendCreate attached to the view. A request without a view or a window
  // ends in the error below.
  std::shared_ptr<Window> window =
      view != nullptr ? FindWindow(static_cast<HWND>(g_object_get_data(G_OBJECT(view), "orvix-hwnd")))
                      : nullptr;
  std::string data;
  bool answered = false;
  const UINT answer = window != nullptr ? RequestLoadData(*window, uri, &data, &answered) : LOAD_DISCARD;
  // Both are needed: LOAD_OK alone does not mean that the host supplied data. An empty but
  // answered file still succeeds, with a length of 0.
  if (answer == LOAD_OK && answered) {
    const gsize size = data.size();
    // WebKit reads the stream after this handler has returned, when data is gone, so the bytes get
    // a copy of their own.
    GBytes* bytes = g_bytes_new_take(g_memdup2(data.data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), MimeOf(uri));
    g_object_unref(stream);
    g_bytes_unref(bytes);
    return;
  }
  // A request has to be finished one way or the other, or the page would go on waiting for it. The
  // address goes in as an argument, not as the format, because it may contain percent signs.
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: not available", uri.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Made by Evaluate and deleted by OnEvaluated. It holds the handle and a copy of the name, since
// the window may be destroyed before the result arrives.
struct Evaluation {
  HWND hwnd;
  std::string function;
};

void OnEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* evaluation = static_cast<Evaluation*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // The page's return value is dropped; only a failure is of interest here.
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    // An error is not worth a message once the window is closed or the evaluation was cancelled,
    // which is what closing a window brings about.
    if (FindWindow(evaluation->hwnd) != nullptr &&
        !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      std::fprintf(stderr, "script error in %s: %s\n", evaluation->function.c_str(), error->message);
    }
    g_error_free(error);
  }
  delete evaluation;
}

// The function name serves only the error message; the script is what runs. The call returns at
// once and OnEvaluated gets the outcome later.
void Evaluate(WebViewState& state, const std::string& function, const std::string& script) {
  webkit_web_view_evaluate_javascript(state.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, OnEvaluated,
                                      new Evaluation{state.hwnd, function});
}

// Returns 0 for "not given", which the caller tests for. The number ends at the first character
// that is not a digit, so "640px" gives 640, while a missing attribute, "auto", "-5" and "100000"
// all give 0.
int Dimension(const VALUE* attributes, const char16_t* name) {
  const std::string text = StringOf(MapItem(*attributes, name) ? *MapItem(*attributes, name) : VALUE{});
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return value > 0 && value < 100000 ? static_cast<int>(value) : 0;
}

// The root element's window-* attributes, applied once the page has loaded.
void OnAttributes(GObject* source, GAsyncResult* result, gpointer data) {
  // Finished before anything is checked, so that the result is taken and released even when the
  // window has closed in the meantime.
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  std::shared_ptr<Window> keep;
  WebViewState* state = StateOf(data, &keep);
  if (value == nullptr || state == nullptr || !jsc_value_is_string(value)) {
    if (value != nullptr) g_object_unref(value);
    return;
  }
  gchar* json = jsc_value_to_string(value);
  g_object_unref(value);
  VALUE attributes{};
  const bool parsed = ParseJson(json, &attributes);
  g_free(json);
  // Nothing to clear here: ParseJson leaves the value undefined when it refuses a text.
  if (!parsed) return;
  GtkWindow* window = GTK_WINDOW(state->window);
  const int width = Dimension(&attributes, u"width");
  const int height = Dimension(&attributes, u"height");
  const VALUE* frame = MapItem(attributes, u"frame");
  const VALUE* resizable = MapItem(attributes, u"resizable");
  const std::string frameKind = frame != nullptr ? StringOf(*frame) : "";
  const bool fixed = resizable != nullptr && StringOf(*resizable) == "false";
  // frame and resizable point into attributes, so their texts were copied out above and neither
  // pointer may be used from here on.
  ValueClear(&attributes);
  // Any other frame kind removes the system's title bar; the page can then offer moving,
  // minimizing and closing through the messages handled in OnScriptMessage.
  gtk_window_set_decorated(window, frameKind.empty() || frameKind == "standard");
  // A window that cannot be resized takes its natural size, which the view gives as the page's
  // laid-out contents (as wide as the window was): fixed limits pin it to the page's size instead.
  GdkGeometry limits{};
  // With no flag set GTK ignores the limits, so a page that can be resized also lifts the limits
  // left by an earlier page in the same window.
  GdkWindowHints limited = static_cast<GdkWindowHints>(0);
  if (fixed && width > 0 && height > 0) {
    limits.min_width = limits.max_width = width;
    limits.min_height = limits.max_height = height;
    limited = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);
  }
  gtk_window_set_geometry_hints(window, nullptr, &limits, limited);
  if (width > 0 && height > 0) {
    gtk_window_set_default_size(window, width, height);
    // The default size counts only until the window is first shown, and resizing acts on one
    // already shown. The page can finish loading on either side of BackendShow, so both are set.
    gtk_window_resize(window, width, height);
    if (!state->placed) {
      GdkDisplay* display = gtk_widget_get_display(state->window);
      GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
      // Some displays name no primary monitor; the first one stands in, and with no monitor at all
      // the window stays where it is.
      if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
      if (monitor != nullptr) {
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        // Centred in the work area, which leaves out panels: an 800 by 600 window in an area of
        // 1920 by 1050 that starts at (0, 30) goes to x = 560 and y = 30 + 225 = 255.
        gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
      }
    }
  }
  gtk_window_set_resizable(window, !fixed);
}

// Returns JSON text rather than an object, so OnAttributes needs just one string check before
// ParseJson. A missing attribute, or a document without a root element, gives null.
constexpr const char kAttributesScript[] = R"js((function () {
  const root = document.documentElement;
  const read = (name) => root ? root.getAttribute(name) : null;
  return JSON.stringify({width: read('window-width'), height: read('window-height'),
                         frame: read('window-frame'), resizable: read('window-resizable')});
})())js";

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer tag) {
  std::shared_ptr<Window> keep;
  WebViewState* state = StateOf(tag, &keep);
  if (state == nullptr) return;
  if (event == WEBKIT_LOAD_STARTED) {
    // BackendLoad resets these too; doing it here covers loads that the page starts itself, such
    // as a reload. Calls made from now on are queued.
    state->loaded = false;
    state->failed = false;
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED || state->failed) return;
  state->loaded = true;
  // Started before the queued calls, so the window's attributes are asked for ahead of any script
  // from the host.
  webkit_web_view_evaluate_javascript(view, kAttributesScript, -1, nullptr, nullptr, nullptr,
                                      OnAttributes, tag);
  // Takes the queue out of the state so that it is empty for the next load; otherwise the same
  // calls would run again on the next page.
  auto pending = std::exchange(state->pending, {});
  for (const auto& [function, script] : pending) Evaluate(*state, function, script);
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer tag) {
  std::shared_ptr<Window> keep;
  if (WebViewState* state = StateOf(tag, &keep)) state->failed = true;
  // A load is cancelled in the normal course of things, for example when another one replaces it,
  // so that is not reported.
  if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    std::fprintf(stderr, "page load failed: %s: %s\n", uri, error->message);
  }
  return TRUE;  // no error page: it would count as a loaded page
}

// The browser gets the environment of the programs the layer starts: not this process's own
// settings of the web engine.
void OpenInBrowser(const char* uri) {
  std::vector<std::string> variables = platform::ChildEnvironment();
  // Holds pointers into the strings of variables, which must therefore stay alive and unchanged
  // until the spawn below. The list ends with a null pointer, as the spawn call requires.
  std::vector<gchar*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);

  GError* error = nullptr;
  GAppLaunchContext* context = g_app_launch_context_new();
  // A launch through GIO starts from this process's environment, so the names are removed one by
  // one; the fallback below passes a complete environment instead.
  for (const std::string& name : platform::ProcessOnlyVariables()) {
    g_app_launch_context_unsetenv(context, name.c_str());
  }
  const bool launched = g_app_info_launch_default_for_uri(uri, context, &error);
  g_object_unref(context);
  if (launched) return;
  // The first error has to be cleared before the second attempt, because GLib expects an empty
  // error pointer.
  g_clear_error(&error);
  const gchar* argv[] = {"xdg-open", uri, nullptr};
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), environment.data(), G_SPAWN_SEARCH_PATH,
                     nullptr, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "cannot open %s: %s\n", uri, error->message);
    g_clear_error(&error);
  }
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  // Responses are left to WebKit's default handling, which returning FALSE asks for; TRUE means
  // that the decision was made here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr || !(HasPrefixNoCase(uri, "http://") || HasPrefixNoCase(uri, "https://"))) {
    return FALSE;
  }
  OpenInBrowser(uri);
  // Without this the view would also leave the host's page for the link.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer tag) {
  std::shared_ptr<Window> keep;
  WebViewState* state = StateOf(tag, &keep);
  // GDK sends double and triple clicks as extra events of other types, so only the plain press is
  // recorded. A later "drag" message carries no event, and the window manager needs the button,
  // screen position and time of the press.
  if (state != nullptr && event->type == GDK_BUTTON_PRESS && event->button == 1) {
    state->pressed = true;
    state->button = event->button;
    state->xRoot = static_cast<gint>(event->x_root);
    state->yRoot = static_cast<gint>(event->y_root);
    state->time = event->time;
  }
  return FALSE;  // the page sees the press as well
}

void OnTitle(WebKitWebView* view, GParamSpec*, gpointer tag) {
  std::shared_ptr<Window> keep;
  WebViewState* state = StateOf(tag, &keep);
  const char* title = webkit_web_view_get_title(view);
  // A page without a title leaves the window's present title alone.
  if (state != nullptr && title != nullptr) gtk_window_set_title(GTK_WINDOW(state->window), title);
}

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer tag) {
  CloseButtonPressed(static_cast<HWND>(tag));
  return TRUE;  // the engine destroys the window itself unless the delegate handled WM_CLOSE
}

// An error string rejects the page's promise instead of resolving it. Undefined has no JSON form
// and is made directly; everything else crosses over as JSON.
void ReplyValue(WebKitScriptMessageReply* reply, JSCValue* message, const VALUE& result) {
  if (result.t == T_STRING && result.u == UT_STRING_ERROR) {
    webkit_script_message_reply_return_error_message(reply, StringOf(result).c_str());
    return;
  }
  JSCContext* context = jsc_value_get_context(message);
  JSCValue* value = result.t == T_UNDEFINED
                        ? jsc_value_new_undefined(context)
                        : jsc_value_new_from_json(context, ValueToJson(result).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Messages of Window.this: {op: close | minimize | drag | call, cls, method, args}.
gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer tag) {
  const HWND hwnd = static_cast<HWND>(tag);
  std::shared_ptr<Window> window;
  WebViewState* state = StateOf(tag, &window);
  if (state == nullptr) {
    webkit_script_message_reply_return_error_message(reply, "the window is closed");
    return TRUE;
  }
  // The page has to post JSON text: a plain object would turn into "[object Object]" here, fail to
  // parse and end as an unknown request.
  gchar* text = jsc_value_to_string(message);
  VALUE request{};
  const bool parsed = text != nullptr && ParseJson(text, &request);
  g_free(text);
  const VALUE* opValue = parsed ? MapItem(request, u"op") : nullptr;
  const std::string op = opValue != nullptr ? StringOf(*opValue) : "";
  VALUE result{};
  if (op == "close") {
    // Posted instead of called, because closing can destroy the window along with its view and
    // content manager while this handler still has a reply to send.
    PostAction(hwnd, CloseButtonPressed);
  } else if (op == "minimize") {
    gtk_window_iconify(GTK_WINDOW(state->window));
  } else if (op == "drag") {
    // Without a recorded press there is nothing to hand to the window manager; the message is
    // still answered, with undefined.
    if (state->pressed) {
      gtk_window_begin_move_drag(GTK_WINDOW(state->window), static_cast<gint>(state->button),
                                 state->xRoot, state->yRoot, state->time);
    }
  } else if (op == "call") {
    const VALUE* cls = MapItem(request, u"cls");
    const VALUE* method = MapItem(request, u"method");
    const VALUE* args = MapItem(request, u"args");
    VALUE noArgs{};
    std::string error;
    // The native method may close the window, so state is not used after this call; window keeps
    // the Window object itself alive. The arguments point into request, which is why it is cleared
    // only afterwards.
    if (!InvokeNativeMethod(AssetOf(*window), cls != nullptr ? StringOf(*cls) : "",
                            method != nullptr ? StringOf(*method) : "",
                            args != nullptr ? *args : noArgs, &result, &error)) {
      ValueClear(&request);
      webkit_script_message_reply_return_error_message(reply, error.c_str());
      return TRUE;
    }
  } else {
    ValueClear(&request);
    webkit_script_message_reply_return_error_message(reply, "unknown request");
    return TRUE;
  }
  ValueClear(&request);
  ReplyValue(reply, message, result);
  ValueClear(&result);
  return TRUE;
}

}  // namespace

bool BackendInit() {
  // Later calls set nothing up again and succeed only on the thread that did the first set-up. A
  // failed first attempt leaves the flag unset, so the next call tries again.
  if (g_gtkReady) return g_gtkThread == std::this_thread::get_id();
  // Nothing to set for running as root without a GPU: WebKit falls back to software rendering.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  g_gtkReady = true;
  g_gtkThread = std::this_thread::get_id();
  // Ephemeral: the page comes from the host's archive and keeps nothing, so the engine writes no
  // HSTS store, media keys, web cache or local storage below the user's data and cache folders.
  g_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(g_context, "this", OnThisScheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "this");
  return true;
}

bool BackendDisplayUp() {
  return g_gtkReady && g_gtkThread == std::this_thread::get_id() && gdk_display_get_default() != nullptr;
}

// Gives null on any thread other than GTK's and for a handle without a window or backend, so
// BackendCreate can pass its parent on unchecked.
void* BackendToplevel(HWND hwnd) {
  if (!BackendDisplayUp()) return nullptr;
  std::shared_ptr<Window> window = FindWindow(hwnd);
  WebViewState* state = window != nullptr ? BackendOf(*window) : nullptr;
  return state != nullptr ? state->window : nullptr;
}

bool BackendCreate(Window& window, const RECT* frame, HWND parent) {
  auto* state = new WebViewState;
  state->hwnd = HandleOf(window);
  const gpointer tag = Tag(state->hwnd);
  state->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(state->content,
                                                                          kMessageHandler, nullptr);
  g_signal_connect(state->content, "script-message-with-reply-received::orvix",
                   G_CALLBACK(OnScriptMessage), tag);
  // The context and the content manager can be set only while the view is being constructed, which
  // is why the manager comes first and g_object_new is used.
  state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_context,
                                             "user-content-manager", state->content, nullptr));
  // A new widget has a floating reference that the container would take. This one belongs to the
  // state, so the view survives the destruction of its window until BackendDestroy lets go of it.
  g_object_ref_sink(state->view);
  WebKitSettings* settings = webkit_web_view_get_settings(state->view);
  webkit_settings_set_default_charset(settings, "utf-8");
  // Drawn without compositing: see PrepareUiProcess.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_object_set_data(G_OBJECT(state->view), "orvix-hwnd", state->hwnd);
  g_signal_connect(state->view, "load-changed", G_CALLBACK(OnLoadChanged), tag);
  g_signal_connect(state->view, "load-failed", G_CALLBACK(OnLoadFailed), tag);
  g_signal_connect(state->view, "decide-policy", G_CALLBACK(OnDecidePolicy), tag);
  g_signal_connect(state->view, "button-press-event", G_CALLBACK(OnButtonPress), tag);
  g_signal_connect(state->view, "notify::title", G_CALLBACK(OnTitle), tag);

  state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref(state->window);
  gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(state->view));
  // An empty or inverted frame counts as none. A frame from (100, 50) to (740, 530) gives a 640 by
  // 480 window at (100, 50), and OnAttributes will not centre it again.
  if (frame != nullptr && frame->right > frame->left && frame->bottom > frame->top) {
    state->placed = true;
    gtk_window_set_default_size(GTK_WINDOW(state->window), frame->right - frame->left,
                                frame->bottom - frame->top);
    gtk_window_move(GTK_WINDOW(state->window), frame->left, frame->top);
  } else {
    gtk_window_set_default_size(GTK_WINDOW(state->window), 800, 600);
    gtk_window_set_position(GTK_WINDOW(state->window), GTK_WIN_POS_CENTER);
  }
  if (void* owner = BackendToplevel(parent)) {
    gtk_window_set_transient_for(GTK_WINDOW(state->window), GTK_WINDOW(owner));
  }
  g_signal_connect(state->window, "delete-event", G_CALLBACK(OnDeleteEvent), tag);
  // Shows the view inside a window that is still hidden; the window itself appears with
  // BackendShow.
  gtk_widget_show(GTK_WIDGET(state->view));
  // Until this line the callbacks connected above cannot find the new state.
  SetBackendOf(window, state);
  return true;
}

void BackendShow(Window& window) {
  if (WebViewState* state = BackendOf(window)) gtk_widget_show(state->window);
}

void BackendDestroy(Window& window) {
  WebViewState* state = BackendOf(window);
  if (state == nullptr) return;
  // Detached first, so that whatever runs during the teardown finds no backend and returns early.
  SetBackendOf(window, nullptr);
  const gpointer tag = Tag(state->hwnd);
  // Removes the handlers by the same tag they were connected with. Evaluations still under way are
  // not signals: OnEvaluated and OnAttributes run later and look the window up for themselves.
  g_signal_handlers_disconnect_by_data(state->content, tag);
  g_signal_handlers_disconnect_by_data(state->view, tag);
  g_signal_handlers_disconnect_by_data(state->window, tag);
  webkit_user_content_manager_unregister_script_message_handler(state->content, kMessageHandler);
  // Destroying takes the widgets apart; the references from BackendCreate keep the objects valid
  // until the lines below release them.
  gtk_widget_destroy(state->window);
  g_object_unref(state->window);
  g_object_unref(state->view);
  g_object_unref(state->content);
  delete state;
}

void BackendLoad(Window& window, const std::string& uri) {
  WebViewState* state = BackendOf(window);
  if (state == nullptr) return;
  // Reset here and not only when WebKit reports the start, so a call made right after this
  // function waits for the new page instead of running in the old one.
  state->loaded = false;
  state->failed = false;
  som_asset_t* asset = AssetOf(window);
  const som_passport_t* passport =
      asset != nullptr && asset->isa != nullptr ? asset->isa->asset_get_passport(asset) : nullptr;
  const std::string source = PageBootstrapScript(passport);
  // The manager outlives each page, so without this a second load would inject the bootstrap
  // script twice.
  webkit_user_content_manager_remove_all_scripts(state->content);
  // Runs before any script of the page, so what it defines is ready for them, and only in the top
  // frame, not in embedded ones.
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(state->content, script);
  webkit_user_script_unref(script);
  webkit_web_view_load_uri(state->view, uri.c_str());
}

// Order holds across the load, because the handler that sets loaded also sends off the queue
// before it returns. After a failed load the calls stay queued until a later load succeeds.
void BackendCall(Window& window, const std::string& function, std::string script) {
  WebViewState* state = BackendOf(window);
  if (state == nullptr) return;
  if (state->loaded) {
    Evaluate(*state, function, script);
  } else {
    state->pending.emplace_back(function, std::move(script));
  }
}

}  // namespace platform::ui::detail

namespace platform::ui {

// Has to run before BackendInit, which makes the web context.
void PrepareUiProcess() {
  // With compositing, the web context sets up EGL (without a GPU, Mesa's software rasteriser)
  // when it is made, before anything else can run, and a page's first frame came several tenths
  // of a second after the page had loaded; without it, that set-up runs while the first web
  // process starts. A small page like the launcher's gains nothing from compositing. WebKit reads
  // the variable in this process and its web processes inherit it; the programs the layer starts
  // do not. setenv is safe only while no other thread can read the environment.
  platform::SetProcessOnlyVariable("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
}

}  // namespace platform::ui
