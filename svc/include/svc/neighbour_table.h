// The kernel's IPv6 neighbour table as `ip -6 neigh show` prints it, read for the MAC of one
// address: the grandmaster's client learning, the NTP probe's next hop and the IPv6 PTP probe's
// grandmaster read it alike. The table is read through the command runner (an argument vector
// with a checked interface name), never through a shell or a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/cmd.h"

namespace svc {

enum class NeighbourScan {
  kFound,       // a line for the address with a six-byte lladdr: mac holds it
  kNotFound,    // no such line (or only lines without a usable lladdr, as in state FAILED)
  kBadAddress,  // a line's first word is not an IPv6 address: badWord holds it
};

// Walks the table's lines ("<address> [dev <if>] lladdr <mac> [router] <STATE>"): the first line
// whose first word is the wanted address and whose text after "lladdr" gives six hexadecimal
// bytes split at ':' wins. A matching line without them, or in state FAILED or INCOMPLETE (whose
// lladdr, when the kernel still prints one, is no answer), does not end the search; a line whose
// first word is no IPv6 address does. badWord may be null.
NeighbourScan scanNeighbourTable(std::string_view table, std::span<const std::uint8_t, 16> wanted,
                                 std::span<std::uint8_t, 6> mac, std::string* badWord);

// A name the neighbour command may take: 1..15 characters of letters, digits, '.', '_' and '-',
// not starting with '-'.
bool isValidIfaceName(std::string_view name);

// 1 when address and target agree on every bit of mask (the target is on address's subnet),
// else 0.
int isSameSubnet6(std::span<const std::uint8_t, 16> address, std::span<const std::uint8_t, 16> mask,
                  std::span<const std::uint8_t, 16> target);

// What a neighbour-table reader runs the command with, waits with and reports through.
class NeighbourEnv {
 public:
  virtual ~NeighbourEnv() = default;
  virtual plat::CommandRunner& runner() = 0;
  virtual plat::Clock& clock() = 0;
  // Messages on standard output.
  virtual bool debug() = 0;
};

// The table of one interface ("ip -6 neigh show dev <name>"), its output kept as the last
// reading, and lookups of one address's MAC in it. One caller at a time: a caller that finds the
// table busy fails at once ("PTP: ARP access is locked" in debug mode).
class NeighbourTable {
 public:
  explicit NeighbourTable(NeighbourEnv& env) : env_(env) {}

  // The MAC of address from the table of interface name. retries 0 and refresh 0 read the last
  // reading without running "ip"; otherwise every attempt (retries + 1) reads the table anew,
  // with waits of k x 20 ms after a failed attempt k when retries is not 0.
  int lookup(const char* name, const std::uint8_t* address, std::uint8_t* mac, std::uint32_t retries,
             std::uint8_t refresh);
  // Reads the whole table (all interfaces): 0, or -1 when "ip" fails or the table is busy.
  int refreshAll();

 private:
  class Hold;
  NeighbourEnv& env_;
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  bool haveReading_ = false;
  std::string reading_;
};

}  // namespace svc
