// cardlinkd: the card-communication daemon.
//
//   cardlinkd [-d] [-f] Card_ID [imc_flag] [x]
#include <cstdio>

#include "cardlink/daemon.h"
#include "cardlink/real_env.h"

// The arguments are checked before run_daemon is entered, so a bad command line prints the usage
// and returns 0.
int main(int argc, char** argv) {
  cardlink::CardLinkArgs args;
  if (!cardlink::parse_cardlink_args(cardlink::positional_args(argc, argv), args)) {
    std::printf("Usage : %s Card_ID \n", argv[0]);
    return 0;
  }
  // cl keeps a reference to env, so env is declared first and outlives it; both last until
  // run_cardlinkd returns.
  return plat::run_daemon(cardlink::cardlinkd_daemon_spec(), argc, argv, [&](plat::Daemon& d) {
    cardlink::RealCardSource card;
    cardlink::CardLinkEnv env{card, svc::istateParamSource(), svc::libraryAlarmSink()};
    cardlink::CardLink cl(env);
    return cardlink::run_cardlinkd(d, cl, args);
  });
}
