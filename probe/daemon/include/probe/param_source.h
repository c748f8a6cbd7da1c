// How the probe daemon reads its configuration from the parameter daemon: the service daemons'
// shared reads (svc/param_source.h). The probe's reads are ordinary ones unless a read asks for
// high priority.
#pragma once

#include "svc/param_source.h"

namespace probe {

using ParamSource = svc::ParamSource;
using svc::istateParamSource;

inline int readParamInt(ParamSource& source, int id, int ind1, int ind2, int ind3, long* value,
                        bool highPriority = false) {
  return svc::readParamNumber(source, id, ind1, ind2, ind3, value, highPriority);
}

}  // namespace probe
