/*
 * Feeds the daemon the card name, FPGA status word and interface link state of the real card,
 * opening the FPGA device anew for each status read.
 */
#include "cardlink/real_env.h"

#include "korv_istate.h"
#include "platform/fpga.h"
#include "svc/iface_link.h"

namespace cardlink {

std::string RealCardSource::card_name() {
  const char* name = istate_get_card_name();
  return name != nullptr ? name : "";
}

bool RealCardSource::status_word(std::uint32_t& out) {
  const int fd = plat::fpga::open_device();
  if (fd < 0) {
    return false;
  }
  std::uint32_t word = 0;
  const int rc = plat::fpga::request(fd, plat::fpga::kStatusWord, &word);
  plat::fpga::close_device(fd);
  if (rc != 0) {
    return false;
  }
  // Written only after a successful request, so a failed read leaves the caller's value alone.
  out = word;
  return true;
}

int ccom_get_link_state(const char* ifname) { return svc::get_iface_link_state(ifname); }

int RealCardSource::link_state(const char* ifname) { return ccom_get_link_state(ifname); }

}  // namespace cardlink
