// Logging to syslog without openlog (the program name is the ident), as every daemon of the
// card does. Debug mode (-d) also prints each line to standard output. Tests can install a
// sink that sees every line with its priority.
#pragma once

#include <syslog.h>

#include <functional>
#include <string>
#include <string_view>

namespace plat {

// LOG_LOCAL4 | LOG_DEBUG: the priority of the parameter, card-communication, redundancy and
// time-of-day daemons and of the istate, ccom, clock and hmon libraries.
inline constexpr int kLogLocal4Debug = LOG_LOCAL4 | LOG_DEBUG;  // 167

void log_msg(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void log_text(int priority, std::string_view text);

// Also print every logged line to standard output (debug mode).
void set_log_stdout(bool on);
bool log_stdout();

using LogSink = std::function<void(int priority, std::string_view text)>;
// Install a sink that receives every line besides syslog (nullptr removes it).
void set_log_sink(LogSink sink);

}  // namespace plat
