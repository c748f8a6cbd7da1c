// daemonsim: what two of a simulated card's daemons show to the card's other programs, as rtesim
// does for the timing engine. It creates the redundancy daemon's status block (a single card,
// active, without redundancy) and serves the time-of-day daemon's socket "/tmp/.todd" below
// CARD_ROOT (time valid, 37 leap seconds, no holdover), so that the parameter daemon's reads of
// "IOC Standby" and "Time In Holdover State" answer.
//
//   daemonsim [--todd-only | --remove-block]
//
// --todd-only serves the time-of-day daemon's socket alone, for a card where the redundancy
// daemon hsbd runs. Prints "ready" once both are up and runs until SIGTERM or SIGINT; the block
// goes with it. --remove-block removes the status block that hsbd leaves behind when it stops
// (the segment outlives the daemon, so that a restarted one finds it) and ends at once: a
// stopped simulated card leaves no segment.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <memory>

#include "fakes/hsbd_block.h"
#include "fakes/todd.h"
#include "korv_hsbd_block.h"
#include "platform/paths.h"

namespace {

// The card's status block removed: 0 when it is gone (or was never there).
int remove_block() {
  const int id = ::shmget(plat::ipc_key(korv::hsbd::kBlockKey), 0, 0);
  if (id < 0) {
    return errno == ENOENT ? 0 : 1;
  }
  if (::shmctl(id, IPC_RMID, nullptr) != 0) {
    std::perror("daemonsim: status block");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool todd_only = argc == 2 && std::strcmp(argv[1], "--todd-only") == 0;
  if (argc == 2 && std::strcmp(argv[1], "--remove-block") == 0) {
    return remove_block();
  }
  if (argc != 1 && !todd_only) {
    std::fprintf(stderr, "usage: daemonsim [--todd-only | --remove-block]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's thread starts

  std::unique_ptr<fakes::HsbdBlock> block;
  if (!todd_only) {
    block = std::make_unique<fakes::HsbdBlock>();
  }
  if (block && !block->ok()) {
    std::fprintf(stderr, "daemonsim: cannot create the redundancy status block\n");
    return 1;
  }
  fakes::FakeTodd todd;
  if (!todd.start()) {
    std::fprintf(stderr, "daemonsim: cannot serve /tmp/.todd below the card root\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  todd.stop();
  return 0;
}
