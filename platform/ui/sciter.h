// The UI engine the launcher's window and page run in: a layer over WebKitGTK that offers the
// engine operations the launcher calls (window with a message delegate, message loop, posted
// messages, packed-resource archive, load-data requests, page function calls, script values and
// the native script class published to the page).
//
// Threads: every function here runs on the UI thread (the thread that called SciterExec with
// SCITER_APP_INIT), except PostMessageW and the Value* functions, which any thread may call.
#pragma once

#include <cstdint>

#include "platform/win32/types.h"

// ---------------------------------------------------------------------------------------------
// Windows, messages and the loop

struct HWND__;
using HWND = HWND__*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using SBOOL = int;
using LPCBYTE = const BYTE*;
using UINT64 = std::uint64_t;
using INT = int;

struct RECT {
  LONG left, top, right, bottom;
};

constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;

// Queues a message for `window` on the UI thread's loop and returns at once; any thread. Messages
// reach the window's delegate in the order posted. WM_QUIT ends SciterExec(SCITER_APP_LOOP) after
// the messages posted before it. FALSE (ERROR_INVALID_WINDOW_HANDLE, nothing queued) when the
// window does not exist or is being destroyed: the caller still owns what the parameters point to.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// A modal message box with one OK button; returns IDOK. Without a display (or in headless mode) it
// writes caption and text to standard error and returns at once.
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_ICONERROR = 0x10;
constexpr int IDOK = 1;
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// The window delegate, called on the UI thread for every message of the window: posted messages,
// WM_CLOSE from the close button, WM_DESTROY. `handled` starts false; unless the delegate sets it,
// the engine's own handling follows (WM_CLOSE destroys the window).
using SciterWindowDelegate = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                         LPVOID param, SBOOL* handled);

constexpr UINT SW_MAIN = 0x80;  // the main window: its destruction ends the message loop

// Creates a top-level window, hidden until shown. `frame` null: the engine's default size,
// centred on the screen. Null when the engine is not initialised.
//
// A window is destroyed by its close button (WM_CLOSE not handled), by
// SciterWindowExec(SCITER_WINDOW_SET_STATE, 0, 1) or by SciterExec(SCITER_APP_SHUTDOWN). On
// destruction, in this order: further posts to it fail; messages still queued for it are delivered
// to the delegate (so every posted lParam reaches its owner; page calls made then are dropped);
// the delegate receives WM_DESTROY; the host callback receives SC_ENGINE_DESTROYED exactly once;
// for a SW_MAIN window the message loop ends.
HWND SciterCreateWindow(UINT creationFlags, const RECT* frame, SciterWindowDelegate delegate,
                        LPVOID delegateParam, HWND parent);

constexpr UINT SCITER_APP_LOOP = 1;      // run the message loop until WM_QUIT or the main window ends
constexpr UINT SCITER_APP_INIT = 2;      // initialise the engine; the calling thread is the UI thread
constexpr UINT SCITER_APP_SHUTDOWN = 3;  // destroy the windows left and release the engine
// Returns 0 on success, -1 when the engine cannot start (no display and not headless).
std::intptr_t SciterExec(UINT command, UINT_PTR p1, UINT_PTR p2);

// SCITER_WINDOW_SET_STATE with (1, 0) shows the window, with (0, 1) destroys it.
constexpr UINT SCITER_WINDOW_SET_STATE = 1;
std::intptr_t SciterWindowExec(HWND window, UINT command, UINT_PTR p1, UINT_PTR p2);

// Loads a page into the window: "this://app/PATH" is answered through the host callback's
// SC_LOAD_DATA (see SciterDataReady); "home://PATH" is PATH relative to the executable's folder;
// "file://" URLs load as they are. Page functions called before the page has loaded (and after a
// new load starts, until it has loaded) wait and run in the order called. FALSE for a bad window,
// and for a "home://" or "file://" page that does not exist, which leaves the current page shown.
BOOL SciterLoadFile(HWND window, LPCWSTR url);

// ---------------------------------------------------------------------------------------------
// Host callbacks

