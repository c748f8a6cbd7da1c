/*
 * Small helpers shared by the rest of the daemon: formatted logging, FPGA words, port transmit
 * control, and parameters read as text and stored as numbers in the status block. A failed read
 * leaves the destination as it was.
 */
#include "redundancy/hsbd.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/log.h"

namespace hsbd {

void log_line(const char* fmt, ...) {
  // Longer lines are cut to 255 characters by vsnprintf.
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  plat::log_text(plat::kLogLocal4Debug, text);
}

void Hsbd::debug_print(const char* fmt, ...) const {
  if (!debug) {
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

int Hsbd::fpga_word(unsigned req, std::uint32_t v) { return env.fpga.request(req, &v); }

bool Hsbd::status_word(std::uint32_t& out) {
  std::uint32_t w = 0;
  if (env.fpga.request(kReqStatus, &w) != 0) {
    return false;
  }
  out = w;
  return true;
}

int Hsbd::set_port_tx_enable(std::uint32_t on) {
  // One failing port does not end the loop, so the other is still told; the result is -1 if either
  // failed.
  int rc = 0;
  for (const char* ifname : kPortIfname) {
    if (env.ports.tx_enable(ifname, on) != 0) {
      rc = -1;
    }
  }
  return rc;
}

bool Hsbd::read_param(int id, int ind1, int ind2, int ind3, std::int64_t& out) {
  std::string text;
  if (env.params.get(id, ind1, ind2, ind3, text, svc::kNormalPriority) != 0) {
    return false;
  }
  // Text without a leading number gives 0 and still counts as a successful read.
  out = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

void Hsbd::read_param_byte(int id, int ind1, int ind2, std::size_t field, const char* failure) {
  std::int64_t v = 0;
  if (!read_param(id, ind1, ind2, 0, v)) {
    log_line("%s", failure);
    return;
  }
  // Only the low eight bits are kept, so 256 would be stored as 0.
  block.set_byte(field, static_cast<std::uint8_t>(v));
}

void Hsbd::read_param_word(int id, int ind1, int ind2, std::size_t field, const char* failure) {
  std::int64_t v = 0;
  if (!read_param(id, ind1, ind2, 0, v)) {
    if (failure != nullptr) {
      log_line("%s", failure);
    }
    return;
  }
  block.set_word(field, static_cast<std::uint32_t>(v));
}

}  // namespace hsbd
