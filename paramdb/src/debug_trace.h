// Traces of the daemon's debug mode (-d), shared by the archive, restore, upgrade and card
// actions.
#pragma once

namespace paramdb {

// printf-style trace on standard output, flushed at once; nothing unless debug mode is on.
void debug_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace paramdb
