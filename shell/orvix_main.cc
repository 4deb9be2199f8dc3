// The launcher executable: the process entry prepares the UI engine while the process has one
// thread, then hands over to wWinMain with the executable's own instance handle and command line.
#include "platform/ui/gtk_sanitizer_options.h"
#include "platform/ui/process_start.h"
#include "platform/win32/library.h"
#include "platform/win32/process.h"
#include "shell/win_main.h"

int main() {
  platform::ui::PrepareUiProcess();
  return wWinMain(GetModuleHandleW(nullptr), nullptr, GetCommandLineW(), 1 /* SW_SHOWNORMAL */);
}
