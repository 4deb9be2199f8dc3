// Status values, page events and update failures.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/win32/text.h"
#include "shell/exports.h"
#include "shell/log.h"
#include "telemetry/log_attribute.h"
#include "telemetry/remote_logger.h"
#include "updater/updater_window.h"

namespace {

// The length is a count of UTF-16 units, not bytes, and the text need not end in a null.
void SetString(VALUE* value, std::u16string_view text) {
  ValueStringDataSet(value, text.data(), static_cast<UINT>(text.size()), UT_STRING_STRING);
}

void SetUtf8String(VALUE* value, std::string_view text) {
  SetString(value, platform::Utf8ToUtf16(text));
}

// A fresh ScriptValue becomes a map with its first key. The payloads the tests expect list the
// keys in the order they were set.
void SetKey(VALUE* map, const char16_t* key, const VALUE& item) {
  ScriptValue keyValue;
  SetString(&keyValue.value, key);
  ValueSetValueToKey(map, &keyValue.value, &item);
}

void SetIntKey(VALUE* map, const char16_t* key, std::int32_t number) {
  ScriptValue item;
  ValueIntDataSet(&item.value, number, T_INT, 0);
  SetKey(map, key, item.value);
}

void SetTextKey(VALUE* map, const char16_t* key, std::string_view text) {
  ScriptValue item;
  SetUtf8String(&item.value, text);
  SetKey(map, key, item.value);
}

void SetWideTextKey(VALUE* map, const char16_t* key, std::u16string_view text) {
  ScriptValue item;
  SetString(&item.value, text);
  SetKey(map, key, item.value);
}

std::string ToString(const std::u8string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// The value's plain text form, taken from a copy.
std::u16string PlainText(const VALUE& value) {
  ScriptValue copy;
  ValueCopy(&copy.value, &value);
  // Converts in place, hence the copy: the caller still passes the original to the page after
  // logging it.
  ValueToString(&copy.value, CVT_SIMPLE);
  LPCWSTR chars = nullptr;
  UINT count = 0;
  // chars points into copy, so the text must be copied out before copy goes out of scope. A value
  // without string data gives an empty result.
  if (ValueStringData(&copy.value, &chars, &count) != HV_OK || chars == nullptr) return {};
  return std::u16string(chars, count);
}

}  // namespace

// An unchanged value is not filtered out: setting the same status twice logs and posts twice. The
// new status is stored at once, while the page learns of it only when the posted message is
// handled.
void UpdaterWindow::_setStatus(std::int32_t status) {
  LogDebug("Changing Status from %d to %d.", _status.load(), status);
  _status = status;
  ScriptValue value;
  ValueIntDataSet(&value.value, status, T_INT, 0);
  _postEvent("onStatusChanged", std::move(value.value));
}

void UpdaterWindow::_setSelfUpdateError(std::int32_t error) {
  LogDebug("Changing SelfUpdateError from %d to %d.", _selfUpdateError, error);
  _selfUpdateError = error;
  ScriptValue value;
  ValueIntDataSet(&value.value, error, T_INT, 0);
  _postEvent("onSelfUpdateErrorChanged", std::move(value.value));
}

void UpdaterWindow::_setAuthenticationStatus(std::int32_t status, std::int32_t errorCode,
                                             std::string_view errorMessage) {
  LogDebug("Changing AuthenticationStatus from %d to %d.", _authenticationStatus.statusCode,
           status);
  _authenticationStatus.statusCode = status;
  _authenticationStatus.errorCode = errorCode;
  _authenticationStatus.errorMessage.assign(errorMessage);
  ScriptValue value;
  SetIntKey(&value.value, u"statusCode", status);
  SetIntKey(&value.value, u"errorCode", errorCode);
  SetTextKey(&value.value, u"errorMessage", _authenticationStatus.errorMessage);
  _postEvent("onAuthenticationStatusChanged", std::move(value.value));
}

void UpdaterWindow::_notifyReserveDiskSpacePercentDone(std::int32_t percent) {
  // Only a repeat of the last value is dropped, so a fall back to 0 after 100 still reaches the
  // page.
  if (percent == _lastReserveDiskSpacePercent) return;
  _lastReserveDiskSpacePercent = percent;
  ScriptValue value;
  ValueIntDataSet(&value.value, percent, T_INT, 0);
  _postEvent("onReserveDiskSpacePercentDone", std::move(value.value));
}

// Hands the value to the window's thread and returns without waiting. The name travels as a bare
// pointer and is read only when the message is handled, so it must stay valid until then; the
// callers here pass string literals.
void UpdaterWindow::_postEvent(const char* name, VALUE&& value) {
  auto* heapValue = new ScriptValue;
  // A plain struct copy takes over the payload. ValueInit then blanks the source without releasing
  // anything, which leaves heapValue as the only owner.
  heapValue->value = value;
  ValueInit(&value);
  if (!PostMessageW(_hwnd, WM_USER, reinterpret_cast<WPARAM>(name),
                    reinterpret_cast<LPARAM>(heapValue))) {
    // The window is gone: nobody else will free the value.
    delete heapValue;
  }
}

LRESULT UpdaterWindow::_onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                        SBOOL*) {
  if (message == WM_CLOSE) {
    // The worker shuts the completion queue down at its next pass: it is the only thread that
    // starts calls, and a call started on a queue already shut down aborts the process.
    _closing = true;
  } else if (message == WM_USER) {
    const char* name = reinterpret_cast<const char*>(wParam);
    auto* value = reinterpret_cast<ScriptValue*>(lParam);
    const std::string_view event(name);
    if (event != "onDownloadStatsChanged" && event != "onReserveDiskSpacePercentDone") {
      LogDebug("invoking %s with parameter %ls.", name, PlainText(value->value).c_str());
    }
    // A page function that fails must neither skip the delete below nor let its exception leave
    // the window procedure.
    try {
      ScriptValue result;
      result.value = CallGlobalScriptFunction(window, name, value->value);
    } catch (const std::runtime_error& error) {
      LogError("Calling the page's %s failed: %s", name, error.what());
    }
    delete value;
  }
  return 0;
}

