// How a daemon hands a message to a daemon of another card: the card-communication daemon's
// client library (ccom_forward_ack, libkorv_ccom), which carries it over the inter-card link and
// waits for the far daemon's acknowledgement. A daemon's environment holds the forwarder; main
// hands in the library (ccomCardLinkForwarder), tests a recorder.
#pragma once

#include <cstdint>
#include <span>

namespace svc {

class CardLinkForwarder {
 public:
  virtual ~CardLinkForwarder() = default;
  // Hands msg to the daemon of this id on the card: the library's result, 0 when the message
  // was delivered, with the far side's acknowledgement byte in flag.
  virtual int forwardAck(std::uint8_t card, std::uint8_t daemonId, std::span<const std::uint8_t> msg,
                         std::uint8_t& flag) = 0;
};

// The card-communication daemon's client library (libkorv_ccom).
CardLinkForwarder& ccomCardLinkForwarder();

}  // namespace svc
