// The interactive session of the engine link's operator tools (ConsoleSessionDatagram, client
// side): the keys typed on a raw terminal go to the daemon's console or tunnel line by line, and
// whatever the daemon sends back is printed. enginecli talks to the debug console, linktunnel to
// the engine tunnel.
#pragma once

#include <string>

namespace enginetools {

struct SessionConfig {
  std::string clientPrefix;         // the tool's socket, followed by its process id
  std::string serverPath;           // the daemon's socket
  std::string banner;               // printed with a line end before the session opens
  bool reportBlockFailure = false;  // linktunnel: "Make stdin block failed" when it fails
};

// Runs a session on standard input and output until "exit" or "quit", Ctrl-D or a day without
// activity: the tool's exit status (0; -1 when its socket cannot be bound).
int RunSession(const SessionConfig& config);

}  // namespace enginetools
