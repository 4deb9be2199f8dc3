// The script class UpdaterWindow the page calls.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/ui/shell_dialogs.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/process.h"
#include "shell/error_info.h"
#include "shell/exports.h"
#include "shell/log.h"
#include "shell/win_main.h"
#include "updater/updater_window.h"

namespace {

// Counts the terminating NUL, so the longest command line that can be started has 259 characters.
constexpr std::size_t kCommandLineCapacity = 260;

// A string argument as it is; any other value in its plain text form.
std::u16string ArgumentWideText(const VALUE& argument) {
  // Declared at function level because `text` and `chars` may point into it until the result has
  // been built.
  ScriptValue copy;
  const VALUE* text = &argument;
  UINT type = T_UNDEFINED;
  UINT units = 0;
  ValueType(&argument, &type, &units);
  if (type != T_STRING) {
    // Converting a copy leaves the caller's argument with its own type and value.
    ValueCopy(&copy.value, &argument);
    ValueToString(&copy.value, CVT_SIMPLE);
    text = &copy.value;
  }
  LPCWSTR chars = nullptr;
  UINT count = 0;
  if (ValueStringData(text, &chars, &count) != HV_OK || chars == nullptr) return {};
  // Built from pointer and length, so NUL characters inside the string survive. openInExplorer()
  // depends on this to notice them.
  return std::u16string(chars, count);
}

// The argument's text in UTF-8; a high surrogate at the very end ends the text.
std::string ArgumentText(const VALUE& argument) {
  const std::u16string text = ArgumentWideText(argument);
  std::size_t count = text.size();
  // A high surrogate is half of a pair and has no UTF-8 form alone. For the two units 0x0041
  // 0xD83D the count drops from 2 to 1 and only "A" is converted.
  if (count != 0 && text[count - 1] >= 0xD800 && text[count - 1] <= 0xDBFF) --count;
  const std::u8string utf8 = WStringToUTF8(std::u16string_view(text.data(), count));
  return std::string(reinterpret_cast<const char*>(utf8.data()), utf8.size());
}

// `text` between quotes as one argument of a command line: backslashes before a quote, and at
// the end, are doubled and quotes escaped, so that the command line splits back into `text`.
std::u16string QuotedArgument(std::u16string_view text) {
  std::u16string out = u"\"";
  // Length of the run of backslashes directly before the current character. They are already in
  // `out`, so later steps add only the extra ones.
  std::size_t backslashes = 0;
  for (const char16_t c : text) {
    if (c == u'\\') {
      ++backslashes;
    } else if (c == u'"') {
      // A run of n backslashes grows to 2n + 1 before the quote. With one backslash already
      // written, two more are added: the command line parser reads the first two as one backslash
      // and the third as the escape of the quote.
      out.append(backslashes + 1, u'\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  out.append(backslashes, u'\\');
  out.push_back(u'"');
  return out;
}

// Starts a command line the way the shell helpers do; the process is not waited for.
bool StartProcess(std::u16string_view commandLine) {
  // CreateProcessW may write to its command line, so it gets a local, writable copy instead of the
  // caller's view.
  WCHAR buffer[kCommandLineCapacity];
  // Equality is refused too, because one element is needed for the NUL: 259 characters fit, 260 do
  // not.
  if (commandLine.size() >= kCommandLineCapacity) return false;
  commandLine.copy(buffer, commandLine.size());
  buffer[commandLine.size()] = u'\0';
  STARTUPINFOW startup{};
  PROCESS_INFORMATION process{};
  // With no application name given, the program is taken from the first token of the command line,
  // which is why callers quote it.
  if (!CreateProcessW(nullptr, buffer, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  // Closing the handles does not end the new process; it just drops this side's references to it.
  if (process.hProcess != nullptr) CloseHandle(process.hProcess);
  if (process.hThread != nullptr) CloseHandle(process.hThread);
  return true;
}

// A std::runtime_error thrown by a method becomes its error-string result.
SBOOL RunScriptMethod(SOM_VALUE* result, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::runtime_error& error) {
    if (result != nullptr) {
      const std::u16string text = platform::Utf8ToUtf16(error.what());
      // Whatever the value held is released before the error string replaces it.
      ValueClear(result);
      ValueStringDataSet(result, text.data(), static_cast<UINT>(text.size()), UT_STRING_ERROR);
    }
  }
  return TRUE;
}

// A missing argument becomes an undefined value instead of an out-of-range read. That value is
// static because a reference to it is returned.
const VALUE& Argument(UINT argc, const SOM_VALUE* argv, UINT index) {
  static const VALUE undefined{T_UNDEFINED, 0, 0};
  return index < argc && argv != nullptr ? argv[index] : undefined;
}

// The method is a template parameter, so each instance is a plain function whose address fits the
// C method table. The cast undoes the conversion made when handleElementEvent() handed out `this`
// as an asset. The method's bool is dropped.
template <bool (UpdaterWindow::*Method)()>
SBOOL Call0(som_asset_t* thing, UINT, const SOM_VALUE*, SOM_VALUE* result) {
  auto* window = static_cast<UpdaterWindow*>(thing);
  return RunScriptMethod(result, [&] { (window->*Method)(); });
}

// As Call0, with the first script argument passed on. A call without arguments still reaches the
// method, which then gets an undefined value.
template <bool (UpdaterWindow::*Method)(const VALUE&)>
SBOOL Call1(som_asset_t* thing, UINT argc, const SOM_VALUE* argv, SOM_VALUE* result) {
  auto* window = static_cast<UpdaterWindow*>(thing);
  return RunScriptMethod(result, [&] { (window->*Method)(Argument(argc, argv, 0)); });
}

// As Call1 for two arguments, each replaced by undefined on its own when it is absent.
template <bool (UpdaterWindow::*Method)(const VALUE&, const VALUE&)>
SBOOL Call2(som_asset_t* thing, UINT argc, const SOM_VALUE* argv, SOM_VALUE* result) {
  auto* window = static_cast<UpdaterWindow*>(thing);
  return RunScriptMethod(
      result, [&] { (window->*Method)(Argument(argc, argv, 0), Argument(argc, argv, 1)); });
}

// Holds the method table and the passport describing it. The passport stores a pointer to
// `methods` in the same object, so a copied or moved instance would still point into the old one.
struct ScriptClass {
  som_method_def_t methods[16];
  som_passport_t passport;

  // In each entry the number is the count of script parameters and has to agree with the Call
  // template used. A new method also needs the array size and the 16 in the passport raised
  // together.
  ScriptClass()
      : methods{
            {nullptr, SciterAtomValue("checkForUpdate"), 0, Call0<&UpdaterWindow::checkForUpdate>},
            {nullptr, SciterAtomValue("updateNow"), 0, Call0<&UpdaterWindow::updateNow>},
            {nullptr, SciterAtomValue("playNow"), 0, Call0<&UpdaterWindow::playNow>},
            {nullptr, SciterAtomValue("deleteCache"), 0, Call0<&UpdaterWindow::deleteCache>},
            {nullptr, SciterAtomValue("setBuildVariantName"), 1,
             Call1<&UpdaterWindow::setBuildVariantName>},
            {nullptr, SciterAtomValue("loginByUsername"), 2,
             Call2<&UpdaterWindow::loginByUsername>},
            {nullptr, SciterAtomValue("loginByEmail"), 1, Call1<&UpdaterWindow::loginByEmail>},
            {nullptr, SciterAtomValue("loginByMobile"), 1, Call1<&UpdaterWindow::loginByMobile>},
            {nullptr, SciterAtomValue("confirmEmailOtp"), 2,
             Call2<&UpdaterWindow::confirmEmailOtp>},
            {nullptr, SciterAtomValue("confirmMobileOtp"), 2,
             Call2<&UpdaterWindow::confirmMobileOtp>},
            {nullptr, SciterAtomValue("logout"), 0, Call0<&UpdaterWindow::logout>},
            {nullptr, SciterAtomValue("reload"), 0, Call0<&UpdaterWindow::reload>},
            {nullptr, SciterAtomValue("openInExplorer"), 1, Call1<&UpdaterWindow::openInExplorer>},
            {nullptr, SciterAtomValue("promptRestart"), 0, Call0<&UpdaterWindow::promptRestart>},
            {nullptr, SciterAtomValue("promptCleanUpStorage"), 0,
             Call0<&UpdaterWindow::promptCleanUpStorage>},
            {nullptr, SciterAtomValue("promptUninstallApps"), 0,
             Call0<&UpdaterWindow::promptUninstallApps>},
        },
        passport{0, SciterAtomValue("UpdaterWindow"), methods, 16, nullptr, 0} {}
};

}  // namespace

// Makes the file-local helper available as a member, so code outside this file can report errors
// in the same way.
SBOOL UpdaterWindow::_runScriptMethod(SOM_VALUE* result, const std::function<void()>& body) {
  return RunScriptMethod(result, body);
}

// The table is built on the first call, not at program start, and stays alive until exit. The
// returned pointer therefore remains valid, and all windows share one passport.
som_passport_t* UpdaterWindow::GetScriptPassport() {
  static ScriptClass scriptClass;
  return &scriptClass.passport;
}

// Answers the two questions the script engine asks about the object: which class it has and which
// instance it is. Returning false leaves everything else unhandled.
bool UpdaterWindow::handleElementEvent(HELEMENT, UINT eventGroup, LPVOID params) {
  if (eventGroup != HANDLE_SOM || params == nullptr) return false;
  auto* som = static_cast<SOM_PARAMS*>(params);
  switch (som->cmd) {
    case SOM_GET_PASSPORT:
      som->data.passport = GetScriptPassport();
      return true;
    case SOM_GET_ASSET:
      // The implicit conversion to the asset base supplies the pointer that the Call templates
      // later cast back.
      som->data.asset = this;
      return true;
    default:
      return false;
  }
}

// Like most script methods here, this just queues a command and returns at once. The page cannot
// tell from the call whether the command succeeded.
bool UpdaterWindow::checkForUpdate() {
  _commandQueue.emplace(COMMAND_CHECK_FOR_UPDATE);
  return true;
}

bool UpdaterWindow::updateNow() {
  _commandQueue.emplace(COMMAND_UPDATE_NOW);
  return true;
}

bool UpdaterWindow::playNow() {
  _commandQueue.emplace(COMMAND_PLAY_NOW);
  return true;
}

bool UpdaterWindow::deleteCache() {
  _commandQueue.emplace(COMMAND_DELETE_CACHE);
  return true;
}

// The name is turned into a UTF-8 string before it is queued, so the queue never refers to a
// script value that may be gone when the command is handled.
bool UpdaterWindow::setBuildVariantName(const VALUE& name) {
  _commandQueue.emplace(COMMAND_SET_BUILD_VARIANT_NAME, ArgumentText(name));
  return true;
}

// Both texts travel in one command, user name first; whoever handles it has to read them in that
// order.
bool UpdaterWindow::loginByUsername(const VALUE& username, const VALUE& password) {
  _commandQueue.emplace(COMMAND_LOGIN_BY_USERNAME, ArgumentText(username), ArgumentText(password));
  return true;
}

bool UpdaterWindow::loginByEmail(const VALUE& email) {
  _commandQueue.emplace(COMMAND_LOGIN_BY_EMAIL, ArgumentText(email));
  return true;
}

bool UpdaterWindow::loginByMobile(const VALUE& phone) {
  _commandQueue.emplace(COMMAND_LOGIN_BY_MOBILE, ArgumentText(phone));
  return true;
}

bool UpdaterWindow::confirmEmailOtp(const VALUE& email, const VALUE& otp) {
  _commandQueue.emplace(COMMAND_CONFIRM_EMAIL_OTP, ArgumentText(email), ArgumentText(otp));
  return true;
}

bool UpdaterWindow::confirmMobileOtp(const VALUE& phone, const VALUE& otp) {
  _commandQueue.emplace(COMMAND_CONFIRM_MOBILE_OTP, ArgumentText(phone), ArgumentText(otp));
  return true;
}

bool UpdaterWindow::logout() {
  _commandQueue.emplace(COMMAND_LOGOUT);
  return true;
}

// Unlike its neighbours it acts on the window immediately: handlers are attached, then the page is
// loaded, and COMMAND_RELOAD is queued last.
bool UpdaterWindow::reload() {
  AttachWindowHandlers(this);
  SciterLoadFile(_hwnd, u"home://../updater/main.htm");
  _commandQueue.emplace(COMMAND_RELOAD);
  return true;
}

// Runs directly instead of through the queue. Failures are logged and not shown to the page, so
// the return value is true in either case.
bool UpdaterWindow::openInExplorer(const VALUE& path) {
  const std::u16string file = ArgumentWideText(path);
  // The path stays one argument, whatever it holds.
  const std::u16string commandLine = u"\"explorer.exe\" /select," + QuotedArgument(file);
  ErrorInfo error;
  if (file.find(u'\0') != std::u16string::npos) {
    // Cut at its first NUL, the command line would name another file.
    error.SetWin32Error("CreateProcessW", ERROR_INVALID_PARAMETER);
  } else if (commandLine.size() >= kCommandLineCapacity) {
    // A command line that does not fit is not started cut short.
    error.SetWin32Error("swprintf", ERROR_INSUFFICIENT_BUFFER);
  } else if (!StartProcess(commandLine)) {
    // The length was tested above, so StartProcess() can fail here only in CreateProcessW, and the
    // last error belongs to that call.
    error.FromLastError("CreateProcessW");
  } else {
    return true;
  }
  LogError("Failed to open explorer for file %ls, %s returned %d / %s", file.c_str(), error.method,
           error.code, error.MessageText());
  return true;
}

// The system dialog asks the user and starts the restart itself. The answer is not looked at, so
// true does not mean that a restart will follow.
bool UpdaterWindow::promptRestart() {
  RestartDialogEx(
      _hwnd, u"Would you like to restart your computer now?", EWX_REBOOT,
      SHTDN_REASON_MAJOR_OTHER | SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MINOR_INSTALLATION);
  return true;
}

// Explorer is given a settings URI, which opens the matching page of Windows Settings. A failed
// start is ignored.
bool UpdaterWindow::promptCleanUpStorage() {
  StartProcess(u"\"explorer.exe\" ms-settings:storagesense");
  return true;
}

bool UpdaterWindow::promptUninstallApps() {
  StartProcess(u"\"explorer.exe\" ms-settings:appsfeatures");
  return true;
}