VALUE CallGlobalScriptFunction(HWND window, const char* name, const VALUE& argument) {
  VALUE result;
  ValueInit(&result);
  SciterCall(window, name, 1, &argument, &result);
  UINT type = T_UNDEFINED;
  UINT units = 0;
  ValueType(&result, &type, &units);
  // A script error comes back as a string whose units mark it as an error; an ordinary string is
  // returned as a normal result.
  if (type == T_STRING && units == UT_STRING_ERROR) {
    LPCWSTR chars = nullptr;
    UINT count = 0;
    std::string text;
    // The text is copied out before ValueClear, because chars points into result. Without readable
    // text the exception is still thrown, with an empty message.
    if (ValueStringData(&result, &chars, &count) == HV_OK && chars != nullptr) {
      text = ToString(WStringToUTF8(std::u16string_view(chars, count)));
    }
    ValueClear(&result);
    throw std::runtime_error(text);
  }
  return result;
}

void UpdaterWindow::_notifyUpdateFailed(UpdateFailure& failure) {
  // No transfer of the patch survives the failure.
  _downloadQueue.Clear();
  _closeOpenArchives();

  const std::u16string_view subject = NtPathToDosView(failure.subject);
  ScriptValue payload;
  SetIntKey(&payload.value, u"attemptedAction", failure.attemptedAction);
  SetIntKey(&payload.value, u"cannotProceedReason", failure.cannotProceedReason);
  SetTextKey(&payload.value, u"failedMethod", failure.failedMethod);
  SetIntKey(&payload.value, u"errorCode", failure.errorCode);
  SetTextKey(&payload.value, u"errorDetails", failure.errorDetails);
  SetWideTextKey(&payload.value, u"subject", subject);

  // The code goes through a 32-bit unsigned type first, so -1073741790 prints as 3221225506;
  // widening it directly would extend the sign to 64 bits. Length is in bytes, so half of it is
  // the number of characters, and the precision is needed because a UNICODE_STRING need not end in
  // a null.
  LogError(
      "Update failed, attemptedAction: %d, cannotProceedReason: %d, failedMethod: %s, errorCode: "
      "%llu, errorDetails: %s, subject: %.*ls",
      failure.attemptedAction, failure.cannotProceedReason, failure.failedMethod.c_str(),
      static_cast<unsigned long long>(static_cast<std::uint32_t>(failure.errorCode)),
      failure.errorDetails.c_str(), static_cast<int>(failure.subject.Length / 2),
      failure.subject.Buffer != nullptr ? failure.subject.Buffer : u"");

  // Posted ahead of the status change, so the page already has the details when it hears of
  // STATUS_UPDATE_FAILED.
  _postEvent("onUpdateFailure", std::move(payload.value));

  LogDebug("Transitioning to STATUS_UPDATE_FAILED because _notifyUpdateFailed() was called.");
  _setStatus(STATUS_UPDATE_FAILED);

  // Names outside the enumerations (a record that holds no failure) are not settled.
  const char* actionName = AttemptedActionName(failure.attemptedAction);
  const char* reasonName = CannotProceedReasonIssueName(failure.cannotProceedReason);
  const std::string errorCode = std::to_string(failure.errorCode);
  ScopedLogAttribute actionAttribute("attemptedAction", actionName ? actionName : "Unknown");
  ScopedLogAttribute methodAttribute("failedMethod", failure.failedMethod);
  ScopedLogAttribute codeAttribute("errorCode", errorCode);
  ScopedLogAttribute detailsAttribute("errorDetails", failure.errorDetails);
  // The optional lets the attribute be created conditionally and still live until the function
  // ends. Declared inside the if, it would be gone before ReportIssue runs.
  std::optional<ScopedLogAttribute> subjectAttribute;
  if (!subject.empty()) subjectAttribute.emplace("subject", subject);
  RemoteLogger::ReportIssue(4, "Update Failed", reasonName ? reasonName : "Unknown", "");
}

// Sends the stored state again without changing it. The setters are not used because they would
// also log a change that did not happen.
void UpdaterWindow::_reload() {
  ScriptValue status;
  ValueIntDataSet(&status.value, _status, T_INT, 0);
  _postEvent("onStatusChanged", std::move(status.value));

  ScriptValue authentication;
  SetIntKey(&authentication.value, u"statusCode", _authenticationStatus.statusCode);
  SetIntKey(&authentication.value, u"errorCode", _authenticationStatus.errorCode);
  SetTextKey(&authentication.value, u"errorMessage", _authenticationStatus.errorMessage);
  _postEvent("onAuthenticationStatusChanged", std::move(authentication.value));

  ScriptValue selfUpdateError;
  ValueIntDataSet(&selfUpdateError.value, _selfUpdateError, T_INT, 0);
  _postEvent("onSelfUpdateErrorChanged", std::move(selfUpdateError.value));

  // As after a check: the names listed are the keys the page sends back.
  _postBuildVariantList();
}
