// paramd's outside world in one object.
//
// main builds it: the client libraries' calls (DaemonIo), the services that the interface
// configuration and daemon-action modules provide (PortServices, bound by main when they are
// linked in) and what the request server needs (who may speak for another card, the archive
// writer of a reboot). It passes the object to the start-up, the supervision loop and the
// request server, which keep a reference for the life of the process. Tests build their own and
// replace single entries. Nothing here is held at file scope.
#pragma once

#include "paramdb/server.h"
#include "paramdb/supervision_services.h"

namespace paramdb {

struct ParamdEnv {
  DaemonIo io = default_daemon_io();
  PortServices ports = default_port_services();
  ServerEnv server;
};

}  // namespace paramdb
