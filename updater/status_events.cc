// Status values, page events and update failures.
#include "updater/updater_window.h"

// STUB: to be written.
void UpdaterWindow::_setStatus(std::int32_t) {}
void UpdaterWindow::_setSelfUpdateError(std::int32_t) {}
void UpdaterWindow::_setAuthenticationStatus(std::int32_t, std::int32_t, std::string_view) {}
void UpdaterWindow::_notifyReserveDiskSpacePercentDone(std::int32_t) {}
void UpdaterWindow::_postEvent(const char*, VALUE&&) {}
LRESULT UpdaterWindow::_onWindowMessage(HWND, UINT, WPARAM, LPARAM, SBOOL*) { return 0; }
VALUE CallGlobalScriptFunction(HWND, const char*, const VALUE&) { return VALUE{}; }
void UpdaterWindow::_notifyUpdateFailed(UpdateFailure&) {}
void UpdaterWindow::_reload() {}
