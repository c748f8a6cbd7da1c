/*
 * Holds the daemon's run-time state in one shared object with the small operations on it.
 * daemon_state() hands out that object, reset() puts it back to its start values, and debug_print
 * and effective_card read it afresh on each call. The two config-save methods work as a pair on
 * one flag and one countdown.
 */
#include "paramdb/daemon_state.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "paramdb/detail/internal.h"
#include "paramdb/descriptor.h"

namespace paramdb {

void CrcText::set(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = std::min(text.size(), kConfigCrcLen);
  // Clearing first removes the tail of a longer earlier text, which get() would otherwise read on
  // into.
  std::fill(text_.begin(), text_.end(), '\0');
  std::copy_n(text.begin(), n, text_.begin());
}

std::string CrcText::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::string(text_.data());
}

// The countdown goes in before the flag, so a thread that sees the save pending also finds its
// seconds.
void DaemonState::arm_config_save(std::uint8_t seconds) {
  config_save_countdown.store(seconds);
  config_save_pending.store(true);
}

void DaemonState::cancel_config_save() {
  config_save_pending.store(false);
  config_save_countdown.store(0);
}

void DaemonState::reset() {
  debug_mode = false;
  foreground_mode = false;
  own_slot = 0;
  peer_slot = 1;
  card_active = false;
  imc_present = false;
  peer_present = false;
  peer_active = false;
  peer_link_up = false;
  startup_loading = 1;
  upgrade_status = 0;
  restore_running = false;
  action_running = false;
  config_save_pending = false;
  config_save_countdown = 0;
  peer_compat_level = 0;
  peer_compat_wait = 360;
  peer_config_crc.clear();
  own_config_crc.clear();
  ntp_limit_update_pending = false;
  imc_io_state[0] = 0;
  imc_io_state[1] = 0;
  fpga_fd = -1;
  reply_sock_fd = -1;
}

DaemonState& daemon_state() {
  static DaemonState state;
  return state;
}

void debug_print(const char* fmt, ...) {
  if (!daemon_state().debug_mode.load()) {
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

std::uint8_t effective_card() {
  // With redundancy on the answer is 0 whatever the slot; a missing row counts as off.
  const std::uint8_t* redundancy = param_element_as<std::uint8_t>(1049);
  if (redundancy != nullptr && *redundancy != 0) {
    return 0;
  }
  return daemon_state().own_slot.load();
}

}  // namespace paramdb
