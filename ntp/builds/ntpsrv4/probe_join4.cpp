// ntpsrv4's probe path: UDP/IPv4, the next hop from the ARP cache.
#include "ntp/ipv4_probe_path.h"
#include "ntp/probe_join.h"

namespace ntp {

std::unique_ptr<ProbePath> joinProbePath(NtpServiceState& s) { return std::make_unique<Ipv4ProbePath>(s); }

}  // namespace ntp
