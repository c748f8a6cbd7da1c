// The NTP probe's outside input: a datagram that arrived on the probe socket, and the neighbour
// table as `ip -6 neigh show` printed it.
//
// Input: the first byte picks the reader (even: the datagram, odd: the table), the rest is the
// input. What must hold: nothing is read past the input, a datagram under 48 bytes is refused,
// and a table gives a MAC only with the wanted address's line.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "ntp/probe_lines.h"
#include "svc/neighbour_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    ntp::NtpAnswer answer;
    const bool ok = ntp::decodeNtpAnswer(input, answer);
    if (ok != (input.size() >= ntp::kNtpAnswerMinBytes)) {
      std::abort();
    }
    if (ok) {
      (void)ntp::formatCompactLine(answer, {});
      (void)ntp::formatRawstatsLine(answer, {}, "fd00::1", "fd00::2");
    }
    return 0;
  }
  const std::string table(input.begin(), input.end());
  constexpr std::uint8_t kWanted[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::uint8_t mac[6] = {};
  std::string bad;
  if (svc::scanNeighbourTable(table, std::span<const std::uint8_t, 16>(kWanted), std::span<std::uint8_t, 6>(mac),
                              &bad) == svc::NeighbourScan::kFound &&
      table.find("lladdr") == std::string::npos) {
    std::abort();
  }
  return 0;
}
