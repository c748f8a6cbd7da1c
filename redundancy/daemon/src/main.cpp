// hsbd: the redundancy daemon of a pair of I/O cards.
//
//   hsbd [-d] [-f]
#include "redundancy/daemon.h"

int main(int argc, char** argv) {
  return plat::run_daemon(hsbd::hsbd_daemon_spec(), argc, argv, [](plat::Daemon& d) {
    hsbd::RealEnv real;
    return hsbd::run_hsbd(d, real);
  });
}
