// How the service daemons report a failure that stops a start-up or a management socket: the
// line goes to syslog at LOG_ERR and, with its ending, to standard error, so that whoever started
// the program by hand sees it too.
#pragma once

namespace svc {

// The text to syslog (LOG_ERR) and the text followed by `end` to standard error.
void logErrorLine(const char* text, const char* end = "\n");

}  // namespace svc
