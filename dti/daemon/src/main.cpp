// dtisrv: the DTI daemon of the I/O card.
//
//   dtisrv [-d hexdebug] [-f] [-h] [-1 ... -8 test arguments]
//
// Serves DTI on the card's two DTI output links once a second from the FPGA's tick, answers the
// DTI client library on "/tmp/.dtisrv" and re-reads its settings every third second. A test
// option runs one bench command against the FPGA's DTI blocks instead of the daemon.
#include <string>
#include <vector>

#include "dtisrv/env.h"
#include "dtisrv/shell.h"
#include "platform/daemon.h"

int main(int argc, char** argv) {
  dtisrv::DtisrvEnv env = dtisrv::default_env();
  env.build_date = __DATE__;
  env.build_time = __TIME__;
  dtisrv::Shell shell(env);
  const int status = shell.start(argc, argv);
  if (status >= 0) {
    return status;
  }
  std::vector<std::string> args = shell.skeleton_args();
  std::vector<char*> skeleton_argv;
  for (std::string& a : args) {
    skeleton_argv.push_back(a.data());
  }
  skeleton_argv.push_back(nullptr);
  return plat::run_daemon(dtisrv::daemon_description(), static_cast<int>(args.size()), skeleton_argv.data(),
                          [&shell](plat::Daemon& daemon) { return shell.run(daemon); });
}
