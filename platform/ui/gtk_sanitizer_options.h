// Sanitizer options for an executable that runs GTK and WebKitGTK: the caches those libraries keep
// for the whole process are not leaks of ours. Include in exactly one file of the executable; it
// only matters in sanitizer builds.
#pragma once

// Caches that GTK, its accessibility bridge, fonts, D-Bus and the script engine keep for the process;
// and OpenSSL's process-wide providers and random generators that gRPC's TLS contexts fill, which
// OpenSSL's own exit handler frees while gRPC's threads may still hold them (the launcher ends
// with those threads running).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libatk-bridge-2.0.so\nleak:libpango-1.0.so\nleak:libgtk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libcrypto.so\n";
}
// Whole stacks for allocations, so that those libraries' frames are seen below glib's. Fatal
// signals are left to the process's crash handler, so that a crash ends the process by its signal
// as in a normal build.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
}
