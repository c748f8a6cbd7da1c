/*
 * Turns the command line into an immediate exit, a single test command or the daemon run. start
 * builds the settings record and the Dtisrv that shares it, reads the options and returns -1 only
 * when the daemon should follow; run relies on the state it leaves, so start comes first. run then
 * enters dti_main_loop, which opens the devices, starts the threads for the target and releases
 * their work with one tick_once per pass until a stop, then joins them and closes the devices.
 */
#include "dtisrv/shell.h"

#include <getopt.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "korv_dti_dump.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace dtisrv {
namespace {

// Only d takes an argument. The digits take none, so a word after one, such as the 100 in -4 100,
// is left over for dti_cmd.
constexpr const char* kOptions = "?d:fh12345678";

}  // namespace

plat::DaemonSpec daemon_description() {
  plat::DaemonSpec dspec;
  dspec.name = "dtisrv";
  dspec.options = "f";
  dspec.daemonize_failure = {"Unable to start DTI daemon", "Unable to start DTI daemon\n", 1};
  dspec.log_priority = LOG_DEBUG;
  return dspec;
}

void Shell::help() {
  Dtisrv& s = *srv_;
  s.print("\n");
  s.print("DTI daemon command line options:\n");
  s.print("Build date: %s\n\n", env_.build_date.c_str());
  s.print("Build time: %s\n\n", env_.build_time.c_str());
  s.print("Target: %s\n\n", dtisrv_get_targettype_str(static_cast<int>(cfg_->target)));
  s.print("DTI FPGA device: %s\n", cfg_->devname.c_str());
  s.print("\n\n");
  const char* const lines[] = {
      "-d: debug mode, syntax: dtisrv -d hexdtisrvdbgflag",
      "-f: foreground mode",
      "-h: show help message",
      "touch /tmp/dtisrv_norun",
      "touch /tmp/dtisrv_api_norun",
      "echo 8 > /proc/sys/kernel/printk",
      "sysctl -w dtifpga_debug=0x12",
      "sysctl -w dtifpga_dump=1",
      "-1: output setall test [delayinseconds]",
      "-2: output getall test",
      "-3: output setall interactive test",
      "-4: output getall loop test, syntax: dtisrv -4 loopcounter",
      "-5: download DTI FPGA file, syntax: dtisrv -5 [fpgafile]",
      "",
      "-6: set DTI FPGA kernel driver debug flag, syntax: dtisrv -6 hexkerneldbgflag",
      "",
      "-7: input getall loop test, syntax: dtisrv -7 [loopcounter]",
      "-8: DTI FPGA read/write",
      "",
  };
  for (const char* l : lines) {
    s.print("%s\n", l);
  }
}

