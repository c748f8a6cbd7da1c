// The PTP parameters of a packet port: the settings the running grandmaster takes at once through
// its client library, those it reads only at its start (the port's service is restarted), the
// per-card timescale and dither, the active packet engine of a bonded card, the profile with its
// presets and the probe daemon's profile.
#include <array>
#include <cstdint>

#include "korv_ptp.h"
#include "paramdb/daemon_action_guards.h"
#include "paramdb/detail/internal.h"
#include "paramdb/net_util.h"
#include "platform/log.h"
#include "ptp_actions_internal.h"

namespace paramdb::ptpacts {

namespace {

using Ctx = Context;
using U16 = std::uint16_t;

// ---- settings the daemon takes at once ----

// The standard guards with the grandmaster's service, then one call to the port's daemon: -1
// when it failed.
template <class Call>
int direct(Ctx& c, U16 card, U16 port, Call&& call) {
  // A port the guards turn away yields 0, the same as a delivered setting, so -1 is kept for a
  // daemon that refused the call.
  if (!standard_guards_pass(c.db, card, port, kServicePtpGrandmaster)) {
    return 0;
  }
  // The client library has its own port numbers, so the database's port must be translated first:
  // port 0 becomes 2 and port 1 becomes 3, while a bonded card is addressed through one number for
  // both ports. Any nonzero library result is folded into -1.
  return call(api_port_number(c.db, card, port)) == 0 ? 0 : -1;
}

// The value is read and traced before the guards run, so debug mode shows the request even for a
// card that does not act. The lambda may capture val by reference because direct() runs it before
// returning.
int istate_act_ptp_priority1(Ctx& c, U16 card, U16 port, U16, const void* v) {
  const std::uint8_t val = value_of<std::uint8_t>(v);
  debug_print(c.db, "istate_act_ptp_priority1: val= %d\n", val);
  return direct(c, card, port, [&](U16 api) { return PTP_setPriority1(api, val); });
}

int istate_act_ptp_priority2(Ctx& c, U16 card, U16 port, U16, const void* v) {
  const std::uint8_t val = value_of<std::uint8_t>(v);
  debug_print(c.db, "istate_act_ptp_priority2: val= %d\n", val);
  return direct(c, card, port, [&](U16 api) { return PTP_setPriority2(api, val); });
}

int istate_act_ptp_unicast_nego(Ctx& c, U16 card, U16 port, U16, const void* v) {
  const std::uint8_t val = value_of<std::uint8_t>(v);
  debug_print(c.db, "istate_act_ptp_unicast_nego: val= %d\n", val);
  return direct(c, card, port, [&](U16 api) { return PTP_AutoNegotiationEnable(api, val); });
}

// Without a trace there is no need to read v up front; the lambda reads it only once the guards
// have passed.
int istate_act_ptp_ttl(Ctx& c, U16 card, U16 port, U16, const void* v) {
  return direct(c, card, port, [&](U16 api) { return PTP_setTTLValue(api, value_of<std::uint8_t>(v)); });
}

int istate_act_ptp_mcast_announce_timeout(Ctx& c, U16 card, U16 port, U16, const void* v) {
  return direct(c, card, port,
                [&](U16 api) { return PTP_setMulticastAnnounceTimeout(api, value_of<std::uint8_t>(v)); });
}

int istate_act_ptp_mgmt_addr_mode(Ctx& c, U16 card, U16 port, U16, const void* v) {
  return direct(c, card, port, [&](U16 api) { return PTP_setPtpMgmtAddrMode(api, value_of<std::uint8_t>(v)); });
}

// The row is four bytes wide and v has to point at a value of that width. Reading it as one byte
// would cut a timeout such as 300 down to 44 on a little-endian machine.
int istate_act_ptp_mcast_client_timeout(Ctx& c, U16 card, U16 port, U16, const void* v) {
  return direct(c, card, port, [&](U16 api) { return PTP_setMcastClientListTimeout(api, value_of<std::uint32_t>(v)); });
}

int istate_act_ptp_iface_rate_tlv(Ctx& c, U16 card, U16 port, U16, const void* v) {
  const int r =
      direct(c, card, port, [&](U16 api) { return PTP_setIfaceRateTLVEnable(api, value_of<std::uint8_t>(v)); });
  // Guards that do not pass give 0, so a nonzero result here means the daemon call itself failed.
  if (r != 0) {
    // A bonded card has one daemon for both ports, so the message names the bond instead of a port
    // number.
    if (card_ports_bonded(c.db, card)) {
      plat::log_msg(plat::kLogLocal4Debug, "PTP_getIfaceRateTLVEnable, bond, failed");
    } else {
      plat::log_msg(plat::kLogLocal4Debug, "PTP_getIfaceRateTLVEnable, %d, failed", port);
    }
  }
  return r;
}

int istate_act_ptp_load_threshold(Ctx& c, U16 card, U16 port, U16, const void* v) {
  // While the start-up loads the stored configuration the daemon is started with it anyway.
  if (action_card_acts(c.db, card) && c.db.state.startup_loading.load() != 0) {
    return 0;
  }
  return direct(c, card, port, [&](U16 api) { return PTP_setClientAlarmThreashold(api, value_of<std::uint8_t>(v)); });
}

int istate_act_ptp_lease_extension(Ctx& c, U16 card, U16 port, U16, const void* v) {
  return direct(c, card, port, [&](U16 api) { return PTP_setLeaseExtension(api, value_of<std::uint32_t>(v)); });
}

// ---- settings the daemon reads at its start ----

enum class RestartRule {
  kPlain,          // guards 1 to 4
  kNotMulticast,   // and a multicast profile needs no restart
  kReflectorVlan,  // VLAN mode on, not multicast, the VLAN carried by the port
  kMulticastVlan,  // VLAN mode on, a multicast profile, the VLAN carried by the port
};

// Four checks apply to every rule: the card acts, no restore is running, the port runs the given
// service, and on a bonded card the port is 0. A case where the setting has no effect returns 0
// before the VLAN itself is judged. With only VLAN 100 on the port, reflector VLAN 101 gives 0
// while VLAN mode is off or the profile is multicast, and -3 only with VLAN mode on and a unicast
// profile.
int restart_action(Ctx& c, U16 card, U16 port, std::uint8_t service, RestartRule rule, int vlan = 0) {
  if (!action_card_acts(c.db, card) || action_restore_running(c.db)) {
    return 0;
  }
  const bool vlan_rule = rule == RestartRule::kReflectorVlan || rule == RestartRule::kMulticastVlan;
  if (vlan_rule && !port_vlan_mode(c.db, card, port)) {
    return 0;
  }
  // On a bonded card only port 0's rows trigger the restart; a change to port 1's row ends here
  // with 0.
  if (port_packet_service(c.db, card, port) != service || (card_ports_bonded(c.db, card) && port != 0)) {
    return 0;
  }
  // The profile comes from the stored row, so the rule follows the profile in force before this
  // action.
  const bool multicast = is_multicast_profile(port_ptp_profile(c.db, card, port));
  if ((rule == RestartRule::kNotMulticast || rule == RestartRule::kReflectorVlan) && multicast) {
    return 0;
  }
  if (rule == RestartRule::kMulticastVlan && !multicast) {
    return 0;
  }
  // The check comes last before the restart, so a refused VLAN leaves the running service
  // untouched.
  if (vlan_rule && vlan_id_in_use(c.db, card, port, vlan) != 1) {
    return -3;
  }
  (void)c.env.srvr_restart(card, port);
  // The restart's own result is dropped: 0 says that a restart was asked for, not that the service
  // came up.
  return 0;
}

// Unlike the numeric rows, v points to text here, and the %s trace needs it to end in a null
// character. The text is only traced; this action neither sends nor stores it.
int istate_act_ptp_clockid(Ctx& c, U16 card, U16 port, U16, const void* v) {
  debug_print(c.db, "istate_act_ptp_clockid: val= %s\n", static_cast<const char*>(v));
  return restart_action(c, card, port, kServicePtpGrandmaster, RestartRule::kPlain);
}

int istate_act_ptp_domain(Ctx& c, U16 card, U16 port, U16, const void* v) {
  debug_print(c.db, "istate_act_ptp_domain: val= %d\n", value_of<std::uint8_t>(v));
  return restart_action(c, card, port, kServicePtpGrandmaster, RestartRule::kPlain);
}

int istate_act_ptp_g82751_multicast_address(Ctx& c, U16 card, U16 port, U16, const void* v) {
  debug_print(c.db, "istate_act_ptp_g82751_multicast_address: val= %d\n", value_of<std::uint8_t>(v));
  return restart_action(c, card, port, kServicePtpGrandmaster, RestartRule::kPlain);
}

// The cast to long matches the %ld in the format, since a 32-bit unsigned value passed directly
// would not have the type that printf expects.
int istate_act_ptp_g82751_local_priority(Ctx& c, U16 card, U16 port, U16, const void* v) {
  debug_print(c.db, "istate_act_ptp_g82751_local_priority: val= %ld\n", static_cast<long>(value_of<std::uint32_t>(v)));
  return restart_action(c, card, port, kServicePtpGrandmaster, RestartRule::kPlain);
}

// The value is ignored, which lets one function serve several rows: the binding table uses it for
// the two-step and the alternate master settings.
int restart_ptp(Ctx& c, U16 card, U16 port, U16, const void*) {
  return restart_action(c, card, port, kServicePtpGrandmaster, RestartRule::kPlain);
}

// The same restart for the probe daemon. On a port that runs the grandmaster the service check
// fails and the result is 0 without a restart.
int restart_probe(Ctx& c, U16 card, U16 port, U16, const void*) {
  return restart_action(c, card, port, kServicePtpProbe, RestartRule::kPlain);
}

// Bound to the padded frame and to the reflector's client timeout, announce and sync-delay
// intervals, none of which calls for a restart under a multicast profile.
int restart_unless_multicast(Ctx& c, U16 card, U16 port, U16, const void*) {
  return restart_action(c, card, port, kServicePtpGrandmaster, RestartRule::kNotMulticast);
}

// The new VLAN id is handed on from v, because the check must judge the id being set and not the
// one still stored.
int istate_act_ptp_reflector_vlanid(Ctx& c, U16 card, U16 port, U16, const void* v) {
  return restart_action(c, card, port, kServicePtpGrandmaster, RestartRule::kReflectorVlan, value_of<std::uint16_t>(v));
}

// The counterpart of the reflector VLAN: the same id check, but only under a multicast profile. A
// unicast profile returns 0 whatever the id.
int istate_act_ptp_mcast_vlanid(Ctx& c, U16 card, U16 port, U16, const void* v) {
  return restart_action(c, card, port, kServicePtpGrandmaster, RestartRule::kMulticastVlan, value_of<std::uint16_t>(v));
}

// ---- DSCP ----

int istate_act_ptp_dscp(Ctx& c, U16 card, U16 port, U16, const void* v) {
  const std::uint8_t val = value_of<std::uint8_t>(v);
  debug_print(c.db, "istate_act_ptp_dscp: val= %d\n", val);
  // While the stored DSCP state is 0 the number is accepted with 0 but not sent.
  // istate_act_ptp_dscp_state picks it up from its row when the state is switched on.
  if (!standard_guards_pass(c.db, card, port, kServicePtpGrandmaster) ||
      stored<std::uint8_t>(c.db, kDscpStateId, card, port) == 0) {
    return 0;
  }
  // The DSCP fills the upper six bits of the traffic class byte, so it is shifted left by two: 46
  // becomes 184 and 63 becomes 252. The mask keeps the low two bits clear and drops what runs past
  // the byte, so 64 would give 0.
  const auto tos = static_cast<std::uint8_t>((val * 4) & 252);
  return PTP_setDiffServCodePoint(api_port_number(c.db, card, port), tos) == 0 ? 0 : -1;
}

int istate_act_ptp_dscp_state(Ctx& c, U16 card, U16 port, U16, const void* v) {
  const std::uint8_t val = value_of<std::uint8_t>(v);
  debug_print(c.db, "istate_act_ptp_dscp_state: val= %d\n", val);
  // v carries only the switch, so the DSCP has to come from its own row: a stored 10 is sent as
  // 40. Switching off sends an explicit 0, without which the daemon would keep the earlier
  // marking.
  const auto tos = static_cast<std::uint8_t>(val != 0 ? stored<std::uint8_t>(c.db, kDscpId, card, port) * 4 : 0);
  return direct(c, card, port, [&](U16 api) { return PTP_setDiffServCodePoint(api, tos); });
}

// ---- per-card settings ----

// Port 0 then port 1, each up and running the grandmaster, or the bonded daemon once when port 0
// runs it. first_failure_ends: stop at the first failed call; otherwise both are always called.
template <class Call>
int to_card_daemons(Ctx& c, U16 card, bool first_failure_ends, Call&& call) {
  if (card_ports_bonded(c.db, card)) {
    // With bonded ports, port 0's row decides for the pair, and the link state of the single ports
    // is not consulted.
    if (port_packet_service(c.db, card, 0) != kServicePtpGrandmaster) {
      return 0;
    }
    return call(kApiPortBonded) == 0 ? 0 : -1;
  }
  bool ok = true;
  for (U16 port = 0; port < 2; ++port) {
    // A port that is down or runs another service is passed over and does not count as a failure,
    // so a card without a reachable grandmaster gives 0.
    if (port_packet_service(c.db, card, port) == kServicePtpGrandmaster && port_ip_up(c.db, card, port)) {
      // These are the client library's numbers for the two unbonded ports, 2 and 3.
      if (call(static_cast<U16>(port + 2)) != 0) {
        if (first_failure_ends) {
          return -1;
        }
        // The failure is remembered while the loop goes on, so port 1 is still told when port 0
        // refused.
        ok = false;
      }
    }
  }
  return ok ? 0 : -1;
}

// The stored choice has more values than the daemons understand: 0 leaves the choice to the
// time-of-day daemon, 1 means current timescale 1, and any other value means current timescale 0.
int istate_act_ptp_timescale(Ctx& c, U16 card, U16, U16, const void* v) {
  const std::uint8_t val = value_of<std::uint8_t>(v);
  debug_print(c.db, "istate_act_ptp_timescale: val= %d\n", val);
  if (!action_card_acts(c.db, card) || action_restore_running(c.db)) {
    return 0;
  }
  if (val == 0) {
    // The time-of-day daemon chooses; the grandmasters hear of it through the current timescale.
    return c.env.auto_timescale(1) == 0 ? 0 : -1;
  }
  // The automatic choice has to be off before a fixed timescale is set. If that fails, nothing has
  // been stored or sent yet and the current timescale stays as it was.
  if (c.env.auto_timescale(0) != 0) {
    return -1;
  }
  const std::uint8_t current = val == 1 ? 1 : 0;
  // The current timescale is kept at indexes 0, 0, 0 whatever card was passed in, and it is
  // written before the daemons are told.
  store<std::uint8_t>(c.db, kCurrentTimescaleId, 0, 0, 0, current);
  // Asked a second time because a restore may have begun during the calls above. The stored
  // current timescale then stays, but the grandmasters are not called.
  if (action_restore_running(c.db)) {
    return 0;
  }
  return to_card_daemons(c, card, true, [&](U16 api) { return PTP_setClockTimeScale(api, current); });
}

// The indexes passed in are ignored: the current timescale concerns the card that is in effect, so
// a call through any card's row reaches that card's daemons.
int istate_act_current_timescale(Ctx& c, U16, U16, U16, const void* v) {
  // This comes before the restore check, so while services settle the result is -1 even if a
  // restore is also running.
  if (c.db.state.services_settling.load()) {
    return -1;
  }
  const U16 card = effective_card(c.db);
  if (action_restore_running(c.db)) {
    return 0;
  }
  const std::uint8_t val = value_of<std::uint8_t>(v);
  // Both ports are tried even if the first fails, unlike the two actions for the configured
  // timescale and the dither, which stop at port 0's failure.
  return to_card_daemons(c, card, false, [&](U16 api) { return PTP_setClockTimeScale(api, val); });
}

int istate_act_ptp_dither(Ctx& c, U16 card, U16, U16, const void* v) {
  if (!action_card_acts(c.db, card) || action_restore_running(c.db)) {
    return 0;
  }
  const std::uint8_t val = value_of<std::uint8_t>(v);
  return to_card_daemons(c, card, true, [&](U16 api) { return PTP_DitheingEnable(api, val); });
}

// The order of the checks fixes the result: an unbonded card gives -3, a bonded one without the
// grandmaster gives 0 even while services settle, and only then does settling give -1.
int istate_act_active_packet_engine(Ctx& c, U16, U16, U16, const void* v) {
  const U16 card = effective_card(c.db);
  if (!card_ports_bonded(c.db, card)) {
    return -3;
  }
  if (port_packet_service(c.db, card, 0) != kServicePtpGrandmaster) {
    return 0;
  }
  if (c.db.state.services_settling.load()) {
    return -1;
  }
  if (action_restore_running(c.db)) {
    return 0;
  }
  // The trace prints the result, so it can only follow the call; every early return above leaves
  // no trace.
  const int ret = PTP_armPortRedundancyEvent(kApiPortBonded, value_of<std::uint8_t>(v));
  debug_print(c.db, "istate_act_active_packet_engine: ret= %d\n", ret);
  // A negative library code is passed on unchanged instead of being turned into -1, and a positive
  // one counts as success.
  return ret < 0 ? ret : 0;
}

// ---- state, clients, profiles ----

int istate_act_ptp_state(Ctx& c, U16 card, U16 port, U16, const void* v) {
  const std::uint8_t val = value_of<std::uint8_t>(v);
  debug_print(c.db, "istate_act_ptp_state: val= %d\n", val);
  if (!action_card_acts(c.db, card) || action_restore_running(c.db)) {
    return 0;
  }
  const bool bonded = card_ports_bonded(c.db, card);
  // The link state matters only for an unbonded port; a bonded card goes on without asking for it.
  // An unbonded port that is down gives 0 for enabling as well as disabling.
  if ((bonded && port != 0) || (!bonded && !port_ip_up(c.db, card, port)) ||
      port_packet_service(c.db, card, port) != kServicePtpGrandmaster) {
    return 0;
  }
  if (val != 0) {
    // Enabling always starts the daemon afresh.
    (void)c.env.srvr_restart(card, port);
    return 0;
  }
  // Disabling is a call to the running daemon, with no restart, so unlike enabling it can report a
  // failure.
  return PTP_enablePTPPort(api_port_number(c.db, card, port), 0) == 0 ? 0 : -1;
}

// In extended mode this is both the ceiling and the one value accepted.
constexpr std::uint32_t kExtendedModeClients = 1000;
constexpr std::uint32_t kClientCeiling = 1500;

int istate_act_ptp_max_clients(Ctx& c, U16 card, U16 port, U16, const void* v) {
  const std::uint32_t val = value_of<std::uint32_t>(v);
  debug_print(c.db, "istate_act_ptp_max_clients: val= %ld\n", static_cast<long>(val));
  if (!standard_guards_pass(c.db, card, port, kServicePtpGrandmaster)) {
    return 0;
  }
  // In extended mode the grandmaster serves exactly 1000 clients.
  const bool extended = c.env.extended_mode() != 0;
  const std::uint32_t ceiling = extended ? kExtendedModeClients : kClientCeiling;
  // The ceiling is set before the value is judged, so a refused 900 in extended mode still leaves
  // the ceiling at 1000. The call hands back the previous ceiling for the log.
  const std::uint32_t old = c.env.set_client_ceiling(ceiling);
  // Leaving here skips both the store and the restart, so the old limit stays in its row.
  if (extended && val != kExtendedModeClients) {
    plat::log_msg(plat::kLogLocal4Debug, "not allow set in extended mode, 1000 fixed");
    return -6;
  }
  plat::log_msg(plat::kLogLocal4Debug, "max_ptp_client_limits, %d, old=%d", static_cast<int>(ceiling),
                static_cast<int>(old));
  // The restart's choice of daemon build reads the stored value.
  store<std::uint32_t>(c.db, kMaxClientsId, card, port, 0, val);
  (void)c.env.srvr_restart(card, port);
  return 0;
}

// Values a profile writes into the port's dependent rows; kKeep leaves a row, kRaiseTo3 raises a
// multicast announce interval below -3 to -3.
constexpr int kKeep = 1000;
// Both markers lie far outside what a one-byte row can hold, so they cannot be mistaken for a real
// preset, not even for priority 128. The preset fields are int for that reason.
constexpr int kRaiseTo3 = 1001;
struct ProfilePreset {
  // Written without a test for kKeep, so every profile in the table resets the domain and a real
  // number is needed here.
  int domain;
  int announce_limit;
  int sync_limit;
  int delay_limit;
  // The one field in which kRaiseTo3 is understood. In another signed field it would be cut to a
  // byte and stored as -23.
  int mcast_announce;
  int mcast_sync;
  int mcast_delay;
  // Goes to unsigned rows and so bypasses put_i8: 128 does not fit a signed byte.
  int priority;   // both priorities
  int timescale;  // the card's "PTP Timescale"
};
// clang-format off
constexpr std::array<ProfilePreset, 7> kProfilePresets = {{
    {0,  -3, -7, -7, kRaiseTo3, kKeep, kKeep, kKeep, kKeep},  // Telecom-2008
    {0,  -3, -7, -7, 1,         -1,    -7,    kKeep, kKeep},  // IP-Default
    {0,  -3, -7, -7, 1,         -6,    -7,    kKeep, kKeep},  // IP-Hybrid
    {4,  -3, -7, -7, kRaiseTo3, kKeep, kKeep, kKeep, kKeep},  // ITU G.8265.1
    {0,  -3, -7, -7, 1,         -6,    -6,    kKeep, kKeep},  // Ethernet-Default
    {24, -3, -7, -7, -3,        -4,    -4,    128,   0},      // ITU G.8275.1
    {44, -3, -7, -7, kKeep,     kKeep, kKeep, 128,   0},      // ITU G.8275.2
}};
// clang-format on

void write_profile_presets(Ctx& c, U16 card, U16 port, std::uint8_t profile) {
  // The profile number is the index into the table, so the order of its rows must not change. A
  // number beyond the table leaves the dependent rows alone.
  if (profile >= kProfilePresets.size()) {
    return;
  }
  const ProfilePreset& p = kProfilePresets[profile];
  auto put_i8 = [&](std::uint16_t id, int v) {
    if (v != kKeep) {
      store<std::int8_t>(c.db, id, card, port, 0, static_cast<std::int8_t>(v));
    }
  };
  store<std::uint8_t>(c.db, kDomainId, card, port, 0, static_cast<std::uint8_t>(p.domain));
  put_i8(kAnnounceLimitId, p.announce_limit);
  put_i8(kSyncLimitId, p.sync_limit);
  put_i8(kDelayLimitId, p.delay_limit);
  if (p.mcast_announce == kRaiseTo3) {
    // PTP intervals are base-2 logarithms of seconds, so a smaller number means more messages. A
    // stored -4, sixteen a second, becomes -3, eight a second, while -2 is slower already and
    // stays.
    if (stored<std::int8_t>(c.db, kMulticastAnnounceId, card, port) < -3) {
      put_i8(kMulticastAnnounceId, -3);
    }
  } else {
    put_i8(kMulticastAnnounceId, p.mcast_announce);
  }
  put_i8(kMulticastSyncId, p.mcast_sync);
  put_i8(kMulticastDelayId, p.mcast_delay);
  if (p.priority != kKeep) {
    store<std::uint8_t>(c.db, kPriority1Id, card, port, 0, static_cast<std::uint8_t>(p.priority));
    store<std::uint8_t>(c.db, kPriority2Id, card, port, 0, static_cast<std::uint8_t>(p.priority));
  }
  if (p.timescale != kKeep) {
    // The timescale belongs to the card and is kept under port 0, so a profile set on port 1
    // changes it for both ports.
    store<std::uint8_t>(c.db, kTimescaleId, card, 0, 0, static_cast<std::uint8_t>(p.timescale));
  }
}

// All refusals come before the first write, so a rejected profile changes no row. After them the
// presets are written for any service, and only a grandmaster port goes on to the store and the
// restart.
int istate_act_ptp_profile(Ctx& c, U16 card, U16 port, U16, const void* v) {
  const std::uint8_t val = value_of<std::uint8_t>(v);
  if (!action_card_acts(c.db, card) || action_restore_running(c.db)) {
    return 0;
  }
  const bool ip_default_or_hybrid = val == 1 || val == 2;
  if (ip_default_or_hybrid && c.env.port_ip_version(port) == 1) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_ptp_profile, not support, %d", val);
    return -2;
  }
  if (ip_default_or_hybrid && port_vlan_mode(c.db, card, port)) {
    // v holds only the profile, so the VLAN it would use is taken from the stored row. An id of 0
    // means that none is set and refuses the profile without a lookup.
    const std::uint16_t vlan = stored<std::uint16_t>(c.db, kMulticastVlanId, card, port);
    if (vlan == 0 || vlan_id_in_use(c.db, card, port, vlan) == 0) {
      return -3;
    }
  }
  write_profile_presets(c, card, port, val);
  // On another service, or on port 1 of a bonded card, the presets are already in place; the
  // action ends without storing the profile or restarting.
  if (port_packet_service(c.db, card, port) != kServicePtpGrandmaster || (card_ports_bonded(c.db, card) && port != 0)) {
    return 0;
  }
  // The restart's choice of daemon build reads the stored profile.
  store<std::uint8_t>(c.db, kProfileId, card, port, 0, val);
  (void)c.env.srvr_restart(card, port);
  return 0;
}

int istate_act_ptp_active_probe_profile(Ctx& c, U16 card, U16 port, U16, const void* v) {
  const std::uint8_t val = value_of<std::uint8_t>(v);
  // Port 1 of a bonded card leaves here, before the value is judged, so it gets 0 even for a
  // profile refused below.
  if (!action_card_acts(c.db, card) || action_restore_running(c.db) || (card_ports_bonded(c.db, card) && port != 0)) {
    return 0;
  }
  // The refusals precede the service check, so a port that runs no probe rejects the same values.
  if (val == 2) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_ptp_active_probe_profile, hybrid, not support");
    return -2;
  }
  if (val == 1 && stored<std::uint8_t>(c.db, kGuardIpVersionId, card, port) == 1) {
    plat::log_msg(plat::kLogLocal4Debug, "istate_act_ptp_active_probe_profile, default, not support");
    return -2;
  }
  if (port_packet_service(c.db, card, port) != kServicePtpProbe) {
    return 0;
  }
  // Stored ahead of the restart, so that a read of this row during the restart finds the new
  // profile.
  store<std::uint8_t>(c.db, kProbeProfileId, card, port, 0, val);
  (void)c.env.srvr_restart(card, port);
  return 0;
}

