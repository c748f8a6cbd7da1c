// dtisrv's command line and start-up: the record with its defaults, the options, the test
// commands, the running check and the image download; then the daemon run over the shared
// daemon skeleton.
//
//   dtisrv [-d hexdebug] [-f] [-h] [-1 ... -8 test arguments]
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dtisrv/daemon.h"
#include "platform/daemon.h"

namespace dtisrv {

class Shell {
 public:
  explicit Shell(DtisrvEnv& env) : env_(env) {}

  // The start up to the daemon run: -1 when the daemon run follows, else the exit status.
  int start(int argc, char** argv);
  // The daemon run (the skeleton's body): the tick loop until it ends; status 1.
  int run(plat::Daemon& daemon);

  // What the skeleton is told: "-f" when the run stays in the foreground.
  std::vector<std::string> skeleton_args() const;
  DtisrvCfg* cfg() { return cfg_.get(); }
  Dtisrv* srv() { return srv_.get(); }

 private:
  void help();
  DtisrvEnv& env_;
  std::unique_ptr<DtisrvCfg> cfg_;
  std::unique_ptr<Dtisrv> srv_;
  bool sigint_ignored_ = false;
};

plat::DaemonSpec daemon_description();

}  // namespace dtisrv
