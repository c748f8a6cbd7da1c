// ntpsrv6's probe path: UDP/IPv6, the next hop from the neighbour table.
#include "ntp/probe_join.h"
#include "ntp/probe_path.h"

namespace ntp {

std::unique_ptr<ProbePath> joinProbePath(NtpServiceState& s) { return std::make_unique<NtpProbePath>(s); }

}  // namespace ntp
