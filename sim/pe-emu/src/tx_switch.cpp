/*
 * Tells whether the port may send, reading the driver's word at most once per kRecheckMs; without
 * a card root, or when the read fails, it may.
 */
#include "peemu/tx_switch.h"

#include "platform/clock.h"
#include "platform/ethdrv.h"
#include "platform/paths.h"

namespace peemu {

bool TxSwitch::on() {
  if (plat::card_root().empty()) {
    return true;
  }
  const std::int64_t now = plat::mono_ms();
  if (read_once_ && now - read_at_ms_ < kRecheckMs) {
    return on_;
  }
  read_once_ = true;
  read_at_ms_ = now;
  std::uint32_t word = 1;
  on_ = plat::ethdrv::read_word(port_.c_str(), plat::ethdrv::kSetTxEnable, &word) != 0 || word != 0;
  return on_;
}

}  // namespace peemu
