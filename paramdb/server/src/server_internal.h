// Helpers shared by the request server's sources.
#pragma once

namespace paramdb {

// Whether the debug-enable file exists now (tested at each per-packet log line).
bool istate_debug_enabled();

}  // namespace paramdb
