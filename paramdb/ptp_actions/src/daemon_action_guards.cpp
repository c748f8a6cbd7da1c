/*
 * Answers from the stored rows whether a setting may go on to a running daemon and under which
 * number that daemon is addressed. The row queries share one byte reader, and the combined guard
 * is built from them. Nothing is cached, so a changed row counts from the next call.
 */
#include "paramdb/daemon_action_guards.h"

#include "paramdb/descriptor.h"

namespace paramdb {

namespace {

// A missing element reads as 0, which callers take as not bonded, IP down, profile 0 or PTP
// grandmaster, depending on the row.
std::uint8_t byte_row(Database& db, std::uint16_t id, std::uint16_t card, std::uint16_t port) {
  const std::uint8_t* v = param_element_as<std::uint8_t>(db, id, card, port);
  return v != nullptr ? *v : 0;
}

}  // namespace

bool action_card_acts(Database& db, std::uint16_t card) { return card == effective_card(db); }

bool action_restore_running(Database& db) { return db.state.restore_running.load(); }

std::uint8_t port_packet_service(Database& db, std::uint16_t card, std::uint16_t port) {
  return byte_row(db, kGuardPacketServiceId, card, port);
}

bool card_ports_bonded(Database& db, std::uint16_t card) { return byte_row(db, kGuardBondingId, card, 0) != 0; }

bool port_ip_up(Database& db, std::uint16_t card, std::uint16_t port) {
  return byte_row(db, kGuardIpStateId, card, port) != 0;
}

bool port_vlan_mode(Database& db, std::uint16_t card, std::uint16_t port) {
  return byte_row(db, kGuardVlanModeId, card, port) != 0;
}

std::uint8_t port_ptp_profile(Database& db, std::uint16_t card, std::uint16_t port) {
  return byte_row(db, kGuardPtpProfileId, card, port);
}

bool is_unicast_profile(std::uint8_t profile) { return profile == 0 || profile == 3; }

bool is_multicast_profile(std::uint8_t profile) { return profile == 1 || profile == 2 || profile == 4 || profile == 5; }

std::uint16_t api_port_number(Database& db, std::uint16_t card, std::uint16_t port) {
  return card_ports_bonded(db, card) ? kApiPortBonded : static_cast<std::uint16_t>(port + 2);
}

// A port that is down still passes, because the IP state is not checked here; on a bonded card
// port 0 passes and port 1 does not.
bool standard_guards_pass(Database& db, std::uint16_t card, std::uint16_t port, std::uint8_t service) {
  if (!action_card_acts(db, card) || action_restore_running(db)) {
    return false;
  }
  if (port_packet_service(db, card, port) != service) {
    return false;
  }
  return !(card_ports_bonded(db, card) && port != 0);
}

}  // namespace paramdb
