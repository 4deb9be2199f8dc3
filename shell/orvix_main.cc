// The launcher executable: the process entry hands over to wWinMain with the executable's own
// instance handle and command line.
#include "platform/ui/gtk_sanitizer_options.h"
#include "platform/win32/library.h"
#include "platform/win32/process.h"
#include "shell/win_main.h"

int main() {
  return wWinMain(GetModuleHandleW(nullptr), nullptr, GetCommandLineW(), 1 /* SW_SHOWNORMAL */);
}
