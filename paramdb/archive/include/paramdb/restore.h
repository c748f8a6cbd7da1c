// Restore and backup of the configuration archive.
//
// A restore replaces the running configuration with another archive: the factory archive, the
// management card's copy or the peer card's saved archive (both fetched with tftp over the
// inter-card network), or this card's own saved archive. It copies the archive to the work copy,
// takes the card's VLAN sub-interfaces down, empties the dynamic VLAN tables, reloads every value
// (read_config) and saves. A backup saves at once, and can send the saved archive to the
// management card.
//
// The actions have the shape of a row action: (ind1, ind2, ind3, parsed value); the value of the
// restore actions points to the mode byte. Results: 0 done, -1 failed, -3 the transfer failed, or
// read_config's negative code.
//
// Threads: istate_act_restore_cfg and the backups run in the dispatcher's thread, which holds
// the database's dispatch_mutex (archive.h) while it runs them. istate_act_restore_cfg2 runs in the main thread
// and takes dispatch_mutex itself for its whole length, so the pulled values are validated,
// acted on and stored one request at a time with the dispatcher's work.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "paramdb/database.h"

namespace paramdb {

// Restore modes.
enum RestoreMode : std::uint8_t {
  kRestoreFactory = 0,
  kRestoreFactoryDeleteSaved = 1,
  kRestoreFromImc = 2,
  kRestoreFromPeer = 3,
  kRestoreOwnSaved = 4,
};

// What a restore needs of the network configuration. The network component gives its functions
// when the restore actions are registered; with_restore_defaults fills what it leaves empty: the
// interface address comes from the kernel, the non-fixed VLAN tables are zeroed in the database,
// re-applying the IP version marks it in the database's state for the supervision loop, and
// taking sub-interfaces down does nothing.
struct RestoreNetHooks {
  // IPv4 address of an interface, first octet in the most significant byte; 0 when none.
  std::function<std::uint32_t(const char* ifname)> get_iface_addr;
  // Take every VLAN sub-interface of (card index, port) down; sock is an AF_INET stream socket.
  std::function<int(int sock, const char* ifname, int card, int port)> bring_down_all_ipv4_vlan;
  std::function<int(int sock, const char* ifname, int card, int port)> bring_down_all_ipv6_vlan;
  std::function<void()> clear_nonfixed_vlan_tables_v4;
  std::function<void()> clear_nonfixed_vlan_tables_v6;
  // Mark both ports' IP version as not applied, so the supervision loop applies it again.
  std::function<void()> reset_applied_ip_version;
};
RestoreNetHooks with_restore_defaults(Database& db, RestoreNetHooks hooks);

// Restore Config (1001): mode 0, 1, 2 or 4; anything else -1. net as with_restore_defaults gives it.
int istate_act_restore_cfg(Database& db, const RestoreNetHooks& net, std::uint16_t ind1, std::uint16_t ind2,
                           std::uint16_t ind3, const void* value);
// The pull from the peer card: mode 3 only.
int istate_act_restore_cfg2(Database& db, const RestoreNetHooks& net, std::uint16_t ind1, std::uint16_t ind2,
                            std::uint16_t ind3, const void* value);
// Backup Config Local (1002) and Backup Config To IMC (1003).
int istate_act_backup_cfg_local(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                const void* value);
int istate_act_backup_cfg_to_imc(Database& db, const RestoreNetHooks& net, std::uint16_t ind1, std::uint16_t ind2,
                                 std::uint16_t ind3, const void* value);

// Binds the four actions to their names in db (rows 1001 to 1003), with the network hooks given
// (empty fields: the defaults).
void register_restore_actions(Database& db, const RestoreNetHooks& net = {});

// Addresses on the inter-card network: the chassis network is chosen by the first octet of this
// card's own interface address (10, 172 or 192); 0 with the address text, -1 when the interface
// has no address of those networks.
// The management card, via eth0: host (own_slot + 1) x 10.
int imc_address(Database& db, const RestoreNetHooks& net, std::string& out);
// The peer card, via eth1: host 42 - own_slot.
int peer_card_address(Database& db, const RestoreNetHooks& net, std::string& out);

}  // namespace paramdb
