// Stands in for a launcher whose child runs another program after a while, as a sanitizer's
// symbolizer does: the parent ends at once; the child keeps the parent's command line for
// `ORVIX_FORK_DELAY_MS`, then runs /bin/sh, which ends itself by SIGABRT.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

int main() {
  const char* delay = std::getenv("ORVIX_FORK_DELAY_MS");
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) return 0;
  usleep(static_cast<useconds_t>((delay != nullptr ? std::atoi(delay) : 500) * 1000));
  execl("/bin/sh", "sh", "-c", "sleep 0.3; kill -ABRT $$", static_cast<char*>(nullptr));
  _exit(127);
}