// clang-format off
constexpr ActBinding kParamBindings[] = {
    {"istate_act_ptp_timescale", istate_act_ptp_timescale},
    {"istate_act_ptp_state", istate_act_ptp_state},
    {"istate_act_ptp_max_clients", istate_act_ptp_max_clients},
    {"istate_act_ptp_profile", istate_act_ptp_profile},
    {"istate_act_ptp_clockid", istate_act_ptp_clockid},
    {"istate_act_ptp_priority1", istate_act_ptp_priority1},
    {"istate_act_ptp_priority2", istate_act_ptp_priority2},
    {"istate_act_ptp_domain", istate_act_ptp_domain},
    {"istate_act_ptp_dscp", istate_act_ptp_dscp},
    {"istate_act_ptp_dscp_state", istate_act_ptp_dscp_state},
    {"istate_act_ptp_multicast_vlanid", istate_act_ptp_mcast_vlanid},
    {"istate_act_ptp_unicast_nego", istate_act_ptp_unicast_nego},
    {"istate_act_active_packet_engine", istate_act_active_packet_engine},
    {"istate_act_current_timescale", istate_act_current_timescale},
    {"istate_act_ptp_dither", istate_act_ptp_dither},
    {"istate_act_ptp_two_step", restart_ptp},
    {"istate_act_ptp_ttl", istate_act_ptp_ttl},
    {"istate_act_ptp_multicast_announce_timeout", istate_act_ptp_mcast_announce_timeout},
    {"istate_act_ptp_mgmt_addr_mode", istate_act_ptp_mgmt_addr_mode},
    {"istate_act_ptp_active_probe_profile", istate_act_ptp_active_probe_profile},
    {"istate_act_ptp_alt_master", restart_ptp},
    {"istate_act_ptp_multicast_client_timeout", istate_act_ptp_mcast_client_timeout},
    {"istate_act_ptp_g82751_multicast_address", istate_act_ptp_g82751_multicast_address},
    {"istate_act_ptp_g82751_local_priority", istate_act_ptp_g82751_local_priority},
    {"istate_act_ptp_load_threshold", istate_act_ptp_load_threshold},
    {"istate_act_ptp_probe_monitor_state", restart_probe},
    {"istate_act_ptp_probe_monitor_threshold", restart_probe},
    {"istate_act_ptp_padded_frame", restart_unless_multicast},
    {"istate_act_ptp_reflector_client_timeout", restart_unless_multicast},
    {"istate_act_ptp_reflector_vlanid", istate_act_ptp_reflector_vlanid},
    {"istate_act_ptp_reflector_announce_int", restart_unless_multicast},
    {"istate_act_ptp_reflector_sync_delay_int", restart_unless_multicast},
    {"istate_act_ptp_unicast_lease_extension", istate_act_ptp_lease_extension},
    {"istate_act_ptp_iface_rate_tlv", istate_act_ptp_iface_rate_tlv},
};
// clang-format on

}  // namespace

// The actions have internal linkage, so other units reach them through this table. The array has
// static storage, which keeps the returned span valid for the whole run.
std::span<const ActBinding> param_action_bindings() { return kParamBindings; }

}  // namespace paramdb::ptpacts
