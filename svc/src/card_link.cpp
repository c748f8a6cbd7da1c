/*
 * Hands a message to ccom_forward_ack as a pointer and an int length, with flag passed by address
 * so the call can write it, through one shared forwarder.
 */
#include "svc/card_link.h"

#include "korv_ccom.h"

namespace svc {

namespace {

class CcomForwarder final : public CardLinkForwarder {
 public:
  int forwardAck(std::uint8_t card, std::uint8_t daemonId, std::span<const std::uint8_t> msg,
                 std::uint8_t& flag) override {
    return ccom_forward_ack(card, daemonId, msg.data(), static_cast<int>(msg.size()), &flag);
  }
};

}  // namespace

CardLinkForwarder& ccomCardLinkForwarder() {
  static CcomForwarder forwarder;
  return forwarder;
}

}  // namespace svc
