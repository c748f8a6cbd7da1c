// Requests about one PTP client (a node) of a grandmaster port: the target of the node reads, an
// acceptable-master table, an upgrade or a reboot of the node, and dropping a client from the
// grandmaster's list. The grandmaster turns them into management messages to the node.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "korv_ptp.h"
#include "paramdb/daemon_action_guards.h"
#include "paramdb/records.h"
#include "ptp_actions_internal.h"

namespace paramdb::ptpacts {

namespace {

using Ctx = Context;
using U16 = std::uint16_t;

// A record's fixed-width text field, up to its terminator.
std::string_view field_text(const char* field, std::size_t size) { return {field, strnlen(field, size)}; }

// The port may be asked about a node: a grandmaster port, port index 0 of a bonded card, or an
// up port. 0 when it may, -3 otherwise.
int node_port_check(Ctx& c, U16 card, U16 port) {
  if (port_packet_service(c.db, card, port) != kServicePtpGrandmaster) {
    return -3;
  }
  if (card_ports_bonded(c.db, card)) {
    return port != 0 ? -3 : 0;
  }
  return port_ip_up(c.db, card, port) ? 0 : -3;
}

// Target node (1077, 1078): only whether it may be set; nothing is sent.
int istate_act_ptp_node_target(Ctx& c, U16 card, U16 port, U16, const void*) {
  if (!action_card_acts(c.db, card)) {
    return 0;
  }
  return node_port_check(c, card, port);
}

// The guards of the requests sent to a node; nothing (go on) or the action's result.
std::optional<int> node_request_guards(Ctx& c, U16 card, U16 port) {
  if (!action_card_acts(c.db, card) || action_restore_running(c.db)) {
    return 0;
  }
  if (const int r = node_port_check(c, card, port); r != 0) {
    return r;
  }
  return std::nullopt;
}

int istate_act_ptp_node_acc_master(Ctx& c, U16 card, U16 port, U16, const void* v) {
  if (auto r = node_request_guards(c, card, port)) {
    return *r;
  }
  const auto& rec = *static_cast<const AccMasterRecord*>(v);
  const PortAddress client = client_port_address(field_text(rec.node_address, sizeof(rec.node_address)));
  AcceptableMasterTable table{};
  table.maxTableSize = 2;
  table.actualTableSize = 1;
  table.entries[0].address = client_port_address(field_text(rec.master[0].address, sizeof(rec.master[0].address)));
  table.entries[0].alternatePriority1 = rec.master[0].priority;
  const std::string_view second = field_text(rec.master[1].address, sizeof(rec.master[1].address));
  if (second != "0.0.0.0") {
    table.entries[1].address = client_port_address(second);
    table.entries[1].alternatePriority1 = rec.master[1].priority;
    table.actualTableSize = 2;
  }
  return PTP_setAccMasterManagementMessage(api_port_number(c.db, card, port), &client, rec.vlan_id, &table) == 0 ? 0
                                                                                                                 : -1;
}

int istate_act_ptp_node_upgrade(Ctx& c, U16 card, U16 port, U16, const void* v) {
  if (auto r = node_request_guards(c, card, port)) {
    return *r;
  }
  const auto& rec = *static_cast<const NodeUpgradeRecord*>(v);
  const PortAddress client = client_port_address(field_text(rec.node_address, sizeof(rec.node_address)));
  // The command's field always ends in a terminator; the library refuses more than 254 characters.
  char command[sizeof(rec.arguments)];
  const std::size_t n = strnlen(rec.arguments, sizeof(rec.arguments) - 1);
  std::memcpy(command, rec.arguments, n);
  command[n] = '\0';
  return PTP_upgradeClientManagementMessage(api_port_number(c.db, card, port), &client, rec.vlan_id, command) == 0 ? 0
                                                                                                                   : -1;
}

int istate_act_ptp_node_reboot(Ctx& c, U16 card, U16 port, U16, const void* v) {
  if (auto r = node_request_guards(c, card, port)) {
    return *r;
  }
  const auto& rec = *static_cast<const NodeRebootRecord*>(v);
  const PortAddress client = client_port_address(field_text(rec.node_address, sizeof(rec.node_address)));
  return PTP_resetClientManagementMessage(api_port_number(c.db, card, port), &client, rec.vlan_id) == 0 ? 0 : -1;
}

int istate_act_ptp_client_disconnect(Ctx& c, U16 card, U16 port, U16, const void* v) {
  if (!action_card_acts(c.db, card) || action_restore_running(c.db) ||
      port_packet_service(c.db, card, port) != kServicePtpGrandmaster) {
    return 0;
  }
  // No bonded-port guard: a bonded card's daemon hears of it for either port index.
  const auto id = parse_clock_identity(static_cast<const char*>(v));
  if (!id) {
    return -1;
  }
  return PTP_deactivateClient(api_port_number(c.db, card, port), id->data()) == 0 ? 0 : -1;
}

constexpr ActBinding kNodeBindings[] = {
    {"istate_act_ptp_node_client_ip", istate_act_ptp_node_target},
    {"istate_act_ptp_node_client_vlanid", istate_act_ptp_node_target},
    {"istate_act_ptp_node_acc_master", istate_act_ptp_node_acc_master},
    {"istate_act_ptp_node_upgrade", istate_act_ptp_node_upgrade},
    {"istate_act_ptp_node_reboot", istate_act_ptp_node_reboot},
    {"istate_act_ptp_client_disconnect", istate_act_ptp_client_disconnect},
};

}  // namespace

std::span<const ActBinding> node_action_bindings() { return kNodeBindings; }

}  // namespace paramdb::ptpacts
