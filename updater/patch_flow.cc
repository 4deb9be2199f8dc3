// The patch flow: manifest, local files, archives, transfers; the cache.
#include "updater/updater_window.h"

// STUB: to be written.
void UpdaterWindow::_updateNow(bool) {}
void UpdaterWindow::_downloadManifest(const std::string&, std::int32_t, bool) {}
void UpdaterWindow::_onManifestDownloadComplete(const CURLMsg*) {}
void UpdaterWindow::_performUpdateStepTwo(const BuildVariant&, const Manifest&) {}
void UpdaterWindow::_deleteCache() {}
