// The link state of a network interface, as the card's daemons read it (ETHTOOL_GLINK).
#pragma once

namespace svc {

// get_iface_link_state: 1 when the link is up, 0 when it is down, -1 when the socket cannot be
// opened ("Failed opening socket" is logged) or the request fails.
int get_iface_link_state(const char* ifname);

}  // namespace svc
