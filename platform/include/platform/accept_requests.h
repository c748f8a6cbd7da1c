// The listener of a thread that serves one request per connection on its EventLoop.
#pragma once

#include <functional>
#include <string>

#include "platform/daemon.h"
#include "platform/fd.h"

namespace plat {

// The handler (for EventLoop::watch with EPOLLIN) of a listening socket: accepts a connection,
// non-blocking; closes it at once when `allowed` (if given) turns its peer down; else hands it to
// `serve` once its first bytes are there, or closes it unserved when none come within card_ms.
// `log_prefix` goes before the lines it logs ("Unable to accept incoming connection", "Refused
// management connection of another user").
EventLoop::Handler accept_requests(EventLoop& loop, int listener, int card_ms, std::function<bool(int)> allowed,
                                   std::function<void(UniqueFd)> serve, std::string log_prefix = {});

}  // namespace plat
