/*
 * Reports one error text to syslog and, with its ending, to standard error.
 */
#include "svc/error_line.h"

#include <syslog.h>

#include <cstdio>

#include "platform/log.h"

namespace svc {

void logErrorLine(const char* text, const char* end) {
  plat::log_msg(LOG_ERR, "%s", text);
  std::fprintf(stderr, "%s%s", text, end);
}

}  // namespace svc