int Shell::start(int argc, char** argv) {
  cfg_.reset(new (std::nothrow) DtisrvCfg());
  if (!cfg_) {
    std::fprintf(env_.out, "Error, unable to allocate memory for dticfg\n");
    return 0;
  }
  srv_ = std::make_unique<Dtisrv>(*cfg_, env_);
  Dtisrv& s = *srv_;
  s.dti_set_default();
  // The slot read leaves the device open; the run opens it again as it needs.
  s.close_devices();

  // With a null new action sigaction only reports the current handling. If SIGINT was already
  // ignored at start, no handler is installed later, so it stays ignored.
  struct sigaction old {};
  sigint_ignored_ = ::sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;

  if (argc > 1 && argv[1][0] != '-') {
    std::fprintf(env_.out, "Error, invalid DTI command option\n");
    s.log("Error, invalid DTI command option");
    return 1;
  }
  opterr = 0;
  // Zero makes glibc's getopt start afresh, which matters when start runs more than once in a
  // process, because an earlier scan leaves its position behind.
  optind = 0;
  int c = 0;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'd': {
        // Stays 0 when the argument does not begin with a hexadecimal number; 10 is read as 0x10.
        unsigned v = 0;
        if (optarg != nullptr) {
          (void)std::sscanf(optarg, "%x", &v);
        }
        cfg_->debug = v;
        s.print("Running in debug mode 0x%x ... \n", v);
        break;
      }
      case 'f':
        cfg_->foreground = 1;
        s.print("Running in foreground ... ");
        break;
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
        cfg_->foreground = 1;
        cfg_->test = static_cast<std::uint32_t>(c - '0');
        break;
      default:
        help();
        return 1;
    }
  }
  std::vector<std::string> rest;
  for (int i = optind; i < argc; ++i) {
    rest.emplace_back(argv[i]);
  }
  s.log("targettype=%s", dtisrv_get_targettype_str(static_cast<int>(cfg_->target)));

  if (cfg_->test != 0) {
    // A loop test runs until Ctrl-C (SIGINT), as the daemon does.
    plat::Daemon signals(daemon_description());
    if (!sigint_ignored_) {
      (void)signals.stop_on_signal(SIGINT, [this](int) { cfg_->keep_running = 0; });
    }
    (void)s.dti_cmd(rest);
    return 1;
  }
  std::uint32_t running = 0;
  // A query that fails counts as no daemon running, so the start goes on.
  if (env_.daemon_status(&running) == 0 && running != 0) {
    s.log("dtisrv daemon is already running!!!");
    return 1;
  }
  // A nonzero debug value skips both the download and this no-run check, but tick_once tests the
  // same file, so a debug run still ends at its first tick while the file exists.
  if (cfg_->debug.load() == 0) {
    s.log("dti_download_fpga v1.2");
    (void)s.dti_download_fpga(false);
    s.close_devices();
    if (::access(plat::card_path(kNoRunFile).c_str(), F_OK) == 0) {
      s.log("/tmp/dtisrv_notrun exists");
      return 1;
    }
  }
  return -1;
}

std::vector<std::string> Shell::skeleton_args() const {
  std::vector<std::string> args{"dtisrv"};
  if (cfg_ && cfg_->foreground.load() != 0) {
    args.emplace_back("-f");
  }
  return args;
}

int Shell::run(plat::Daemon& daemon) {
  if (!sigint_ignored_) {
    (void)daemon.stop_on_signal(SIGINT, [this](int) { cfg_->keep_running = 0; });
  }
  // From here vlog writes through plat::log_text, also after -f. skeleton_args has to be called
  // before this to still see the flag.
  cfg_->foreground = 0;
  srv_->dti_main_loop(daemon);
  return 1;
}

void Dtisrv::dti_main_loop(plat::Daemon& daemon) {
  if (!open_devices()) {
    return;
  }
  // The settings once before the first tick: the management card's and the expansion
  // shelf's readers read nothing.
  dtisrv_read_ioc_istate();
  (void)plat::set_current_priority(kTickPriority, "dtisrv");
  // The expansion target gets one processing thread for both directions: outputasthread is not set
  // in this branch, and while it is 0 the input handler runs the output cycle too.
  if (cfg_.target == kTargetExp) {
    cfg_.inputasthread = 1;
    if (!daemon.start_thread("dti_input", kTickPriority, [this] { dti_input_thread_handler(); })) {
      log("Unable to create dti_input_thread");
    }
  } else {
    cfg_.outputasthread = 1;
    if (!daemon.start_thread("dti_output", kTickPriority, [this] { dti_output_runas_thread(); })) {
      log("Unable to create dti_output_thread");
    }
  }
  if (!daemon.start_thread("dti_api", kTickPriority, [this] { dti_api_thread_handler(); })) {
    log("Unable to create dti_api_thread");
  }
  if (!daemon.start_thread("dti_worker", kTickPriority, [this] { dti_worker_thread_handler(); })) {
    log("Unable to create dti_worker_thread_handler");
  }
  log("v9.0: main loop started");
  log("debuggetmarker=0x%x, DTISRV_CFG_DBG_MAGIC=0x%x", cfg_.debuggetmarker, kCfgDebugMagic);
  // tick_once stands last so that a stop already requested ends the loop without waiting for
  // another tick.
  while (cfg_.running() && !daemon.stop_requested() && tick_once()) {
  }
  // The threads end at their next pass; the devices close once nothing uses them.
  stop();
  daemon.join_threads();
  close_devices();
}

}  // namespace dtisrv
