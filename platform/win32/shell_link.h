// A minimal component model (per-thread initialisation, one in-process class) and the shell
// link object it offers. A saved link is a freedesktop desktop entry (Type=Application), so that
// menus and desktops show and start it; a link name ending in ".lnk" is stored under the same
// name with ".desktop" in its place. See platform/README.md, "Shell links".
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/types.h"

// ---------------------------------------------------------------------------------------------
// Component model

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Objects are released through Release, never deleted through an interface.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// Initialises the model for the calling thread: S_OK the first time, S_FALSE for every further
// call with the same concurrency model (each one wants its CoUninitialize), RPC_E_CHANGED_MODE
// for the other model, E_INVALIDARG for a non-null `reserved` or unknown flags.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
// Undoes one successful CoInitializeEx of the calling thread; extra calls do nothing.
void CoUninitialize();

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Creates an object of an in-process class and returns the interface asked for. `*object` is
// null on failure: E_POINTER (no `object`), CO_E_NOTINITIALIZED (the calling thread has not
// initialised the model), CLASS_E_NOAGGREGATION (`outer` given), REGDB_E_CLASSNOTREG (a class
// other than CLSID_ShellLink, or a context without CLSCTX_INPROC_SERVER), E_NOINTERFACE.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* outer, DWORD context, REFIID riid,
                         LPVOID* object);

// ---------------------------------------------------------------------------------------------
// Shell link

// {00021401-0000-0000-C000-000000000046}
inline constexpr CLSID CLSID_ShellLink = {
    0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {000214F9-0000-0000-C000-000000000046}
inline constexpr IID IID_IShellLinkW = {
    0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {0000010C-0000-0000-C000-000000000046}
inline constexpr IID IID_IPersist = {
    0x0000010C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {0000010B-0000-0000-C000-000000000046}
inline constexpr IID IID_IPersistFile = {
    0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct WIN32_FIND_DATAW;

constexpr DWORD SLGP_SHORTPATH = 0x1;
constexpr DWORD SLGP_UNCPRIORITY = 0x2;
constexpr DWORD SLGP_RAWPATH = 0x4;

// The link's fields. Paths (target, working directory, icon) are DOS paths; a relative one is
// taken from the current folder, and each must have a POSIX form in UTF-8 without control
// characters other than tab, line feed and carriage return (else E_INVALIDARG). The target must
// not contain "=" (a desktop entry's program cannot). Null texts give E_INVALIDARG; an empty
// working directory or icon clears it. The Get calls copy at most `size` - 1 units and a
// terminator (E_INVALIDARG for no buffer or a size below 1).
struct IShellLinkW : IUnknown {
  // `findData` is not filled and must be null; `flags` are ignored. S_FALSE when there is no
  // target.
  virtual HRESULT GetPath(LPWSTR file, int size, WIN32_FIND_DATAW* findData, DWORD flags) = 0;
  virtual HRESULT GetDescription(LPWSTR name, int size) = 0;
  virtual HRESULT SetDescription(LPCWSTR name) = 0;
  virtual HRESULT GetWorkingDirectory(LPWSTR dir, int size) = 0;
  virtual HRESULT SetWorkingDirectory(LPCWSTR dir) = 0;
  // The arguments as one Windows command-line text (split with CommandLineToArgvW's rules).
  virtual HRESULT GetArguments(LPWSTR args, int size) = 0;
  virtual HRESULT SetArguments(LPCWSTR args) = 0;
  virtual HRESULT GetIconLocation(LPWSTR iconPath, int size, int* iconIndex) = 0;
  virtual HRESULT SetIconLocation(LPCWSTR iconPath, int iconIndex) = 0;
  virtual HRESULT SetPath(LPCWSTR file) = 0;

 protected:
  ~IShellLinkW() = default;
};

struct IPersist : IUnknown {
  virtual HRESULT GetClassID(CLSID* classId) = 0;

 protected:
  ~IPersist() = default;
};

constexpr DWORD STGM_READ = 0x0;

struct IPersistFile : IPersist {
  // S_OK when the link changed since it was last loaded or saved to its current file, else
  // S_FALSE.
  virtual HRESULT IsDirty() = 0;
  // Reads a desktop entry (`mode` is ignored) and makes `fileName` the current file.
  virtual HRESULT Load(LPCOLESTR fileName, DWORD mode) = 0;
  // Writes the desktop entry atomically (a temporary file renamed over an existing link), mode
  // 0755. A null `fileName` saves to the current file; with `remember` the name becomes the
  // current file.
  virtual HRESULT Save(LPCOLESTR fileName, BOOL remember) = 0;
  virtual HRESULT SaveCompleted(LPCOLESTR fileName) = 0;
  // The current file as a CoTaskMemFree'd text; S_FALSE and null when there is none.
  virtual HRESULT GetCurFile(LPOLESTR* fileName) = 0;

 protected:
  ~IPersistFile() = default;
};

namespace platform {

// The file a link name is stored in: a name ending in ".lnk" (any case) with ".desktop" in place
// of ".lnk"; any other name as it is. Save, Load and DeleteFileW all go through this.
std::u16string LinkStoragePath(std::u16string_view linkPath);

// The icon a link whose icon location is not an image (png, svg, xpm, ico) shows: the standard
// name of the freedesktop icon naming scheme for programs.
inline constexpr char kExecutableIconName[] = "application-x-executable";

}  // namespace platform
