// todd: the time-of-day daemon of an I/O card.
//
//   todd [-d] [-c] [-f]
#include "tod/daemon.h"

int main(int argc, char** argv) {
  tod::TodOptions options;
  const plat::DaemonSpec dspec = tod::todd_daemon_spec(options);
  return plat::run_daemon(dspec, argc, argv, [&options](plat::Daemon& d) {
    tod::RealEnv real;
    return tod::run_todd_program(d, real, options);
  });
}
