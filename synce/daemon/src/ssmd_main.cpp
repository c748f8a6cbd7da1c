// ssmd: the SyncE daemon of the card's two packet ports.
//
//   ssmd [-d] [-f]
//
// -d runs in the foreground with traces on standard output, -f in the foreground; otherwise the
// daemon detaches. It must run as root.
#include "platform/daemon.h"
#include "synce/real_env.h"
#include "synce/ssmd.h"

int main(int argc, char** argv) {
  return plat::run_daemon(synce::ssmdDaemonSpec(), argc, argv, [](plat::Daemon& daemon) {
    synce::RealEnv real;
    return synce::runSsmd(daemon, real.env());
  });
}
