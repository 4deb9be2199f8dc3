// The script class UpdaterWindow the page calls.
#include "updater/updater_window.h"

// STUB: to be written.
som_passport_t* UpdaterWindow::GetScriptPassport() { return nullptr; }
bool UpdaterWindow::handleElementEvent(HELEMENT, UINT, LPVOID) { return false; }
bool UpdaterWindow::checkForUpdate() { return true; }
bool UpdaterWindow::updateNow() { return true; }
bool UpdaterWindow::playNow() { return true; }
bool UpdaterWindow::deleteCache() { return true; }
bool UpdaterWindow::setBuildVariantName(const VALUE&) { return true; }
bool UpdaterWindow::loginByUsername(const VALUE&, const VALUE&) { return true; }
bool UpdaterWindow::loginByEmail(const VALUE&) { return true; }
bool UpdaterWindow::loginByMobile(const VALUE&) { return true; }
bool UpdaterWindow::confirmEmailOtp(const VALUE&, const VALUE&) { return true; }
bool UpdaterWindow::confirmMobileOtp(const VALUE&, const VALUE&) { return true; }
bool UpdaterWindow::logout() { return true; }
bool UpdaterWindow::reload() { return true; }
bool UpdaterWindow::openInExplorer(const VALUE&) { return true; }
bool UpdaterWindow::promptRestart() { return true; }
bool UpdaterWindow::promptCleanUpStorage() { return true; }
bool UpdaterWindow::promptUninstallApps() { return true; }
