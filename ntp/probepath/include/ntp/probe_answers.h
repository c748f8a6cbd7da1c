// What every build's probe path does with a datagram of its probe socket, whatever the address
// family: the check that it is an answer to take, the result line it becomes, and the line's way
// to the management card.
//
// An answer becomes a line only when it is one: at least 48 bytes, in the server mode (4), from
// the server's address and port 123, and answering a request still outstanding -- its originate
// time (the engine's transmit time of the request) newer than that of the last answer taken, as
// the engine sends its requests in order and each is answered once. When no answer was taken for
// a few probe intervals any originate is taken again, so a step back of the card's clock does not
// end the measurement.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ntp/probe_lines.h"
#include "ntp/service_state.h"

namespace ntp {

inline constexpr std::uint16_t kNtpPort = 123;

// Hands one record (the line and its NUL) to the card link for a probe channel; 0 or -1.
using ProbeForward = std::function<int(std::uint8_t channel, std::span<const std::uint8_t> record)>;

// The card-communication daemon's client library (ccom_forward_probe).
ProbeForward cardLinkForward();

// One result line: printed in debug mode, else handed to forward for the probe channel of the
// packet engine (instance + 1) while the card is active and the flow control on; dropped
// otherwise. 0, or forward's -1.
int sendProbeLine(const NtpServiceState& s, const ProbeForward& forward, std::string_view line);

// The kernel's receive time of a datagram read with recvmsg (SO_TIMESTAMP): taken only from a
// control message of exactly the size of a timeval's; 0 and 0 without one.
KernelRxTime kernelRxTime(msghdr& msg);

class ProbeAnswers {
 public:
  explicit ProbeAnswers(const NtpServiceState& s) : s_(s) {}

  // The address texts of the lines (RAWSTATS names the server and the probe).
  void setTexts(std::string serverText, std::string ownText);
  const std::string& serverText() const { return serverText_; }
  const std::string& ownText() const { return ownText_; }
  // Forgets the last answer taken (a new socket).
  void reset() { answered_ = false; }

  // The line of the datagram when it is an answer to take; fromServer tells whether its sender's
  // address is the server's, fromPort is its sender's port.
  std::optional<std::string> take(std::span<const std::uint8_t> datagram, bool fromServer, std::uint16_t fromPort,
                                  const KernelRxTime& rx);

 private:
  // Seconds of silence after which any originate is taken again.
  std::uint32_t staleAfterSeconds() const;

  const NtpServiceState& s_;
  std::string serverText_;
  std::string ownText_;
  // The last answer taken (receiver thread only).
  bool answered_ = false;
  NtpTimestamp lastOriginate_;
  std::uint32_t lastRxSeconds_ = 0;
};

}  // namespace ntp
