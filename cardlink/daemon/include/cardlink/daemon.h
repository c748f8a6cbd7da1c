// cardlinkd's shell: the command line, the start-up in order and the threads with what each owns.
//
//   cardlinkd [-d] [-f] Card_ID [imc_flag] [x]
//
// The role comes from the card name and the FPGA status word; Card_ID is the role only when the
// FPGA device cannot be opened. With exactly two arguments the second sets the
// management-card-present flag until the first presence read. The daemon runs until it is
// killed; it ends by itself only at start (status 0) or when its service socket cannot be made
// (status 1).
#pragma once

#include <string>
#include <vector>

#include "cardlink/context.h"
#include "platform/daemon.h"

namespace cardlink {

inline constexpr int kThreadPriority = 60;
inline constexpr int kIpSetParam = 1017;  // ISTATE_IOC_INTRA_COMM

struct CardLinkArgs {
  int card_id = 0;
  int imc_flag = 1;
};

// The positional arguments (options left out); nullopt when there is none.
bool parse_cardlink_args(const std::vector<std::string>& positional, CardLinkArgs& out);
std::vector<std::string> positional_args(int argc, char** argv);

plat::DaemonSpec cardlinkd_daemon_spec();

// Step 3 of the start-up: the IP set from parameter 1017 (1 when the parameter daemon does not
// answer), with the pauses that give it time to start.
void read_start_ip_set(CardLink& cl);

// The start-up after the options, the threads and the wait on them. The result is the exit status
// of a failed start; with the threads running it returns only once the daemon is stopped.
int run_cardlinkd(plat::Daemon& d, CardLink& cl, const CardLinkArgs& args);

// The threads of the table, in order (the probe threads for role 0 only).
bool start_cardlink_threads(plat::Daemon& d, CardLink& cl);

}  // namespace cardlink
