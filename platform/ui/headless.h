// Headless mode of the UI engine, for component tests: no display, no web engine. Windows exist
// as records, the loop runs posted messages, pages are not rendered, page function calls are
// captured, and tests act as the page (calling the published native methods) or as the user
// (pressing the close button). Everything else behaves as in the real engine.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/sciter.h"

namespace platform::ui {

// Switches the engine to headless mode; call before SciterExec(SCITER_APP_INIT). The environment
// variable ORVIX_UI_HEADLESS=1 does the same.
void UseHeadlessEngine(bool headless);
bool IsHeadlessEngine();

// A page function call as the page would have received it: the function's name and its argument
// as JavaScript source (the form the real engine evaluates).
struct CapturedPageCall {
  HWND window;
  std::string function;
  std::string argument;
};

// Calls captured so far (all windows), in order; TakeCapturedPageCalls also clears the list.
std::vector<CapturedPageCall> CapturedPageCalls();
std::vector<CapturedPageCall> TakeCapturedPageCalls();

// The URLs loaded into `window`, in order.
std::vector<std::string> LoadedUrls(HWND window);
// Whether the window is shown.
bool IsWindowShown(HWND window);

// As the page: calls the native method `method` of the published class with arguments given as a
// JSON array text (e.g. "[42, true]"). Any thread: the call is posted to the UI thread and runs
// there in order with the window's messages. Runs asynchronously; the result is dropped.
bool InvokePageMethod(HWND window, const std::string& className, const std::string& method,
                      const std::string& argumentsJson);

// As the user: presses the window's close button (posted to the UI thread).
bool PressCloseButton(HWND window);

// The JavaScript source of a value, as the real engine hands it to the page (strings JSON-quoted,
// T_BIG_INT with the suffix "n", maps as object literals in key order of insertion).
std::string ValueToJavaScript(const VALUE& value);

}  // namespace platform::ui
