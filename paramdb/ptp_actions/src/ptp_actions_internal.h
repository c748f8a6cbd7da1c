// What the PTP action sources share: the context every bound action runs with, the rows they
// read and write, typed access to one element, and the client address and clock identity forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "korv_ptp.h"
#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/ptp_actions.h"
#include "paramdb/report_file.h"

namespace paramdb::ptpacts {

// One set of bindings in one database.
struct Context {
  Database& db;
  PtpActionsEnv env;
  ReportCounter report_counter;  // the override report's rotating digit
};

using ActFn = int (*)(Context& c, std::uint16_t card, std::uint16_t port, std::uint16_t row, const void* value);
using GetFn = int (*)(Context& c, std::uint16_t card, std::uint16_t port, std::uint16_t row, char* out);
struct ActBinding {
  const char* name;
  ActFn fn;
};

std::span<const ActBinding> param_action_bindings();     // PTP parameters
std::span<const ActBinding> node_action_bindings();      // node management
std::span<const ActBinding> override_action_bindings();  // clock-quality override
std::span<const ActBinding> rate_action_bindings();      // message rates and static nodes
int istate_read_ptp_ovrd_current_config(Context& c, std::uint16_t card, std::uint16_t port, std::uint16_t slot,
                                        char* out);

// Rows.
inline constexpr std::uint16_t kTimescaleId = 1021;
inline constexpr std::uint16_t kMaxClientsId = 1023;
inline constexpr std::uint16_t kProfileId = 1024;
inline constexpr std::uint16_t kPriority1Id = 1026;
inline constexpr std::uint16_t kPriority2Id = 1027;
inline constexpr std::uint16_t kDomainId = 1028;
inline constexpr std::uint16_t kDscpId = 1029;
inline constexpr std::uint16_t kDscpStateId = 1030;
inline constexpr std::uint16_t kSyncLimitId = 1031;
inline constexpr std::uint16_t kAnnounceLimitId = 1032;
inline constexpr std::uint16_t kDelayLimitId = 1033;
inline constexpr std::uint16_t kMulticastVlanId = 1034;
inline constexpr std::uint16_t kMulticastSyncId = 1035;
inline constexpr std::uint16_t kMulticastAnnounceId = 1036;
inline constexpr std::uint16_t kMulticastDelayId = 1037;
inline constexpr std::uint16_t kLeaseDurationId = 1039;
inline constexpr std::uint16_t kNodeStateId = 1040;
inline constexpr std::uint16_t kNodeAddrId = 1041;
inline constexpr std::uint16_t kNodeVlanId = 1042;
inline constexpr std::uint16_t kNodeClockId = 1043;
inline constexpr std::uint16_t kNodeSyncId = 1044;
inline constexpr std::uint16_t kNodeAnnounceId = 1045;
inline constexpr std::uint16_t kNodeDelayId = 1046;
inline constexpr std::uint16_t kCurrentTimescaleId = 1060;
inline constexpr std::uint16_t kProbeProfileId = 1102;
inline constexpr std::uint16_t kOverrideStateId = 1199;

// Static unicast node rows and override slots of a port.
inline constexpr std::uint16_t kNodeRows = 10;
inline constexpr std::uint16_t kOverrideSlots = 6;

// PTP message types.
inline constexpr std::uint32_t kMsgSync = 0;
inline constexpr std::uint32_t kMsgDelayResp = 9;
inline constexpr std::uint32_t kMsgAnnounce = 11;

// Typed element of a row (nullptr when the row, its type or the element does not fit).
template <class T>
T* element(Database& db, std::uint16_t id, std::uint16_t card, std::uint16_t port = 0, std::uint16_t row = 0) {
  return param_element_as<T>(db, id, card, port, row);
}
template <class T>
T stored(Database& db, std::uint16_t id, std::uint16_t card, std::uint16_t port = 0, std::uint16_t row = 0) {
  const T* p = element<T>(db, id, card, port, row);
  return p != nullptr ? *p : T{};
}
template <class T>
void store(Database& db, std::uint16_t id, std::uint16_t card, std::uint16_t port, std::uint16_t row, T v) {
  if (T* p = element<T>(db, id, card, port, row)) {
    *p = v;
  }
}
// A text element (its whole store element, NUL-terminated); empty when there is none.
std::string_view stored_text_view(Database& db, std::uint16_t id, std::uint16_t card, std::uint16_t port,
                                  std::uint16_t row = 0);
void store_text(Database& db, std::uint16_t id, std::uint16_t card, std::uint16_t port, std::uint16_t row,
                std::string_view text);

template <class T>
T value_of(const void* value) {
  return *static_cast<const T*>(value);
}

// A node by its address text: an IPv6 address as protocol 2 with its 16 bytes (what the IPv6
// grandmaster reads); any other text as protocol 1, the text's length, the text NUL-terminated and
// zero-padded (the IPv4 grandmaster's dotted text).
PortAddress client_port_address(std::string_view text);
// "%x:%x:%x:%x:%x:%x:%x:%x", each field's low 8 bits in order; nothing when a field is missing.
std::optional<std::array<std::uint8_t, 8>> parse_clock_identity(std::string_view text);

}  // namespace paramdb::ptpacts
