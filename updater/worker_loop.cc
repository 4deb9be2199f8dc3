// The worker thread: start-up, the polling loop, transfers, download figures.
#include "updater/updater_window.h"

// STUB: to be written.
void UpdaterWindow::_threadMain() {}
void UpdaterWindow::_run() {}
void UpdaterWindow::_processCURL() {}
void UpdaterWindow::_notifyDownloadStatsChanged(std::int64_t) {}
bool UpdaterWindow::_updateIsInProgress() { return false; }
