// The requests that libkorv_ptp sends to the grandmaster's management socket, decoded into named
// fields before a handler acts on them.
//
// A request is the 8-byte MgmtPacket header (mgmt/packet.h: id, action, status, payload length)
// and a payload whose layout the id gives. Some calls send fewer payload bytes than their
// layout holds (a GET sends only the selector its reply echoes, or nothing): a field that did
// not arrive reads as zero. decode_mgmt_request keeps the payload as it arrived, zero past its
// end up to the largest request, so the layout decoders below always find their bytes; each of
// them also stands alone and fails on a short payload, leaving its output untouched.
//
// Payload layouts (offsets within the packet; the payload starts at 8):
//
//   value          ids 1, 3-5, 7, 8, 10, 12, 26-30, 32, 35, 41, 48, 49, 52, 53, 57, 61-63
//                  8 u8 value
//   word           ids 23, 24, 36, 50, 65
//                  8 u32 value (24: the leap event, -1, 0 or 1 as a signed word; 36: the index)
//   half-word      id 64:  8 u16 value
//   engine         id 31:  8 u16 engine
//   message limits id 14:  8 u8 messageType  9 i8 logInterval  10 u32 duration
//   multicast      id 46:  8 u8 messageType  9 i8 logInterval
//   max clients    id 21:  8 u32 maxClients  12 u32 maxPacketsPerSecond
//   corrections    id 43:  8 i32 syncCorrection  12 i32 delayRespCorrection
//   leap second    id 25:  8 i16 utcOffset  10 u8 utcOffsetValid  11 i8 pending (-1, 0, 1)
//   load threshold id 56:  8 u16 instance  10 u8 percent
//   accuracy table id 58:  8 CustomAccuracyTable (36 bytes)
//   override slot  id 59:  8 ClockOverrideParams (9 bytes)  17 u8 slot
//   override state id 60:  8 u8[6] enable
//   message int.   id 13:  8 u8 messageType  9 i8 logInterval  10 u32 duration  14 PortAddress
//   add client     id 15:  8 u8[8] clockIdentity  16 PortAddress  36 u16 vlan
//   client message ids 16, 18:  8 u8 messageType (16: 0)  9 u8 0  10 PortAddress
//   client         id 17:  8 PortAddress
//   clock identity id 51:  8 u8[8] clockIdentity
//   state file     ids 33, 34:  8 u16 0  10 text up to its NUL or the end of the packet
//   to a client    ids 37-40:  8 PortAddress target  28 u16 vlan, then by id:
//                  37: 30 u8[46] acceptable-master table
//                  39: 30 text (at most 254 bytes) up to its NUL
//                  40: 30 u16 managementId  32 u16 0 (the reply's answer length)
//
// PortAddress is 20 bytes (korv_ptp_records_codec.h: networkProtocol, addressLength, address).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "korv_ptp_records.h"
#include "mgmt/packet.h"
#include "ptpgm/api.h"
#include "ptpgm/mgmt_server.h"

namespace ptpgm {

// Payload sizes of the layouts above.
inline constexpr std::size_t kValueRequestSize = 1;
inline constexpr std::size_t kWordRequestSize = 4;
inline constexpr std::size_t kHalfWordRequestSize = 2;
inline constexpr std::size_t kEngineRequestSize = 2;
inline constexpr std::size_t kMessageLimitsRequestSize = 6;
inline constexpr std::size_t kMulticastIntervalRequestSize = 2;
inline constexpr std::size_t kMaxClientsRequestSize = 8;
inline constexpr std::size_t kCorrectionsRequestSize = 8;
inline constexpr std::size_t kLeapSecondRequestSize = 4;
inline constexpr std::size_t kLoadThresholdRequestSize = 3;
inline constexpr std::size_t kAccuracyTableRequestSize = 36;
inline constexpr std::size_t kOverrideParamsRequestSize = 10;
inline constexpr std::size_t kOverrideStatesRequestSize = 6;
inline constexpr std::size_t kMessageIntervalRequestSize = 26;
inline constexpr std::size_t kAddClientRequestSize = 30;
inline constexpr std::size_t kClientMessageRequestSize = 22;
inline constexpr std::size_t kClientRequestSize = 20;
inline constexpr std::size_t kClockIdRequestSize = 8;
inline constexpr std::size_t kClientTargetSize = 22;
inline constexpr std::size_t kAccMasterRequestSize = kClientTargetSize + PTP2_ACC_MASTER_TABLE_LENGTH;
inline constexpr std::size_t kManagementGetRequestSize = kClientTargetSize + 2;
// The state file's text starts after its 16-bit word; the upgrade command has at most 254 bytes.
inline constexpr std::size_t kStateFileTextOffset = 2;
inline constexpr std::size_t kUpgradeCommandMax = 254;

// A whole request: its header and its payload, zero past what arrived.
struct MgmtRequest {
  mgmt::MgmtHeader header;
  std::array<std::uint8_t, kMgmtPayloadMax> payload{};
  std::size_t payloadReceived = 0;

