/*
 * Starts the Crashpad handler in a fixed order: running handlers are ended, the handler and
 * database paths are built, the folders below Documents are created, uploads are switched on in
 * the database, and the handler is launched. A path or folder that fails returns false without
 * printing anything; only the launch itself is reported. Neither a failure to end old handlers nor
 * a database that does not open stops the launch.
 */
#include "shell/crash_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/crash/crashpad.h"
#include "platform/settings.h"
#include "shell/error_info.h"
#include "shell/nt_file.h"
#include "shell/nt_path.h"
#include "shell/process.h"

bool StartCrashReporter(const UNICODE_STRING& root) {
  ErrorInfo error;
  KillProcessesByName(u"crashpad_handler.exe", &error);
  // The result of ending old handlers is dropped, so the later calls begin with a clear error.
  error.Reset();

  static constexpr char kHandler[] = "bin/crashpad_handler.exe";
  NtPath handler = JoinNtPath(root, kHandler, sizeof kHandler - 1);
  if (handler.Buffer == nullptr) return false;

  CoTaskMemString documents = GetDocumentsFolder(&error);
  NtPath documentsPath;
  if (!documentsPath.AssignDosPath(documents.get(), &error)) return false;

  static constexpr char kDatabase[] = "Orvix/Vantorix/crash";
  NtPath database = JoinNtPath(documentsPath, kDatabase, sizeof kDatabase - 1);
  if (database.Buffer == nullptr) return false;

  // Documents\Orvix and Documents\Orvix\Vantorix; "crash" is the database's to create.
  WCHAR* dos = NtPathToDosString(database);
  if (dos == nullptr) return false;
  std::size_t dosLength = std::char_traits<WCHAR>::length(dos);
  bool created = CreateDirectoryTree(dos, dosLength, &error);
  // Freed before the result is tested, so both outcomes release the string.
  std::free(dos);
  if (!created) return false;

  base::FilePath databaseFolder{std::u16string(NtPathToDosView(database))};
  std::unique_ptr<crashpad::CrashReportDatabase> reports =
      crashpad::CrashReportDatabase::Initialize(databaseFolder);
  if (reports != nullptr && reports->GetSettings() != nullptr) {
    reports->GetSettings()->SetUploadsEnabled(true);
  }

  bool started;
  {
    crashpad::CrashpadClient client;
    // The database folder also serves as the metrics folder. The flags ask for a restartable
    // handler and a start that is not asynchronous.
    started = client.StartHandler(base::FilePath{std::u16string(handler.View())}, databaseFolder,
                                  databaseFolder,
                                  "https://" + platform::CrashReportHost() + "/crashreports",
                                  std::map<std::string, std::string>{}, std::vector<std::string>{},
                                  true, false, std::vector<base::FilePath>{});
  }
  if (started) {
    std::printf("Crashpad handler started successfully.\n");
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "ERROR: Crashpad handler failed to start. Crash reporting disabled.\n");
  }
  return started;
}
