/*
 * Converts a channel's peer to and from two separate fields, address in network order and port in
 * host order, and closes leftover sockets on destruction.
 */
#include "cardlink/context.h"

#include <unistd.h>

namespace cardlink {

sockaddr_in CardLinkChannel::peer() const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = peer_ip.load();
  a.sin_port = htons(peer_port.load());
  return a;
}

void CardLinkChannel::set_peer(const sockaddr_in& a) {
  peer_ip.store(a.sin_addr.s_addr);
  peer_port.store(ntohs(a.sin_port));
}

CardLink::~CardLink() {
  for (CardLinkChannel* c : {&channels[0], &channels[1], &probes[0], &probes[1], &probes[2], &probes[3]}) {
    // Leaving -1 behind keeps the same descriptor from being closed twice.
    const int fd = c->handle.exchange(-1);
    if (fd >= 0) {
      ::close(fd);
    }
  }
  for (ProbeConnection& p : probe_connections) {
    std::lock_guard<std::mutex> lock(p.lock);
    if (p.fd >= 0) {
      ::close(p.fd);
      p.fd = -1;
    }
  }
}

}  // namespace cardlink
