// The grandmaster's command language: the operator's debug console (-d) and the daemon's own
// internal interface for unicast client management (static clients, management requests,
// client learning, the best master's pause, expired nodes). Lines hold commands separated by
// ";"; everything is printed to standard output. Only the dispatcher thread runs it.
#pragma once

#include <cstddef>

struct PTP2_UnicastPort_T;

// Interprets one line of at most `length` characters (it need not be NUL-terminated).
void executeCommandLine(PTP2_UnicastPort_T* port, const char* text, std::size_t length);
void printHelpMenu();
