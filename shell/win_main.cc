// STUB: the process start-up and shutdown.
#include "shell/win_main.h"

int wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return 0; }
