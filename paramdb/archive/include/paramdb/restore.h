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
// dispatch_mutex() (archive.h) while it runs them. istate_act_restore_cfg2 runs in the main thread
// and takes dispatch_mutex() itself for its whole length, so the pulled values are validated,
// acted on and stored one request at a time with the dispatcher's work.
#pragma once

#include <cstdint>
#include <string>

namespace paramdb {

// Restore modes.
enum RestoreMode : std::uint8_t {
  kRestoreFactory = 0,
  kRestoreFactoryDeleteSaved = 1,
  kRestoreFromImc = 2,
  kRestoreFromPeer = 3,
  kRestoreOwnSaved = 4,
};

// Restore Config (1001): mode 0, 1, 2 or 4; anything else -1.
int istate_act_restore_cfg(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
// The pull from the peer card: mode 3 only.
int istate_act_restore_cfg2(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
// Backup Config Local (1002) and Backup Config To IMC (1003).
int istate_act_backup_cfg_local(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);
int istate_act_backup_cfg_to_imc(std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, const void* value);

// Binds the four actions to their names in the callback registry (rows 1001 to 1003).
void register_restore_actions();

// Addresses on the inter-card network: the chassis network is chosen by the first octet of this
// card's own interface address (10, 172 or 192); 0 with the address text, -1 when the interface
// has no address of those networks.
int imc_address(std::string& out);        // the management card, via eth0: host (own_slot + 1) x 10
int peer_card_address(std::string& out);  // the peer card, via eth1: host 42 - own_slot

// What a restore needs of the network configuration. The network component binds its functions
// at start-up; until then the interface address comes from the kernel, the VLAN tables are zeroed
// here, and taking sub-interfaces down and re-applying the IP version do nothing.
struct RestoreNetHooks {
  // IPv4 address of an interface, first octet in the most significant byte; 0 when none.
  std::uint32_t (*get_iface_addr)(const char* ifname) = nullptr;
  // Take every VLAN sub-interface of (card index, port) down; sock is an AF_INET stream socket.
  int (*bring_down_all_ipv4_vlan)(int sock, const char* ifname, int card, int port) = nullptr;
  int (*bring_down_all_ipv6_vlan)(int sock, const char* ifname, int card, int port) = nullptr;
  void (*clear_nonfixed_vlan_tables_v4)() = nullptr;
  void (*clear_nonfixed_vlan_tables_v6)() = nullptr;
  // Mark both ports' IP version as not applied, so the supervision loop applies it again.
  void (*reset_applied_ip_version)() = nullptr;
};
// Installs hooks; fields left nullptr keep the defaults above. nullptr restores every default.
void set_restore_net_hooks(const RestoreNetHooks* hooks);

}  // namespace paramdb
