// The window as the UI engine's host: page data from the built-in archive.
#include <string_view>

#include "updater/updater_window.h"

HSARCHIVE g_uiArchive = nullptr;
HINSTANCE g_instance = nullptr;

namespace {

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool GetUiArchiveItem(LPCWSTR path, LPCBYTE* data, UINT* length) {
  *data = nullptr;
  *length = 0;
  if (g_uiArchive == nullptr) return false;
  // An empty item counts as missing, and both outputs are cleared again so that a failure leaves
  // no stale pointer.
  if (!SciterGetArchiveItem(g_uiArchive, path, data, length) || *length == 0) {
    *data = nullptr;
    *length = 0;
    return false;
  }
  return true;
}

bool LoadHtmlResource(LPCWSTR, LPCBYTE* data, UINT* length) {
  // The executable carries no resources of its own.
  *data = nullptr;
  *length = 0;
  return false;
}

UINT UpdaterWindow::on_load_data(SCN_LOAD_DATA* notification) {
  const std::u16string_view uri(notification->uri);
  LPCBYTE data = nullptr;
  UINT length = 0;

  if (StartsWith(uri, u"res:")) {
    std::u16string_view name = uri.substr(4);
    if (StartsWith(name, u"//")) name.remove_prefix(2);
    if (!LoadHtmlResource(name.data(), &data, &length)) return LOAD_DISCARD;
    SciterDataReady(notification->hwnd, notification->uri, data, length);
    return LOAD_OK;
  }

  if (StartsWith(uri, u"this://app/")) {
    std::u16string_view path = uri.substr(11);
    // "this://app//x" names the same item as "this://app/x".
    if (StartsWith(path, u"//")) {
      path.remove_prefix(2);
    } else if (StartsWith(path, u"/")) {
      path.remove_prefix(1);
    }
    if (!GetUiArchiveItem(path.data(), &data, &length)) return LOAD_DISCARD;
    SciterDataReady(notification->hwnd, notification->uri, data, length);
    return LOAD_OK;
  }

  return LOAD_OK;
}

UINT UpdaterWindow::on_data_loaded(SCITER_CALLBACK_NOTIFICATION*) { return 0; }

UINT UpdaterWindow::on_attach_behavior(SCN_ATTACH_BEHAVIOR*) { return 0; }

UINT UpdaterWindow::on_engine_destroyed(SCITER_CALLBACK_NOTIFICATION*) {
  _hwnd = nullptr;
  // Release() may free this object, so _hwnd is cleared first and no member is touched afterwards.
  Release();
  return 0;
}

UINT UpdaterWindow::on_posted_notification(SCITER_CALLBACK_NOTIFICATION*) { return 0; }

void UpdaterWindow::on_graphics_critical_failure(SCITER_CALLBACK_NOTIFICATION*) {}
