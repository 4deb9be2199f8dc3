// Build variants, update information and play.
#include "updater/updater_window.h"

// STUB: to be written.
void UpdaterWindow::_handleGetVersionResponseStep2() {}
void UpdaterWindow::_setBuildVariantName(std::string) {}
void UpdaterWindow::_updateDisplayStatusOrPlayIfMatchesOnlyBuildVariant(const BuildVariant&) {}
bool UpdaterWindow::_onBuildVariantUpToDate(const BuildVariant&) { return false; }
void UpdaterWindow::_displayUpdateInformation(const BuildVariant&, const Manifest&, bool) {}
void UpdaterWindow::_playNow() {}
bool UpdaterWindow::_playNowIfUpToDate(const BuildVariant&) { return false; }
