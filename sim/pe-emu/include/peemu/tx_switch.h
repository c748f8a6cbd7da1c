// The transmission switch of a packet port: the Ethernet driver's transmit-enable request
// (0x89F1), which the redundancy daemon sets on the ports of a card that becomes active (on) or
// standby (off). On a simulated card the driver is the platform's model of files below the
// card root, so the engine's stand-in reads the word the card last wrote there: while it is 0
// the port sends nothing to the wire, neither the engine's own frames nor the card's.
//
// The word is read again at most every kRecheckMs of the card's clock, so a switch takes effect
// within that time while a frame costs no file read. A port whose word cannot be read sends, as
// the driver does from power-on; without a card root nothing is read at all (a PC's own
// interface never gets the card driver's request).
#pragma once

#include <cstdint>
#include <string>

namespace peemu {

class TxSwitch {
 public:
  static constexpr std::int64_t kRecheckMs = 50;

  // The card's packet port, "eth2" or "eth3".
  explicit TxSwitch(std::string card_port) : port_(std::move(card_port)) {}

  // Whether the port may send now.
  bool on();

 private:
  std::string port_;
  bool on_ = true;
  bool read_once_ = false;
  std::int64_t read_at_ms_ = 0;
};

}  // namespace peemu