constexpr UINT SC_LOAD_DATA = 0x01;
constexpr UINT SC_DATA_LOADED = 0x02;
constexpr UINT SC_ATTACH_BEHAVIOR = 0x04;
constexpr UINT SC_ENGINE_DESTROYED = 0x05;
constexpr UINT SC_POSTED_NOTIFICATION = 0x06;
constexpr UINT SC_GRAPHICS_CRITICAL_FAILURE = 0x07;

constexpr UINT LOAD_OK = 0;
constexpr UINT LOAD_DISCARD = 1;

struct SCITER_CALLBACK_NOTIFICATION {
  UINT code;
  HWND hwnd;
};

// SC_LOAD_DATA: the engine needs the data behind `uri`. The host answers LOAD_OK after handing the
// bytes over with SciterDataReady (or without, to let the engine load the URL itself), or
// LOAD_DISCARD to fail the request.
struct SCN_LOAD_DATA : SCITER_CALLBACK_NOTIFICATION {
  LPCWSTR uri;        // zero-terminated, valid during the callback
  LPCBYTE outData;    // unused by this engine
  UINT outDataSize;   // unused by this engine
  UINT dataType;
  LPVOID requestId;
  void* principal;
  void* initiator;
};

struct SCN_ATTACH_BEHAVIOR : SCITER_CALLBACK_NOTIFICATION {
  void* element;
  const char* behaviorName;
  void* elementProc;
  LPVOID elementTag;
};

struct SCN_ENGINE_DESTROYED : SCITER_CALLBACK_NOTIFICATION {};

using SciterHostCallback = UINT (*)(SCITER_CALLBACK_NOTIFICATION* notification, LPVOID param);

// Sets the window's host callback (one per window; a second call replaces the first).
void SciterSetCallback(HWND window, SciterHostCallback callback, LPVOID param);

// Inside SC_LOAD_DATA for `uri`: the bytes answer the request (copied). FALSE outside a request.
BOOL SciterDataReady(HWND window, LPCWSTR uri, LPCBYTE data, UINT dataLength);

// ---------------------------------------------------------------------------------------------
// Packed-resource archive
//
// Our own format, written by tools/pack_ui_archive from a folder: "OXAR" magic, item count, then
// per item (path as UTF-8 in lower case, offset, length), then the data; little-endian. Paths are
// looked up ignoring ASCII case.

struct SciterArchive;
using HSARCHIVE = SciterArchive*;

// Opens an archive over `data` (not copied: it must outlive the handle). Null when malformed.
HSARCHIVE SciterOpenArchive(LPCBYTE data, UINT dataLength);
// The item's bytes and length; FALSE (length 0) when there is no such item.
BOOL SciterGetArchiveItem(HSARCHIVE archive, LPCWSTR path, LPCBYTE* data, UINT* dataLength);
BOOL SciterCloseArchive(HSARCHIVE archive);

// ---------------------------------------------------------------------------------------------
// Script values
//
// A value is {type, unit, data}; strings, arrays, maps and error strings own heap data that
// ValueClear releases. Values cross to the page as JavaScript: T_BIG_INT arrives as a BigInt.

struct VALUE {
  UINT t;
  UINT u;
  UINT64 d;
};
using SCITER_VALUE_RAW = VALUE;

enum VALUE_TYPE : UINT {
  T_UNDEFINED = 0,
  T_NULL = 1,
  T_BOOL = 2,
  T_INT = 3,
  T_FLOAT = 4,
  T_STRING = 5,
  T_ARRAY = 9,
  T_MAP = 10,
  T_BIG_INT = 18,
};
enum VALUE_UNIT_TYPE_STRING : UINT {
  UT_STRING_STRING = 0,
  UT_STRING_ERROR = 1,  // an error string: a script method's failure, or a page function's error
};
enum VALUE_STRING_CVT_TYPE : UINT {
  CVT_SIMPLE = 0,  // the plain text form ("42", "true", "abc")
};

constexpr UINT HV_OK = 0;
constexpr UINT HV_BAD_PARAMETER = 1;
constexpr UINT HV_INCOMPATIBLE_TYPE = 2;

