// The guards that every row action of a protocol daemon's setting applies before it pushes the
// value into the running daemon, and the number by which the client libraries address the daemon.
//
// Every card stores both cards' rows, but only one card acts on a row: with card redundancy
// ("Reduncancy", 1049) on, both cards act on the card-index-0 rows; with it off, each card acts on
// the rows of its own slot. A row this card does not act for is stored as a copy. During a
// configuration restore values are only stored. A port runs exactly one packet service, and a
// bonded card runs one daemon on bond0, configured through port index 0's rows and addressed as
// 255; otherwise port index 0 is addressed as 2 and port index 1 as 3.
//
// The actions read the stores and flags without the database mutex, one request at a time on the
// internal-queue thread.
#pragma once

#include <cstdint>

#include "paramdb/database.h"

namespace paramdb {

// Rows the guards read.
inline constexpr std::uint16_t kGuardVlanModeId = 1009;        // [card][port]
inline constexpr std::uint16_t kGuardIpStateId = 1011;         // [card][port]
inline constexpr std::uint16_t kGuardPtpProfileId = 1024;      // [card][port]
inline constexpr std::uint16_t kGuardCardRedundancyId = 1049;  // one value
inline constexpr std::uint16_t kGuardBondingId = 1050;         // [card][0]
inline constexpr std::uint16_t kGuardPacketServiceId = 1075;   // [card][port]
inline constexpr std::uint16_t kGuardIpVersionId = 1177;       // [card][port]

// The packet services (1075) the guards compare with.
inline constexpr std::uint8_t kServicePtpGrandmaster = 0;
inline constexpr std::uint8_t kServicePtpProbe = 1;
inline constexpr std::uint8_t kServiceNtpServer = 2;

// The number of the bonded daemon.
inline constexpr std::uint16_t kApiPortBonded = 255;

// This card acts on rows of this card index.
bool action_card_acts(Database& db, std::uint16_t card);
// A stored or pulled configuration is being restored.
bool action_restore_running(Database& db);

std::uint8_t port_packet_service(Database& db, std::uint16_t card, std::uint16_t port);
bool card_ports_bonded(Database& db, std::uint16_t card);
bool port_ip_up(Database& db, std::uint16_t card, std::uint16_t port);
bool port_vlan_mode(Database& db, std::uint16_t card, std::uint16_t port);
std::uint8_t port_ptp_profile(Database& db, std::uint16_t card, std::uint16_t port);

// Profiles 0 (Telecom-2008) and 3 (G.8265.1) are the unicast ones; 1, 2, 4 and 5 the multicast
// ones; 6 (G.8275.2) is neither.
bool is_unicast_profile(std::uint8_t profile);
bool is_multicast_profile(std::uint8_t profile);

// 255 when the card's ports are bonded, otherwise the port index + 2.
std::uint16_t api_port_number(Database& db, std::uint16_t card, std::uint16_t port);

// The standard guard sequence up to the address: the card, restore, service and bonded-port
// guards. True when the action goes on; false when it ends with 0 (the value is only stored).
bool standard_guards_pass(Database& db, std::uint16_t card, std::uint16_t port, std::uint8_t service);

}  // namespace paramdb
