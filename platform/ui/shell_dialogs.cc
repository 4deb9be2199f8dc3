// Message boxes and the restart question: GTK dialogs when the real engine's display is up on the
// calling thread, standard error otherwise.
#include "platform/ui/shell_dialogs.h"

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/ui/engine_internal.h"
#include "platform/ui/headless.h"
#include "platform/win32/text.h"

// Shows modal GTK dialogs and turns the user's choice into Win32-style results. Both entry points
// convert their UTF-16 text first, then ask DialogsAvailable; without a display they print to
// standard error and return at once with a fixed answer. A Yes to the restart question also spawns
// the reboot command.
extern char** environ;

namespace {

// A null pointer gives an empty string, so a caller may leave out text or caption.
std::string Utf8(LPCWSTR text) { return text == nullptr ? std::string() : platform::Utf16ToUtf8Lossy(text); }

bool DialogsAvailable() {
  return !platform::ui::IsHeadlessEngine() && platform::ui::detail::BackendDisplayUp();
}

GtkWindow* Owner(HWND owner) {
  return static_cast<GtkWindow*>(platform::ui::detail::BackendToplevel(owner));
}

}  // namespace

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  const std::string body = Utf8(text);
  const std::string title = Utf8(caption);
  if (!DialogsAvailable()) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), body.c_str());
    return IDOK;
  }
  // The body is an argument to the %s format, so a percent sign in it is shown as it stands.
  GtkWidget* dialog = gtk_message_dialog_new(
      Owner(owner), GTK_DIALOG_MODAL,
      (type & MB_ICONERROR) != 0 ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
      body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return IDOK;
}

BOOL RestartDialogEx(HWND owner, LPCWSTR prompt, DWORD, DWORD) {
  const std::string question = Utf8(prompt);
  if (!DialogsAvailable()) {
    std::fprintf(stderr, "%s\n", question.c_str());
    return FALSE;
  }
  GtkWidget* dialog = gtk_message_dialog_new(Owner(owner), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_YES_NO, "%s", question.c_str());
  const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closing the dialog gives a response other than Yes, so it counts as No.
  if (answer != GTK_RESPONSE_YES) return FALSE;
  char program[] = "systemctl";
  char verb[] = "reboot";
  char* argv[] = {program, verb, nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0) {
    // Waiting on a detached thread reaps the child without holding up the caller.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  }
  return TRUE;
}
