// Read callbacks of the rows whose GET answers a value that the parameter daemon works out when
// asked: the stored PTP settings as the PTP daemon takes them (clamped, shifted, derived), the
// port and engine numbers, the link speed, the card's standby state, leap seconds, holdover time
// and oscillator type. Each is bound by name to its descriptor row by register_status_reads().
//
// Results as every read callback: 0 with the text in out (kParamGetterOutSize bytes), -1 when a
// device, daemon or interface does not answer, or the timing engine's own negative result.
#pragma once

#include <cstdint>

#include "paramdb/database.h"

namespace paramdb {

class NetIoctl;

// Stored PTP settings of card ind1, port ind2.
int istate_read_ptp_port(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_ptp_max_clients(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
// The PTP clock identity of card ind1, port ind2: the stored one, or for the card's own port
// while the stored one is all-FF the EUI-64 of the port's MAC address (the factory MAC of eth3
// when both ports show one MAC), which is then stored. Bound by register_status_reports() with
// the daemon's interface requests.
int clock_id_from_mac(Database& db, NetIoctl* net, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                      char* out);
int istate_read_current_timescale(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_shifted_ptp_dscp(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_ptp_reflector_vlanid(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                     char* out);
int istate_read_ptp_padded_frame(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_ptp_reflector_client_timeout(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                             char* out);
int istate_read_ptp_reflector_announce_int(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                           char* out);
int istate_read_ptp_reflector_sync_delay_int(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                             char* out);
int istate_read_ptp_unicast_lease_extension(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                            char* out);
int istate_read_ptp_ovrd_config_items(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                      char* out);
int istate_read_current_ipv6_vlan_config(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                         char* out);

// The card and its ports.
int istate_read_effective_card_id(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_active_packet_engine(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                                     char* out);
int istate_read_curr_link_speed(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
// Link speed code of port (0 eth2, 1 eth3): 1 at 100 Mbit/s, 2 at 1 Gbit/s, else 0. -1 when the
// interface cannot be asked.
int istate_check_curr_link_speed(std::uint16_t port, std::uint32_t* code);
int istate_read_sfp_type(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
// SFP type of port (0 eth2, 1 eth3) from the Ethernet driver: 0 unknown, 1 electrical, 2 optical;
// 0 when the driver cannot be asked. -1 (type 0) for another port number.
int check_sfp_type(int port, std::uint32_t* type);

// The card's other daemons and devices.
int istate_read_ioc_standby(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_leap_sec(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_holdover_time(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);
int istate_read_oscillator_type(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, char* out);

// Binds every callback above to its row; -1 when a row was not found (0 otherwise).
int register_status_reads(Database& db);

}  // namespace paramdb