  bool isSet() const { return header.action == static_cast<std::uint16_t>(mgmt::MgmtAction::kSet); }
};

struct ValueRequest {
  std::uint8_t value = 0;
};
struct WordRequest {
  std::uint32_t value = 0;
};
struct HalfWordRequest {
  std::uint16_t value = 0;
};
struct EngineRequest {
  std::uint16_t engine = 0;
};
struct MessageLimitsRequest {
  std::uint8_t messageType = 0;
  std::int8_t logInterval = 0;
  std::uint32_t duration = 0;
};
struct MulticastIntervalRequest {
  std::uint8_t messageType = 0;
  std::int8_t logInterval = 0;
};
struct MaxClientsRequest {
  std::uint32_t maxClients = 0;
  std::uint32_t maxPacketsPerSecond = 0;
};
struct CorrectionsRequest {
  std::int32_t syncCorrection = 0;
  std::int32_t delayRespCorrection = 0;
};
struct LeapSecondRequest {
  std::int16_t utcOffset = 0;
  std::uint8_t utcOffsetValid = 0;
  std::int8_t pending = 0;
};
struct LoadThresholdRequest {
  std::uint16_t instance = 0;
  std::uint8_t percent = 0;
};
struct AccuracyTableRequest {
  CustomAccuracyTable table{};
};
struct OverrideParamsRequest {
  ClockOverrideParams params{};
  std::uint8_t slot = 0;
};
struct OverrideStatesRequest {
  std::array<std::uint8_t, 6> enable{};
};
struct MessageIntervalRequest {
  std::uint8_t messageType = 0;
  std::int8_t logInterval = 0;
  std::uint32_t duration = 0;
  PortAddress client{};
};
struct AddClientRequest {
  std::array<std::uint8_t, 8> clockIdentity{};
  PortAddress client{};
  std::uint16_t vlan = 0;
};
struct ClientMessageRequest {
  std::uint8_t messageType = 0;
  PortAddress client{};
};
struct ClientRequest {
  PortAddress client{};
};
struct ClockIdRequest {
  std::array<std::uint8_t, 8> clockIdentity{};
};
struct StateFileRequest {
  std::string path;
};
// Where a management message to one client goes: the client and the VLAN of its interface.
struct ClientTarget {
  PortAddress target{};
  std::uint16_t vlan = 0;
};
struct AccMasterRequest {
  ClientTarget to;
  std::array<std::uint8_t, PTP2_ACC_MASTER_TABLE_LENGTH> table{};
};
struct SlaveUpgradeRequest {
  ClientTarget to;
  std::string command;
};
struct ManagementGetRequest {
  ClientTarget to;
  std::uint16_t managementId = 0;
};

// The header and the payload of what arrived (at most the packet's 418 bytes); false, with out
// untouched, when fewer than the 8 header bytes arrived.
bool decode_mgmt_request(std::span<const std::uint8_t> received, MgmtRequest& out);

// One payload layout each, read from the start of the payload; false, with out untouched, when
// the payload is shorter than the layout.
bool decode_value_request(std::span<const std::uint8_t> in, ValueRequest& out);
bool decode_word_request(std::span<const std::uint8_t> in, WordRequest& out);
bool decode_half_word_request(std::span<const std::uint8_t> in, HalfWordRequest& out);
bool decode_engine_request(std::span<const std::uint8_t> in, EngineRequest& out);
bool decode_message_limits_request(std::span<const std::uint8_t> in, MessageLimitsRequest& out);
bool decode_multicast_interval_request(std::span<const std::uint8_t> in, MulticastIntervalRequest& out);
bool decode_max_clients_request(std::span<const std::uint8_t> in, MaxClientsRequest& out);
bool decode_corrections_request(std::span<const std::uint8_t> in, CorrectionsRequest& out);
bool decode_leap_second_request(std::span<const std::uint8_t> in, LeapSecondRequest& out);
bool decode_load_threshold_request(std::span<const std::uint8_t> in, LoadThresholdRequest& out);
bool decode_accuracy_table_request(std::span<const std::uint8_t> in, AccuracyTableRequest& out);
bool decode_override_params_request(std::span<const std::uint8_t> in, OverrideParamsRequest& out);
bool decode_override_states_request(std::span<const std::uint8_t> in, OverrideStatesRequest& out);
bool decode_message_interval_request(std::span<const std::uint8_t> in, MessageIntervalRequest& out);
bool decode_add_client_request(std::span<const std::uint8_t> in, AddClientRequest& out);
bool decode_client_message_request(std::span<const std::uint8_t> in, ClientMessageRequest& out);
bool decode_client_request(std::span<const std::uint8_t> in, ClientRequest& out);
bool decode_clock_id_request(std::span<const std::uint8_t> in, ClockIdRequest& out);
// The text runs to its NUL or to the end of the payload.
bool decode_state_file_request(std::span<const std::uint8_t> in, StateFileRequest& out);
bool decode_client_target(std::span<const std::uint8_t> in, ClientTarget& out);
bool decode_acc_master_request(std::span<const std::uint8_t> in, AccMasterRequest& out);
// The command runs to its NUL, to the end of the payload or over 254 bytes, whichever is first.
bool decode_slave_upgrade_request(std::span<const std::uint8_t> in, SlaveUpgradeRequest& out);
bool decode_management_get_request(std::span<const std::uint8_t> in, ManagementGetRequest& out);

}  // namespace ptpgm
