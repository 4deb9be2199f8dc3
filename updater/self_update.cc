// The launcher's own update and the restart into the installed launcher.
#include "updater/updater_window.h"

// STUB: to be written.
bool UpdaterWindow::_downloadSelfUpdate() { return false; }
void UpdaterWindow::_onSelfUpdateDownloadComplete(const CURLMsg*) {}
bool UpdaterWindow::_saveSelfUpdate(const void*, std::uint32_t) { return false; }
bool UpdaterWindow::_restart(ErrorInfo&) { return false; }
