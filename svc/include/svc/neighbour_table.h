// The kernel's IPv6 neighbour table as `ip -6 neigh show` prints it, read for the MAC of one
// address: the grandmaster's client learning and the NTP probe's next hop read it alike.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace svc {

enum class NeighbourScan {
  kFound,       // a line for the address with a six-byte lladdr: mac holds it
  kNotFound,    // no such line (or only lines without a usable lladdr, as in state FAILED)
  kBadAddress,  // a line's first word is not an IPv6 address: badWord holds it
};

// Walks the table's lines ("<address> [dev <if>] lladdr <mac> [router] <STATE>"): the first line
// whose first word is the wanted address and whose text after "lladdr" gives six hexadecimal
// bytes split at ':' wins. A matching line without them does not end the search; a line whose
// first word is no IPv6 address does. badWord may be null.
NeighbourScan scanNeighbourTable(std::string_view table, std::span<const std::uint8_t, 16> wanted,
                                 std::span<std::uint8_t, 6> mac, std::string* badWord);

}  // namespace svc
