// The launcher process's entry and its start-up and shutdown: the gRPC log hook, the five service
// channels, the run identifier, the remote logger, the update log, the window with its page and
// worker, the UI message loop, and at the end either the hand-off to the engine library or a
// graceful shutdown.
#pragma once

#include <google/protobuf/stubs/logging.h>

#include <string>

#include "platform/ui/sciter.h"
#include "platform/win32/types.h"

class UpdaterWindow;

// The process entry. Returns 0 on every road.
int wWinMain(HINSTANCE instance, HINSTANCE previousInstance, LPWSTR commandLine, int showCommand);

// The gRPC runtime's log lines become issues of the remote logger (project 1, type "Error"), with
// the attributes "source_basename" and "source_line"; a fatal line drains the remote logger first.
// Lines logged on the sender thread during its own call are dropped. Installed with
// gpr_set_log_function; the runtime may call it on any of its threads.
void GrpcLogForwarder(struct gpr_log_func_args* args);
// The same for protobuf's log lines (its handler, of any thread); a LOGLEVEL_FATAL line drains the
// remote logger first.
void ProtobufLogForwarder(google::protobuf::LogLevel level, const char* filename, int line,
                          const std::string& message);

// Routes the gRPC runtime's log lines of severity information and up (whatever GRPC_VERBOSITY
// says) and every line of protobuf to the forwarders above. Called once, at the start of
// wWinMain.
void InstallRuntimeLogForwarders();
// Puts back gRPC's own log function with its default verbosity (errors) and the protobuf handler
// that was there before.
void RestoreRuntimeLogHandlers();

// Draws the run identifier into g_runId: srand(time), then 32 characters of [0-9a-z].
void DrawRunId();

// Attaches the window's host callback and element event handler, once per window.
void AttachWindowHandlers(UpdaterWindow* window);
// The engine's host notification procedure for the window.
UINT DispatchHostCallback(SCITER_CALLBACK_NOTIFICATION* notification, LPVOID param);
// The engine's element event procedure for the window; a null tag answers 0.
SBOOL DispatchElementEvent(LPVOID tag, HELEMENT element, UINT eventGroup, LPVOID params);
// SciterWindowExec(window, SCITER_WINDOW_SET_STATE, p1, p2): (1, 0) shows, (0, 1) closes.
void SetWindowState(HWND window, UINT_PTR p1, UINT_PTR p2);

// The hand-off at the end of a run that ends in play (wWinMain passes "qv.dll"): loads the engine
// library, calls its "EntryPoint" with `instance` on this thread and frees it. A library that
// does not load is reported in a message box and the log. Closes the update log either way.
void HandOverToEngineLibrary(HINSTANCE instance, LPCWSTR libraryName);
