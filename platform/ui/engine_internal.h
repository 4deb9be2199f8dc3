// Internals shared by the engine layer's files: value helpers, the JSON bridge, the window record
// and the real-engine backend over WebKitGTK.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/sciter.h"

namespace platform::ui::detail {

// ---- values (values.cc)

// The value's text form as ValueToString(CVT_SIMPLE) gives it, in UTF-8.
std::string ValueText(const VALUE& value);
// A JSON text as a value: objects become maps (keys in order), integers that fit 32 bits T_INT,
// other numbers T_FLOAT. `out` must be initialised. False (out undefined) for a malformed text.
bool ParseJson(std::string_view text, VALUE* out);
// The value as JSON (undefined -> null, big integers as plain numbers) for replies to the page.
std::string ValueToJson(const VALUE& value);
// A string value's text in UTF-8 (empty for other types).
std::string StringOf(const VALUE& value);
// The item of a map value under the string key `key`; null when missing.
const VALUE* MapItem(const VALUE& map, std::u16string_view key);

// ---- the native class (bridge.cc)

// The script injected at document start: Window.this with close/minimize, the published class
// (when `passport` is set) and the caption drag.
std::string PageBootstrapScript(const som_passport_t* passport);
// Calls method `method` of the class the passport names on `asset`, with the array `args`.
// True with `result` set (possibly an error string) when the method ran; false with `error` set
// when there is no such class or method or the method reports failure.
bool InvokeNativeMethod(som_asset_t* asset, std::string_view className, std::string_view method,
                        const VALUE& args, VALUE* result, std::string* error);

// ---- the engine core (engine.cc), used by the backend

struct Window;
struct WebViewState;  // backend data of a window (webview.cc)

// The live, not dying window behind a handle; null otherwise. UI thread.
std::shared_ptr<Window> FindWindow(HWND window);
HWND HandleOf(const Window& window);
// The close button path: WM_CLOSE to the delegate, then destruction unless handled.
void CloseButtonPressed(HWND window);
// Asks the window's element event handler for the asset (HANDLE_SOM) and keeps a reference on it.
void RefreshAsset(Window& window);
som_asset_t* AssetOf(const Window& window);
// SC_LOAD_DATA for `uri`; the bytes handed over with SciterDataReady go to `data` (`answered`
// tells whether any came). Returns the host's answer (LOAD_DISCARD without a host callback).
UINT RequestLoadData(Window& window, const std::string& uri, std::string* data, bool* answered);
WebViewState* BackendOf(Window& window);
void SetBackendOf(Window& window, WebViewState* state);
// Posts an action to the UI thread's queue for `window`, in order with its messages; false when
// the window is gone or dying. An action still queued when the window goes is dropped.
bool PostAction(HWND window, std::function<void(HWND)> action);

// ---- the real engine (webview.cc)

bool BackendInit();
bool BackendCreate(Window& window, const RECT* frame, HWND parent);
void BackendShow(Window& window);
void BackendDestroy(Window& window);
void BackendLoad(Window& window, const std::string& uri);
void BackendCall(Window& window, const std::string& function, std::string script);
void* BackendToplevel(HWND window);  // the GtkWindow, or null
bool BackendDisplayUp();

}  // namespace platform::ui::detail
