// The Ethernet driver's private requests on the packet ports (eth2, eth3, bond0): a 32-bit word
// read from or written to the driver with SIOCDEVPRIVATE + n on an AF_INET datagram socket.
//
// On the card the requests go to the driver. On a simulated card (a card root is set) the driver
// is a model of files, CARD_ROOT/sys/class/net/<interface>/private_<request in hex> holding the
// word as text (decimal or 0x-hexadecimal): a read takes the file's word, a write replaces it. An
// interface or request the model has no file for fails as a driver without the request does, so
// a PC's own interfaces never receive a private request meant for the card's driver.
//
// The link speed of a port comes from the driver's ethtool requests (ETHTOOL_GSET, then
// ETHTOOL_GLINK) on the card; a simulated card's model holds it in Mbit/s as the kernel's own
// file does, CARD_ROOT/sys/class/net/<interface>/speed.
#pragma once

#include <cstdint>

namespace plat::ethdrv {

// KORVSIOCGSFP: the SFP word of a packet port (two SFP bits 0x03000000).
inline constexpr unsigned long kGetSfp = 0x89F0;
// The packet port's transmission on (1) or off (0).
inline constexpr unsigned long kSetTxEnable = 0x89F1;

// 0 with the driver's word, or -1 (errno set) when the interface, the socket or the request fails.
int read_word(const char* ifname, unsigned long request, std::uint32_t* word);
// 0, or -1 (errno set).
int write_word(const char* ifname, unsigned long request, std::uint32_t word);
// 0 with the link speed in Mbit/s, or -1 (errno set) when the interface or a request fails.
int read_link_speed(const char* ifname, std::uint32_t* mbits);

}  // namespace plat::ethdrv
