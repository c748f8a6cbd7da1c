// How the grandmaster reads its configuration from the parameter daemon: the service daemons'
// shared reads (svc/param_source.h). The grandmaster's reads go ahead of ordinary requests (high
// priority) unless the caller asks for a normal one; numbers are the text's leading decimal.
#pragma once

#include "svc/param_source.h"

namespace ptpgm {

using ParamSource = svc::ParamSource;
using svc::istateParamSource;

inline int readParamInt(ParamSource& source, int id, int ind1, int ind2, int ind3, long* value,
                        bool highPriority = true) {
  return svc::readParamNumber(source, id, ind1, ind2, ind3, value, highPriority);
}

}  // namespace ptpgm
