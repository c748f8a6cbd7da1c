// The message streams a grandmaster port grants: the smallest log interval per message type that
// unicast clients may get (the limits) and the longest lease, the multicast intervals, and the ten
// static unicast nodes of a port, which the daemon serves without negotiation.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "korv_ptp.h"
#include "paramdb/daemon_action_guards.h"
#include "paramdb/detail/internal.h"
#include "ptp_actions_internal.h"

namespace paramdb::ptpacts {

namespace {

using Ctx = Context;
using U16 = std::uint16_t;

constexpr std::uint32_t kAllOnesDuration = 0xFFFFFFFFu;
constexpr std::uint32_t kStaticClientAlarm = 43;
constexpr std::string_view kNoAddress = "0.0.0.0";
constexpr std::string_view kNoClockId = "FF:FF:FF:FF:FF:FF:FF:FF";

// One message type: its limit, its multicast interval and the nodes' interval rows.
struct MessageRows {
  std::uint32_t type;
  U16 limit;
  U16 multicast;
  U16 node_interval;
};
constexpr MessageRows kSyncRows{kMsgSync, kSyncLimitId, kMulticastSyncId, kNodeSyncId};
constexpr MessageRows kAnnounceRows{kMsgAnnounce, kAnnounceLimitId, kMulticastAnnounceId, kNodeAnnounceId};
constexpr MessageRows kDelayRows{kMsgDelayResp, kDelayLimitId, kMulticastDelayId, kNodeDelayId};
constexpr std::array<MessageRows, 3> kMessages = {kSyncRows, kAnnounceRows, kDelayRows};

bool node_on(Ctx& c, U16 card, U16 port, U16 row) {
  return stored<std::uint8_t>(c.db, kNodeStateId, card, port, row) == 1;
}

PortAddress node_address(Ctx& c, U16 card, U16 port, U16 row) {
  return client_port_address(stored_text_view(c.db, kNodeAddrId, card, port, row));
}

// The restore, service and bonded-port guards of the limit, lease and node-interval actions (the
// card guard is the shared routines').
bool rate_guards_pass(Ctx& c, U16 card, U16 port) {
  return !action_restore_running(c.db) && port_packet_service(c.db, card, port) == kServicePtpGrandmaster &&
         !(card_ports_bonded(c.db, card) && port != 0);
}

int send_ptp_message_limit(Ctx& c, U16 card, U16 port, std::uint32_t type, std::int8_t limit, std::uint32_t lease) {
  if (!action_card_acts(c.db, card)) {
    return 0;
  }
  return PTP_setMessageLimits(api_port_number(c.db, card, port), type, limit, lease) == 0 ? 0 : -1;
}

int send_ptp_node_interval(Ctx& c, U16 card, U16 port, U16 row, std::uint32_t type, std::int8_t interval,
                           std::uint32_t duration) {
  if (!action_card_acts(c.db, card) || !node_on(c, card, port, row)) {
    return 0;
  }
  const PortAddress a = node_address(c, card, port, row);
  return PTP_setMessageInterval(api_port_number(c.db, card, port), type, &a, interval, duration) == 0 ? 0 : -1;
}

int send_ptp_mcast_interval(Ctx& c, U16 card, U16 port, std::uint32_t type, std::int8_t interval) {
  if (!standard_guards_pass(c.db, card, port, kServicePtpGrandmaster) ||
      !is_multicast_profile(port_ptp_profile(c.db, card, port))) {
    return 0;
  }
  return PTP_setMulticastMsgInt(api_port_number(c.db, card, port), type, static_cast<std::uint8_t>(interval)) == 0 ? 0
                                                                                                                   : -1;
}

// ---- limits and lease ----

template <const MessageRows& M>
int limit_action(Ctx& c, U16 card, U16 port, const void* v, const char* trace) {
  if (!rate_guards_pass(c, card, port)) {
    return 0;
  }
  const auto limit = value_of<std::int8_t>(v);
  debug_print(c.db, trace, limit);
  if (send_ptp_message_limit(c, card, port, M.type, limit, stored<std::uint32_t>(c.db, kLeaseDurationId, card, port)) !=
      0) {
    return -1;
  }
  // Every node interval faster than the new limit is raised to it, in the store also for a card
  // index this card does not act for; the daemon hears of the nodes that are on.
  for (U16 row = 0; row < kNodeRows; ++row) {
    std::int8_t* interval = element<std::int8_t>(c.db, M.node_interval, card, port, row);
    if (interval == nullptr || limit <= *interval) {
      continue;
    }
    *interval = limit;
    if (send_ptp_node_interval(c, card, port, row, M.type, limit, kAllOnesDuration) != 0) {
      return -1;
    }
  }
  return 0;
}

int istate_act_ptp_sync_limit(Ctx& c, U16 card, U16 port, U16, const void* v) {
  return limit_action<kSyncRows>(c, card, port, v, "istate_act_ptp_sync_limit: val= %d\n");
}
int istate_act_ptp_announce_limit(Ctx& c, U16 card, U16 port, U16, const void* v) {
  return limit_action<kAnnounceRows>(c, card, port, v, "istate_act_ptp_announce_limit: val= %d\n");
}
int istate_act_ptp_delay_limit(Ctx& c, U16 card, U16 port, U16, const void* v) {
  return limit_action<kDelayRows>(c, card, port, v, "istate_act_ptp_delay_limit: val= %d\n");
}

int istate_act_ptp_unicast_lease_duration(Ctx& c, U16 card, U16 port, U16, const void* v) {
  if (!rate_guards_pass(c, card, port)) {
    return 0;
  }
  const auto lease = value_of<std::uint32_t>(v);
  debug_print(c.db, "istate_act_ptp_unicast_lease_duration: val= %ld\n", static_cast<long>(lease));
  for (const MessageRows& m : kMessages) {
    if (send_ptp_message_limit(c, card, port, m.type, stored<std::int8_t>(c.db, m.limit, card, port), lease) != 0) {
      return -1;
    }
  }
  return 0;
}

// ---- multicast intervals ----

template <const MessageRows& M>
int multicast_action(Ctx& c, U16 card, U16 port, U16, const void* v) {
  const auto interval = value_of<std::int8_t>(v);
  if (interval < stored<std::int8_t>(c.db, M.limit, card, port)) {
    return -3;
  }
  if (action_restore_running(c.db)) {
    return 0;
  }
  return send_ptp_mcast_interval(c, card, port, M.type, interval);
}

// ---- static unicast nodes ----

// The node's address as the alarm carries it: the dotted text's 32-bit address, first octet most
// significant (as the card's own byte order gives it).
std::uint32_t alarm_address(std::string_view text) {
  const std::string s(text);
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0xFFFFFFFFu;
}

void clear_static_client_alarm(Ctx& c, U16 port, U16 row, std::uint32_t address) {
  (void)c.env.send_event(kStaticClientAlarm, static_cast<std::uint32_t>(port * 10 + row), 0, address);
}

int istate_act_ptp_unicast_state(Ctx& c, U16 card, U16 port, U16 row, const void* v) {
  if (!rate_guards_pass(c, card, port)) {
    return 0;
  }
  const std::uint8_t on = value_of<std::uint8_t>(v);
  debug_print(c.db, "istate_act_ptp_unicast_state: val= %d\n", on);
  // The other card's nodes are refused, not stored: a node is switched on only where it runs.
  if (!action_card_acts(c.db, card) || !is_unicast_profile(port_ptp_profile(c.db, card, port))) {
    return -3;
  }
  const U16 api = api_port_number(c.db, card, port);
  const std::string_view text = stored_text_view(c.db, kNodeAddrId, card, port, row);
  const PortAddress address = client_port_address(text);
  const std::uint32_t alarm_value = alarm_address(text);
  if (on == 0) {
    if (PTP_removeClientNode(api, &address) != 0) {
      return -1;
    }
    clear_static_client_alarm(c, port, row, alarm_value);
    return 0;
  }
  if (text == kNoAddress || stored_text_view(c.db, kNodeClockId, card, port, row) == kNoClockId) {
    return -1;
  }
  const bool vlan_mode = port_vlan_mode(c.db, card, port);
  const std::uint16_t row_vlan = stored<std::uint16_t>(c.db, kNodeVlanId, card, port, row);
  if (vlan_mode && row_vlan == 0) {
    return -1;
  }
  const auto clock_id = parse_clock_identity(stored_text_view(c.db, kNodeClockId, card, port, row));
  if (!clock_id) {
    return -1;
  }
  if (PTP_addClientNode(api, clock_id->data(), &address, vlan_mode ? row_vlan : 0) != 0) {
    return -1;
  }
  clear_static_client_alarm(c, port, row, alarm_value);
  // All or nothing: a node whose streams could not be set is taken out again.
  for (const MessageRows& m : kMessages) {
    const auto interval = stored<std::int8_t>(c.db, m.node_interval, card, port, row);
    if (PTP_setMessageInterval(api, m.type, &address, interval, kAllOnesDuration) != 0) {
      (void)PTP_removeClientNode(api, &address);
      return -1;
    }
  }
  return 0;
}

// A node's identity changes only while it is off (or the port runs another service).
bool node_identity_frozen(Ctx& c, U16 card, U16 port, U16 row) {
  return port_packet_service(c.db, card, port) == kServicePtpGrandmaster && node_on(c, card, port, row);
}

int istate_act_ptp_unicast_addr(Ctx& c, U16 card, U16 port, U16 row, const void* v) {
  if (node_identity_frozen(c, card, port, row)) {
    return -3;
  }
  const auto* text = static_cast<const char*>(v);
  if (std::string_view(text) == kNoAddress) {
    // An emptied row starts afresh.
    store<std::uint16_t>(c.db, kNodeVlanId, card, port, row, 0);
    store_text(c.db, kNodeClockId, card, port, row, kNoClockId);
    store<std::int8_t>(c.db, kNodeSyncId, card, port, row, -3);
    store<std::int8_t>(c.db, kNodeAnnounceId, card, port, row, 1);
    store<std::int8_t>(c.db, kNodeDelayId, card, port, row, -3);
  }
  debug_print(c.db, "istate_act_ptp_unicast_addr: val= %s\n", text);
  return 0;
}

int istate_act_ptp_unicast_vlanid(Ctx& c, U16 card, U16 port, U16 row, const void* v) {
  if (node_identity_frozen(c, card, port, row)) {
    return -3;
  }
  debug_print(c.db, "istate_act_ptp_unicast_vlanid: val= %d\n", value_of<std::uint16_t>(v));
  return 0;
}

int istate_act_ptp_unicast_clockid(Ctx& c, U16 card, U16 port, U16 row, const void* v) {
  if (node_identity_frozen(c, card, port, row)) {
    return -3;
  }
  debug_print(c.db, "istate_act_ptp_unicast_clockid: val= %s\n", static_cast<const char*>(v));
  return 0;
}

template <const MessageRows& M>
int node_interval_action(Ctx& c, U16 card, U16 port, U16 row, const void* v, const char* trace) {
  if (!rate_guards_pass(c, card, port)) {
    return 0;
  }
  const auto interval = value_of<std::int8_t>(v);
  debug_print(c.db, trace, interval);
  // The grandmaster refuses an interval below its limit for the type.
  return send_ptp_node_interval(c, card, port, row, M.type, interval, kAllOnesDuration);
}

int istate_act_ptp_unicast_sync_int(Ctx& c, U16 card, U16 port, U16 row, const void* v) {
  return node_interval_action<kSyncRows>(c, card, port, row, v, "istate_act_ptp_unicast_sync_int: val= %d\n");
}
int istate_act_ptp_unicast_announce_int(Ctx& c, U16 card, U16 port, U16 row, const void* v) {
  return node_interval_action<kAnnounceRows>(c, card, port, row, v, "istate_act_ptp_unicast_announce_int: val= %d\n");
}
int istate_act_ptp_unicast_delay_int(Ctx& c, U16 card, U16 port, U16 row, const void* v) {
  return node_interval_action<kDelayRows>(c, card, port, row, v, "istate_act_ptp_unicast_delay_int: val= %d\n");
}

constexpr ActBinding kRateBindings[] = {
    {"istate_act_ptp_sync_limit", istate_act_ptp_sync_limit},
    {"istate_act_ptp_announce_limit", istate_act_ptp_announce_limit},
    {"istate_act_ptp_delay_limit", istate_act_ptp_delay_limit},
    {"istate_act_ptp_unicast_lease_duration", istate_act_ptp_unicast_lease_duration},
    {"istate_act_ptp_multicast_sync_int", multicast_action<kSyncRows>},
    {"istate_act_ptp_multicast_announce_int", multicast_action<kAnnounceRows>},
    {"istate_act_ptp_multicast_delay_int", multicast_action<kDelayRows>},
    {"istate_act_ptp_unicast_state", istate_act_ptp_unicast_state},
    {"istate_act_ptp_unicast_addr", istate_act_ptp_unicast_addr},
    {"istate_act_ptp_unicast_vlanid", istate_act_ptp_unicast_vlanid},
    {"istate_act_ptp_unicast_clockid", istate_act_ptp_unicast_clockid},
    {"istate_act_ptp_unicast_sync_int", istate_act_ptp_unicast_sync_int},
    {"istate_act_ptp_unicast_announce_int", istate_act_ptp_unicast_announce_int},
    {"istate_act_ptp_unicast_delay_int", istate_act_ptp_unicast_delay_int},
};

}  // namespace

std::span<const ActBinding> rate_action_bindings() { return kRateBindings; }

}  // namespace paramdb::ptpacts
