// paramd: the parameter daemon of the I/O card.
//
//   paramd [-d] [-f]
//
// -d runs in the foreground with traces on standard output, -f in the foreground; otherwise the
// daemon detaches. It never returns once started: the main thread runs the supervision loop for
// the life of the process, beside the request server's threads.
#include "paramdb/archive.h"
#include "paramdb/card_actions.h"
#include "paramdb/daemon_state.h"
#include "paramdb/env.h"
#include "paramdb/restore.h"
#include "paramdb/server.h"
#include "paramdb/startup.h"
#include "paramdb/status_reads.h"
#include "paramdb/supervision.h"
#include "paramdb/upgrade.h"
#include "platform/daemon.h"

namespace {

// The start-up in order, then the supervision loop on the main thread for the life of the process.
int run_paramd(plat::Daemon&) {
  using namespace paramdb;

  // The row actions of this program's own modules; the network-configuration and daemon-action
  // modules bind theirs the same way, and their services into env.ports, when they are linked in.
  (void)register_card_actions();
  register_restore_actions();
  (void)register_upgrade_actions();
  (void)register_status_reads();

  // The outside world of the start-up, the request server (which keeps a copy of its part) and
  // the supervision loop; this frame lasts as long as the process.
  ParamdEnv env;
  env.server.reboot_config_writer = [] {
    save_config();
    return 0;
  };
  RestoreNetHooks net{};
  net.reset_applied_ip_version = reset_applied_ip_version;
  set_restore_net_hooks(&net);

  StartupHooks startup;
  startup.init_config = init_config;
  startup.start_server = [&env] {
    ParamServerOptions options;
    options.env = env.server;
    switch (start_param_server_status(options)) {
      case ServerStart::kStarted:
        return -1;
      case ServerStart::kThreadFailed:
        return 0;
      default:
        return 1;
    }
  };
  const int status = run_startup(env, startup);
  if (status >= 0) {
    return status;
  }

  SupervisionHooks loop;
  loop.save_countdown_step = config_save_countdown_step;
  loop.pull_config = [] {
    const std::uint8_t mode = kRestoreFromPeer;
    return istate_act_restore_cfg2(0, 0, 0, &mode);
  };
  Supervisor supervisor(env, loop);
  supervisor.run();
}

}  // namespace

int main(int argc, char** argv) { return plat::run_daemon(paramdb::paramd_daemon_spec(), argc, argv, run_paramd); }
