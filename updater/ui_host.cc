// The window as the UI engine's host: page data from the built-in archive.
#include "updater/updater_window.h"

// STUB: to be written.
HSARCHIVE g_uiArchive = nullptr;
HINSTANCE g_instance = nullptr;
bool GetUiArchiveItem(LPCWSTR, LPCBYTE*, UINT*) { return false; }
bool LoadHtmlResource(LPCWSTR, LPCBYTE*, UINT*) { return false; }
UINT UpdaterWindow::on_load_data(SCN_LOAD_DATA*) { return LOAD_OK; }
UINT UpdaterWindow::on_data_loaded(SCITER_CALLBACK_NOTIFICATION*) { return 0; }
UINT UpdaterWindow::on_attach_behavior(SCN_ATTACH_BEHAVIOR*) { return 0; }
UINT UpdaterWindow::on_engine_destroyed(SCITER_CALLBACK_NOTIFICATION*) { return 0; }
UINT UpdaterWindow::on_posted_notification(SCITER_CALLBACK_NOTIFICATION*) { return 0; }
void UpdaterWindow::on_graphics_critical_failure(SCITER_CALLBACK_NOTIFICATION*) {}
