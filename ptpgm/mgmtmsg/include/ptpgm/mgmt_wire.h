// The PTP management messages (messageType 13) the grandmaster answers and sends, and the data of
// its private managementIds under the organisation identifier 0x0A7C3E. Written and read field by
// field in wire order through the big-endian codec; a decoder fails on input shorter than its
// layout.
//
// Management message (54 bytes up to the data):
//   0 34  common header (ptp_wire.h): messageType 13, controlField 4, logMessageInterval 0x7F
//  34 10  targetPortIdentity (clockIdentity, portNumber)
//  44  1  startingBoundaryHops
//  45  1  boundaryHops
//  46  1  actionField (low nibble): 0 GET, 1 SET, 2 RESPONSE, 3 COMMAND, 4 ACKNOWLEDGE
//  47  1  reserved
//  48  2  tlvType 1 (MANAGEMENT)
//  50  2  lengthField: 2 + data length
//  52  2  managementId
//  54     data
//
// Private command data (slave reset and slave upgrade, 24 bytes, then the upgrade's text):
//   0  4  0x0A7C3E00 (organisation identifier, then 0)
//   4  2  upper half of the send time's nanoseconds
//   6  2  a random word
//   8  4  check word
//  12  2  the target clock identity's bytes 6 and 7, scrambled
//  14  2  lower half of the send time's nanoseconds
//  16  8  zero
//  24  2  upgrade only: text length L
//  26  L  upgrade only: the command text, scrambled, then one 0 byte when L is odd
//
// Private remote-event command data as clients send it (at least 16 bytes; what follows byte 7 is
// not read):
//   0  4  0x0A7C3E00
//   4  2  instance (only 0..255 is an alarm instance)
//   6  1  state: 0 clear, 1 raise, 2 and above unknown
//   7  1  event kind
//
// ACCEPTABLE_MASTER_TABLE data as this grandmaster sends it (SET):
//   0  2  count, 2 table size, 4 count (only the first when count is 0)
//   6  9  per entry: networkProtocol 2, addressLength 4, IPv4 address (4), alternatePriority1
//         then one 0 byte when the data length is odd
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ptpgm/ptp_wire.h"

namespace ptpgm::wire {

inline constexpr std::uint8_t kMessageTypeManagement = 13;
inline constexpr std::uint8_t kControlManagement = 4;
inline constexpr std::size_t kManagementHeaderLength = 54;
inline constexpr std::uint16_t kTlvManagement = 0x0001;
// lengthField of a message without data (managementId only).
inline constexpr std::uint16_t kManagementIdLength = 2;

enum : std::uint8_t {
  kActionGet = 0,
  kActionSet = 1,
  kActionResponse = 2,
  kActionCommand = 3,
  kActionAcknowledge = 4,
};

inline constexpr std::uint16_t kMgmtNull = 0x0000;
inline constexpr std::uint16_t kMgmtClockDescription = 0x0001;
inline constexpr std::uint16_t kMgmtPriority1 = 0x2005;
inline constexpr std::uint16_t kMgmtAcceptableMasterTable = 0x201A;
inline constexpr std::uint16_t kMgmtPrivateEventCommand = 0xC400;
inline constexpr std::uint16_t kMgmtPrivateSlaveStatus = 0xC401;
inline constexpr std::uint16_t kMgmtPrivateSlaveReset = 0xC402;
inline constexpr std::uint16_t kMgmtPrivateSlaveUpgrade = 0xC403;

inline constexpr std::uint32_t kKorvPrivateId = 0x0A7C3E00;
inline constexpr std::size_t kPrivateCommandLength = 24;
inline constexpr std::size_t kUpgradeTextOffset = 26;
inline constexpr std::size_t kRemoteEventMinLength = 16;

inline constexpr std::size_t kAccMasterEntryLength = 9;
inline constexpr std::uint16_t kAccMasterEntries = 2;
inline constexpr std::uint16_t kAccMasterProtocol = 2;
inline constexpr std::uint16_t kAccMasterAddressLength = 4;

struct ManagementHeader {
  CommonHeader common;
  PortIdentity target;
  std::uint8_t startingBoundaryHops = 0;
  std::uint8_t boundaryHops = 0;
  std::uint8_t actionField = 0;  // low nibble
  std::uint16_t tlvType = kTlvManagement;
  std::uint16_t lengthField = kManagementIdLength;
  std::uint16_t managementId = 0;
};

struct PrivateCommand {
  std::uint16_t nanosecondsUpper = 0;
  std::uint16_t random = 0;
  std::uint32_t checkWord = 0;
  std::array<std::uint8_t, 2> scrambledIdentity{};
  std::uint16_t nanosecondsLower = 0;
};

struct RemoteEvent {
  std::uint32_t privateId = 0;
  std::uint16_t instance = 0;
  std::uint8_t state = 0;
  std::uint8_t kind = 0;
};

struct AccMasterEntry {
  std::array<std::uint8_t, 4> ipv4{};
  std::uint8_t alternatePriority1 = 0;
};

// The 54 bytes up to the data; false (out unchanged from the first field that did not fit) when
// out is shorter.
bool encode_management_header(const ManagementHeader& h, std::span<std::uint8_t> out);
bool decode_management_header(std::span<const std::uint8_t> in, ManagementHeader& h);
// The 24 fixed bytes of a private command.
bool encode_private_command(const PrivateCommand& c, std::span<std::uint8_t> out);
// The first 8 bytes of a remote-event command's data.
bool decode_remote_event(std::span<const std::uint8_t> in, RemoteEvent& e);
// The first data word of a private message; false when fewer than 4 bytes.
bool decode_private_id(std::span<const std::uint8_t> in, std::uint32_t& id);
// ACCEPTABLE_MASTER_TABLE data of the entries (at most 2 are written), padded to even length:
// the bytes written, or 0 when out is too short.
std::size_t encode_acc_master_data(std::span<const AccMasterEntry> entries, std::uint16_t tableSize,
                                   std::span<std::uint8_t> out);

}  // namespace ptpgm::wire
