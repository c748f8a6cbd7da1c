// Detaching a daemon from its terminal, the one way every daemon of the card does it.
#pragma once

namespace plat {

// Forks: the parent process exits with status 0; the child starts a new session, changes its
// directory to "/", sets its file-creation mask to 0 and returns 0. Returns -1 (in the only
// process) when the fork fails. Descriptors stay open and there is no second fork. Files and
// sockets that must not be world-accessible are created with explicit modes by their owners.
int daemonize();

}  // namespace plat
