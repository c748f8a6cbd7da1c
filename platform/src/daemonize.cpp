#include "platform/daemonize.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace plat {

int daemonize() {
  const pid_t pid = fork();
  if (pid < 0) {
    return -1;
  }
  if (pid > 0) {
    _exit(0);  // the child keeps the stdio buffers and runs the process's exit work
  }
  (void)setsid();
  (void)!chdir("/");
  umask(0);
  return 0;
}

}  // namespace plat
