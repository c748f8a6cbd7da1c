// Debug-mode traces of the grandmaster's shell and start-up, and of the build modules that start-up
// fills (the interface tables): printed to standard output (and flushed) only in debug mode (-d).
#pragma once

namespace ptpgm {

void gmTrace(bool debugMode, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace ptpgm
