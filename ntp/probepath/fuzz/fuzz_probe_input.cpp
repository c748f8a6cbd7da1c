// The NTP probe's outside input: a datagram that arrived on a probe socket, and the neighbour
// table as `ip -6 neigh show` printed it.
//
// Input: the first byte picks the reader modulo 4 (0: the datagram's decoding, 1: the table, 2:
// the datagram through the IPv4 path's check with the sender taken from the next six bytes, 3:
// the probe server's text as the IPv4 start-up reads it), the rest is the input. What must hold:
// nothing is read past the input, a datagram under 48 bytes is refused, a table gives a MAC only
// with the wanted address's line, the IPv4 path makes a line only of a mode-4 answer of 48 bytes
// or more from the server's address and port 123, and a server text of 16 characters or more is
// no address.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "ntp/ipv4_probe_path.h"
#include "ntp/ipv4_text.h"
#include "ntp/probe_lines.h"
#include "svc/neighbour_table.h"

namespace {

// No kernel: nothing is looked up or sent.
class NoNet final : public svc::Ipv4NetSystem {
 public:
  int arpLookup(const char*, std::uint32_t, std::uint8_t*, int) override { return -1; }
  int icmpEcho(const char*) override { return -1; }
};

void ipv4Path(std::span<const std::uint8_t> input) {
  if (input.size() < 6) {
    return;
  }
  static NoNet net;
  ntp::NtpServiceState s;
  s.ntpMode = ntp::kNtpModeClient;
  s.probeFlowControl = 1;
  s.streamCompact = input[0] & 1;
  (void)ntp::parseDottedQuad("192.168.1.100", ntp::ipv4Of(s.ports[0].probeServer));
  (void)ntp::parseDottedQuad("192.168.1.11", ntp::ipv4Of(s.ports[0].ipv6Address));
  int lines = 0;
  ntp::Ipv4ProbePath path(s, net, [&lines](std::uint8_t, std::span<const std::uint8_t>) {
    ++lines;
    return 0;
  });
  (void)path.keepPortAddresses();
  sockaddr_in from{};
  from.sin_family = AF_INET;
  std::memcpy(&from.sin_addr.s_addr, input.data(), 4);
  std::memcpy(&from.sin_port, input.data() + 4, 2);
  const std::span<const std::uint8_t> datagram = input.subspan(6);
  const bool taken = path.takeAnswer(datagram, from, {});
  const std::uint8_t server[4] = {192, 168, 1, 100};
  const bool acceptable = datagram.size() >= ntp::kNtpAnswerMinBytes && (datagram[0] & 7) == 4 &&
                          std::memcmp(input.data(), server, 4) == 0 && ntohs(from.sin_port) == 123;
  if (taken != acceptable || lines != (taken ? 1 : 0)) {
    std::abort();
  }
}

void serverText(std::span<const std::uint8_t> input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  std::uint32_t refId = 1;
  const int rc = ntp::parseServerAddress(text, &refId);
  if ((rc == 0 && text.size() > ntp::kIpv4TextMax) || (rc != 0 && refId != 0)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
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
    case 1: {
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
    case 2:
      ipv4Path(input);
      return 0;
    default:
      serverText(input);
      return 0;
  }
}