UINT ValueInit(VALUE* value);
UINT ValueClear(VALUE* value);
UINT ValueCopy(VALUE* destination, const VALUE* source);
UINT ValueType(const VALUE* value, UINT* type, UINT* units);
UINT ValueIntData(const VALUE* value, INT* data);
UINT ValueIntDataSet(VALUE* value, INT data, UINT type, UINT units);
UINT ValueInt64Data(const VALUE* value, LONGLONG* data);
UINT ValueInt64DataSet(VALUE* value, LONGLONG data, UINT type, UINT units);
UINT ValueFloatData(const VALUE* value, double* data);
UINT ValueFloatDataSet(VALUE* value, double data, UINT type, UINT units);
// The string's UTF-16 text; valid while the value is unchanged.
UINT ValueStringData(const VALUE* value, LPCWSTR* chars, UINT* numChars);
UINT ValueStringDataSet(VALUE* value, LPCWSTR chars, UINT numChars, UINT units);
// Map: sets `key` (a string value) to a copy of `item`; a non-map value becomes an empty map first.
UINT ValueSetValueToKey(VALUE* value, const VALUE* key, const VALUE* item);
// Array: sets element n to a copy of `item`, growing the array with undefined values.
UINT ValueNthElementValueSet(VALUE* value, INT n, const VALUE* item);
UINT ValueElementsCount(const VALUE* value, INT* count);
UINT ValueNthElementValue(const VALUE* value, INT n, VALUE* item);
UINT ValueGetValueOfKey(const VALUE* value, const VALUE* key, VALUE* item);
// Converts the value in place to a string value of its text form.
UINT ValueToString(VALUE* value, UINT how);

// ---------------------------------------------------------------------------------------------
// Page functions

// Calls the page's global function `functionName` with the arguments. The call is queued and runs
// in order once the page has loaded; `result` (when given) receives undefined. A script error is
// written to standard error as "script error in NAME: TEXT". FALSE for a bad window.
BOOL SciterCall(HWND window, LPCSTR functionName, UINT argc, const VALUE* argv, VALUE* result);

// ---------------------------------------------------------------------------------------------
// Native script class
//
// The window's element event handler is asked (HANDLE_SOM, SOM_GET_ASSET) for the window's asset
// when a page starts loading; its passport's methods are published to the page as
// `Window.this.<passport name>.<method>(...)`. A method call from the page runs the native method on
// the UI thread; the page's call returns a Promise that resolves with the result, or rejects with
// the text of an error-string result.

using som_atom_t = UINT64;
struct som_asset_t;
struct som_passport_t;

struct som_asset_class_t {
  long (*asset_add_ref)(som_asset_t* thing);
  long (*asset_release)(som_asset_t* thing);
  long (*asset_get_interface)(som_asset_t* thing, const char* name, void** out);
  som_passport_t* (*asset_get_passport)(som_asset_t* thing);
};

struct som_asset_t {
  som_asset_class_t* isa;
};

using SOM_VALUE = VALUE;
using som_method_t = SBOOL (*)(som_asset_t* thing, UINT argc, const SOM_VALUE* argv,
                               SOM_VALUE* result);

struct som_method_def_t {
  void* reserved;
  som_atom_t name;
  std::size_t params;
  som_method_t func;
};

struct som_passport_t {
  UINT64 flags;
  som_atom_t name;
  const som_method_def_t* methods;
  std::size_t n_methods;
  const void* properties;
  std::size_t n_properties;
};

// The atom of a name: the same name gives the same atom for the life of the process.
som_atom_t SciterAtomValue(const char* name);
// The name of an atom; null for an unknown atom.
const char* SciterAtomNameCB(som_atom_t atom);

// ---------------------------------------------------------------------------------------------
// Element events

struct HELEMENT__;
using HELEMENT = HELEMENT__*;

constexpr UINT HANDLE_SOM = 0x8000;
constexpr UINT HANDLE_ALL = 0xFFFF;

enum SOM_EVENTS : UINT { SOM_GET_PASSPORT = 0, SOM_GET_ASSET = 1 };

struct SOM_PARAMS {
  UINT cmd;
  union {
    som_passport_t* passport;
    som_asset_t* asset;
  } data;
};

// Returns TRUE when the event was handled.
using ElementEventProc = SBOOL (*)(LPVOID tag, HELEMENT element, UINT eventGroup, LPVOID params);

// Attaches the window's element event handler for the event groups in `subscription`.
BOOL SciterWindowAttachEventHandler(HWND window, ElementEventProc handler, LPVOID tag,
                                    UINT subscription);
