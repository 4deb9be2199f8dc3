// The update check and the launcher's copy of itself in the installation.
#include "updater/updater_window.h"

// STUB: to be written.
void UpdaterWindow::_installRunner() {}
void UpdaterWindow::_updateInstallationInfo() {}
void UpdaterWindow::_checkForUpdate(bool, bool) {}
void UpdaterWindow::_handleGetVersionResponse() {}
