// The probe path a build's program joins: each build's folder defines it (builds/<build>/),
// ntpsrv6 with the neighbour-table path, ntpsrv4 with the ARP-cache path.
#pragma once

#include <memory>

#include "ntp/env.h"
#include "ntp/service_state.h"

namespace ntp {

std::unique_ptr<ProbePath> joinProbePath(NtpServiceState& s);

}  // namespace ntp
