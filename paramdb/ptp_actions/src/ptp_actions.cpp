/*
 * Connects the PTP row actions to the parameter database and holds the text helpers they share.
 * Registration wraps each action from four binding tables in a closure over one shared context, so
 * a later row change reaches the action with the environment given at start. The helpers read and
 * write string rows and turn text into the binary forms of addresses and clock identities.
 */
#include "paramdb/ptp_actions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "korv_alarm.h"
#include "korv_clock.h"
#include "paramdb/callbacks.h"
#include "paramdb/port_services.h"
#include "platform/ip_address.h"
#include "ptp_actions_internal.h"

namespace paramdb {

namespace ptpacts {

// The result points into the store and is no copy, so it changes when the row is rewritten. The
// length is bounded by the element size in case the text fills it without a terminator.
std::string_view stored_text_view(Database& db, std::uint16_t id, std::uint16_t card, std::uint16_t port,
                                  std::uint16_t row) {
  const ParamDescriptor* d = find_param(id);
  if (d == nullptr || d->type != ISTATE_PARAM_STRING) {
    return {};
  }
  const char* p = static_cast<const char*>(param_element(db, *d, card, port, row));
  if (p == nullptr) {
    return {};
  }
  return std::string_view(p, strnlen(p, param_element_size(*d)));
}

// The text must not be a view of the same row, since the row is zeroed before the copy. One byte
// stays free for the terminator: with a size of 8, a 10-character text keeps 7.
void store_text(Database& db, std::uint16_t id, std::uint16_t card, std::uint16_t port, std::uint16_t row,
                std::string_view text) {
  const ParamDescriptor* d = find_param(id);
  if (d == nullptr || d->type != ISTATE_PARAM_STRING) {
    return;
  }
  char* p = static_cast<char*>(param_element(db, *d, card, port, row));
  const std::size_t size = param_element_size(*d);
  if (p == nullptr || size == 0) {
    return;
  }
  const std::size_t n = text.size() < size ? text.size() : size - 1;
  std::memset(p, 0, size);
  std::memcpy(p, text.data(), n);
}

PortAddress client_port_address(std::string_view text) {
  PortAddress a{};
  // An IPv6 port's grandmaster takes the client's address in binary (UDP/IPv6, 16 bytes).
  const std::string s(text.substr(0, strnlen(text.data(), text.size())));
  // Text with a colon that does not parse as IPv6 falls through to the dotted-text form below.
  if (s.find(':') != std::string::npos &&
      plat::Ipv6Address::fromText(s.c_str(), std::span<std::uint8_t, plat::Ipv6Address::kBytes>(a.address))) {
    a.networkProtocol = 2;
    a.addressLength = sizeof a.address;
    return a;
  }
  // An IPv4 port's takes the dotted text; the field keeps a terminator, so a longer text is cut.
  const std::size_t n = std::min(strnlen(text.data(), text.size()), sizeof(a.address) - 1);
  a.networkProtocol = 1;
  a.addressLength = static_cast<std::uint16_t>(n);
  std::memcpy(a.address, text.data(), n);
  return a;
}

// All eight hexadecimal fields are required, and each keeps only its low byte, so 1ff becomes FF.
std::optional<std::array<std::uint8_t, 8>> parse_clock_identity(std::string_view text) {
  const std::string s(text.substr(0, strnlen(text.data(), text.size())));
  unsigned f[8]{};
  if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x:%x:%x", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7]) < 8) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 8> id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    id[i] = static_cast<std::uint8_t>(f[i] & 0xFF);
  }
  return id;
}

}  // namespace ptpacts

// The closures hold a reference to ports, which must outlive the environment and every binding
// made with it.
PtpActionsEnv default_ptp_actions_env(PortServiceControl& ports) {
  PtpActionsEnv env;
  env.srvr_restart = [&ports](std::uint16_t card, std::uint16_t port) {
    return ports.istate_do_srvr_restart(card, port);
  };
  env.set_client_ceiling = [&ports](std::uint32_t ceiling) { return ports.set_ptp_client_ceiling(ceiling); };
  env.port_ip_version = [&ports](int port) { return ports.get_port_ip_version(port); };
  env.extended_mode = [&ports] { return ports.is_extended_mode(); };
  env.auto_timescale = [](std::uint8_t flag) { return clk_auto_timescale(flag); };
  env.send_event = [](std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) {
    return send_event(id, instance, state, value);
  };
  return env;
}

int register_ptp_actions(Database& db, PtpActionsEnv env) {
  using namespace ptpacts;
  // Each closure owns a share of the context, which keeps it alive after this function returns.
  auto ctx = std::make_shared<Context>(Context{db, std::move(env)});
  int result = 0;
  for (auto bindings :
       {param_action_bindings(), node_action_bindings(), override_action_bindings(), rate_action_bindings()}) {
    for (const ActBinding& b : bindings) {
      const ActFn fn = b.fn;
      if (register_param_action(db, b.name,
                                [ctx, fn](std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, const void* v) {
                                  return fn(*ctx, i1, i2, i3, v);
                                }) == 0) {
        // A failed name does not end the loop: the remaining actions are still bound, and those
        // already bound stay.
        result = -1;
      }
    }
  }
  if (register_param_getter(db, "istate_read_ptp_ovrd_current_config",
                            [ctx](std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, char* out) {
                              return istate_read_ptp_ovrd_current_config(*ctx, i1, i2, i3, out);
                            }) == 0) {
    result = -1;
  }
  return result;
}

}  // namespace paramdb
