/*
 * Builds the table of network interfaces that the daemon opens sockets on, from the parameters of
 * one card and engine, and answers queries about it. Row 0 is the multicast interface, row 1 the
 * port itself, and the rows from kFirstVlanRow up take one VLAN parameter each. readIfaceConfig
 * has to run first: it names rows 0 and 1, then fills the rest either from the plain port settings
 * or by handing each active VLAN text to addVlanIface or parseVlanIfaceEntry. While it runs,
 * socketCount_ counts interfaces; its last step turns that into a number of sockets. The getters
 * only read the result.
 */
#include "ptpgm/iface_table.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "platform/fd.h"
#include "platform/ip_address.h"
#include "ptpgm/param_source.h"
#include "ptpgm/trace.h"
#include "svc/port_iface.h"

namespace ptpgm {

namespace {

// Clearing all 16 bytes first leaves no remains of a longer old name, so two equal names also
// compare equal as whole arrays. Text beyond 15 characters is cut.
void setName(std::array<char, 16>& name, const char* text) {
  name.fill('\0');
  std::snprintf(name.data(), name.size(), "%s", text);
}

std::string addrText(const std::array<std::uint8_t, 16>& addr) {
  plat::Ipv6Address::Text text{};
  return plat::Ipv6Address::toText(addr, text);
}

}  // namespace

// Copies everything but the name, so row 0 can carry VLAN 200's id and address and still be called
// "eth2". The enabled flag travels too: a disabled source disables the target.
void IfaceTable::copyAddressing(IfaceEntry& to, const IfaceEntry& from) {
  to.enabled = from.enabled;
  to.vlanPriority = from.vlanPriority;
  to.vlanId = from.vlanId;
  to.prefixLength = from.prefixLength;
  to.ipv6Addr = from.ipv6Addr;
  to.netmask = from.netmask;
  to.gateway = from.gateway;
}

// Leaves the name, the enabled flag and the VLAN fields alone; callers decide those separately.
void IfaceTable::takeIpv6Config(const svc::Ipv6Config& config, std::uint16_t row) {
  if (row >= kRows) {
    return;
  }
  IfaceEntry& e = rows_[row];
  e.ipv6Addr = config.address.bytes;
  // Clamped while still signed: a length of -3 would otherwise turn into 65533 in the cast below.
  // Here -3 gives 0 and 999 gives 128.
  std::int32_t length = config.prefixLength.leading;
  if (length < 0) {
    length = 0;
  } else if (length > 128) {
    length = 128;
  }
  e.prefixLength = static_cast<std::uint16_t>(length);
  e.netmask = prefixToNetmask(e.prefixLength);
  e.gateway = config.gateway.bytes;
}

// Expects a row that the caller has range-checked and a base name already in row 1, from which the
// VLAN name is made. It does not enable the row.
void IfaceTable::takeVlanConfig(std::uint16_t row, const svc::VlanConfig& parsed) {
  takeIpv6Config(parsed.ipv6, row);
  IfaceEntry& e = rows_[row];
  // The name is the base name, a dot and the numeric id; the base keeps room for the dot and
  // five digits, so the id is never cut off.
  constexpr int kIdRoom = 1 + 5;
  // 16 bytes less the terminator and 6 for the suffix leave 9 characters of base name.
  constexpr int kBaseRoom = static_cast<int>(std::tuple_size_v<decltype(e.name)>) - 1 - kIdRoom;
  e.name.fill('\0');
  // The cast to 16 bits holds the id to five digits; a parsed -5 prints as 65531.
  std::snprintf(e.name.data(), e.name.size(), "%.*s.%u", kBaseRoom, rows_[1].name.data(),
                static_cast<unsigned>(static_cast<std::uint16_t>(parsed.vlanId.leading)));
}

// Traces unconditionally, so callers test their debug flag first. The label is copied because a
// string_view need not end in the zero that %s relies on.
void IfaceTable::printVlanRow(std::uint16_t row, std::string_view label) const {
  const IfaceEntry& e = rows_[row];
  const std::string l(label);
  gmTrace(true, "PreParam: %s List: Iface Enabled: %s\n", l.c_str(), e.enabled != 0 ? "TRUE" : "FALSE");
  gmTrace(true, "PreParam: %s List: Iface Name: %s\n", l.c_str(), e.name.data());
  gmTrace(true, "PreParam: %s List: Iface IP: %s\n", l.c_str(), addrText(e.ipv6Addr).c_str());
  gmTrace(true, "PreParam: %s List: Iface Prefix: %d\n", l.c_str(), e.prefixLength);
  gmTrace(true, "PreParam: %s List: Iface Net Mask: %s\n", l.c_str(), addrText(e.netmask).c_str());
  gmTrace(true, "PreParam: %s List: Iface Gateway: %s\n", l.c_str(), addrText(e.gateway).c_str());
  gmTrace(true, "PreParam: %s List: Iface Vlan ID : %d\n", l.c_str(), e.vlanId);
  gmTrace(true, "PreParam: %s List: Iface Vlan Priority: %d\n\n", l.c_str(), e.vlanPriority);
}

// With both modes 0 each VLAN passed in is enabled and counted; otherwise only the one matching
// mcastVlanId is enabled, uncounted. For VLANs 100 and 200 with multicast 200, rows 2 and 3 are
// enabled, the count reaches 2 and row 0 takes over row 3's addressing.
void IfaceTable::addVlanIface(std::uint16_t row, std::string_view config, std::uint16_t mcastVlanId,
                              std::uint8_t addressingMode, std::uint8_t reflectorMode, std::string_view label,
                              bool debug) {
  if (row < kFirstVlanRow || row >= kRows) {
    return;
  }
  const svc::VlanConfig parsed = svc::parseVlanConfig(config);
  const auto vlanId = static_cast<std::uint16_t>(parsed.vlanId.leading);
  const auto priority = static_cast<std::uint16_t>(parsed.priority.leading);
  takeVlanConfig(row, parsed);
  IfaceEntry& e = rows_[row];
  // Counting stays outside this lambda, so a VLAN that meets both conditions below is enabled
  // twice but counted once.
  const auto enable = [&] {
    e.enabled = 1;
    e.vlanPriority = static_cast<std::uint8_t>(priority);
    e.vlanId = vlanId;
  };
  if (addressingMode == 0 && reflectorMode == 0) {
    enable();
    ++socketCount_;
  }
  // The row must be enabled before the copy, since row 0 gets its enabled flag from it.
  if (vlanId == mcastVlanId) {
    enable();
    copyAddressing(rows_[0], e);
  }
  // Has to follow the copy into row 0. It runs for each VLAN: before the match it copies a row 0
  // that is still disabled, afterwards it repeats the same values.
  if (reflectorMode != 0) {
    copyAddressing(rows_[1], rows_[0]);
  }
  if (debug) {
    printVlanRow(row, label);
  }
}

// Takes up only the reflector VLAN; other rows stay as they were. Outside addressing mode 0 the
// row and row 1 receive addresses but are neither enabled nor counted.
void IfaceTable::parseVlanIfaceEntry(std::uint16_t row, std::string_view config, std::uint16_t reflectorVlanId,
                                     std::uint8_t addressingMode, std::string_view label, bool debug) {
  if (row < kFirstVlanRow || row >= kRows) {
    return;
  }
  const svc::VlanConfig parsed = svc::parseVlanConfig(config);
  const auto vlanId = static_cast<std::uint16_t>(parsed.vlanId.leading);
  if (vlanId == reflectorVlanId) {
    takeVlanConfig(row, parsed);
    IfaceEntry& e = rows_[row];
    if (addressingMode == 0) {
      e.enabled = 1;
      e.vlanPriority = static_cast<std::uint8_t>(parsed.priority.leading);
      e.vlanId = vlanId;
      ++socketCount_;
    }
    copyAddressing(rows_[1], e);
  }
  if (debug) {
    printVlanRow(row, label);
  }
}

// Returns 0, or -1 at the first failure, which leaves the table partly built and socketCount_ not
// yet converted to sockets.
int IfaceTable::readIfaceConfig(ParamSource& params, std::uint16_t ethIface, std::uint16_t card, std::uint16_t engine,
                                std::uint8_t vlanMode, const IfaceBuildContext& ctx) {
  socketCount_ = 0;
  for (IfaceEntry& e : rows_) {
    e.enabled = 0;
    e.vlanPriority = 0;
    e.vlanId = 0;
  }
  const char* base = svc::portIfaceName(ethIface);
  if (base == nullptr) {
    return -1;
  }
  setName(rows_[0].name, base);
  // VLAN row names are derived from this one, so it must be set before the loop over the VLAN
  // parameters.
  setName(rows_[1].name, base);
  plat::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!sock) {
    gmTrace(ctx.debug, "PreParam: failed to open socket.");
    return -1;
  }
  const auto debugLine = [&](const char* text) { gmTrace(ctx.debug, "%s", text); };
  if (vlanMode != 0) {
    // A reflector build serves the reflector VLAN always, the others in their reflector mode.
    const bool reflector = BuildTraits::kReflector || ctx.reflectorMode != 0;
    long mcastVlan = 0;
    // Just one of the two ids is read, once for all rows. It lands in mcastVlan either way and
    // later acts as the reflector or the multicast id.
    if (readParamInt(params, reflector ? kParamReflectorVlanId : kParamMcastVlanId, card, engine, 0, &mcastVlan) != 0) {
      debugLine(reflector ? "PreParam: Failed to get Reflector VLAN ID" : "PreParam: Failed to get multicast VLAN ID");
      return -1;
    }
    for (std::uint16_t r = 0; r < kVlanRows; ++r) {
      long state = 0;
      if (readParamInt(params, kParamIpv6VlanState, card, engine, r, &state) != 0) {
        gmTrace(ctx.debug, "PreParam: VLAN IP State error at port%d\n", r);
        return -1;
      }
      // An inactive VLAN is skipped before its text is requested, so a failing read of that text
      // cannot stop the build.
      if (state == 0) {
        continue;
      }
      std::string config;
      if (params.get(kParamIpv6VlanConfig, card, engine, r, config, true) != 0) {
        gmTrace(ctx.debug, "PreParam: Current VLAN Config error at port%d\n", r);
        return -1;
      }
      // Parameter rows count from 0, table rows for VLANs from kFirstVlanRow: parameter row 1
      // fills table row 3.
      const auto row = static_cast<std::uint16_t>(r + kFirstVlanRow);
      if constexpr (BuildTraits::kReflector) {
        parseVlanIfaceEntry(row, config, static_cast<std::uint16_t>(mcastVlan), ctx.addressingMode, "S_VLAN",
                            ctx.debug);
      } else {
        addVlanIface(row, config, static_cast<std::uint16_t>(mcastVlan), ctx.addressingMode, ctx.reflectorMode,
                     "S_VLAN", ctx.debug);
      }
    }
  } else {
    long ipState = 0;
    if (readParamInt(params, kParamIpState, card, engine, 0, &ipState) != 0) {
      debugLine("PreParam: IP State error at port 1");
      return -1;
    }
    rows_[1].enabled = ipState != 0 ? 1 : 0;
    std::string config;
    // Read even when the IP state is 0, so a disabled port still shows its addresses.
    if (params.get(kParamIpv6Config, card, engine, 0, config, true) != 0) {
      debugLine("PreParam: Current IP Config error at port 1");
      return -1;
    }
    takeIpv6Config(svc::parseIpv6Config(config), 1);
    IfaceEntry& r0 = rows_[0];
    const IfaceEntry& r1 = rows_[1];
    // Copied field by field rather than with copyAddressing, because row 0's enabled flag follows
    // its own rule below.
    r0.ipv6Addr = r1.ipv6Addr;
    r0.netmask = r1.netmask;
    r0.gateway = r1.gateway;
    r0.prefixLength = r1.prefixLength;
    r0.vlanPriority = r1.vlanPriority;
    r0.vlanId = r1.vlanId;
    // The multicast interface of a reflector build serves only Multicast or Hybrid addressing.
    if (r1.enabled != 0) {
      ++socketCount_;
      r0.enabled = BuildTraits::kReflector && ctx.addressingMode == 0 ? 0 : 1;
    }
    if (ctx.debug) {
      gmTrace(true, "PreParam: Ethernet Iface: %s Enabled: %s\n", r1.name.data(), r1.enabled != 0 ? "TRUE" : "FALSE");
      gmTrace(true, "PreParam: Ethernet Iface IP: %s\n", addrText(r1.ipv6Addr).c_str());
      gmTrace(true, "PreParam: Ethernet Iface Prefix: %d\n", r1.prefixLength);
      gmTrace(true, "PreParam: Ethernet Iface Net Mask: %s\n", addrText(r1.netmask).c_str());
      gmTrace(true, "PreParam: Ethernet Iface Gateway: %s\n", addrText(r1.gateway).c_str());
    }
  }
  // Two sockets per counted interface and one more for an enabled row 0: two VLANs plus multicast
  // give 2 * 2 + 1 = 5, a plain port 3, or 2 when row 0 is off.
  socketCount_ = static_cast<std::uint16_t>(socketCount_ * 2 + (rows_[0].enabled != 0 ? 1 : 0));
  return 0;
}

// Starts at row 1 because row 0 only repeats another row's VLAN. The lowest enabled match wins;
// without one, *row is left untouched.
int IfaceTable::findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) const {
  for (std::uint16_t i = 1; i < kRows; ++i) {
    if (rows_[i].enabled != 0 && rows_[i].vlanId == vlanId) {
      *row = i;
      return 0;
    }
  }
  return -1;
}

int IfaceTable::getIfacePriority(std::uint16_t row, std::uint8_t* priority) const {
  if (!usable(row)) {
    return -1;
  }
  *priority = rows_[row].vlanPriority;
  return 0;
}

// Answers even while row 1 is disabled, as it is in VLAN mode without a reflector; getIfaceName
// would refuse that row.
int IfaceTable::getBaseIfaceName(std::span<char> out) const {
  if (!out.empty()) {
    std::snprintf(out.data(), out.size(), "%s", rows_[1].name.data());
  }
  return 0;
}

int IfaceTable::getIfaceIndex(std::uint16_t* row) const {
  *row = 1;
  return 0;
}

int IfaceTable::getIfaceCount(std::uint16_t* count) const {
  *count = socketCount_;
  return 0;
}

// *row is set to 0 in every case; only the return value tells whether addressing mode 2 makes it
// applicable.
int IfaceTable::getMcastIfaceIndex(std::uint16_t* row, std::uint8_t addressingMode) const {
  *row = 0;
  return addressingMode == 2 ? 0 : -1;
}

int IfaceTable::getIfaceName(std::uint16_t row, std::span<char> out) const {
  if (!usable(row) || out.empty()) {
    return -1;
  }
  std::snprintf(out.data(), out.size(), "%s", rows_[row].name.data());
  return 0;
}

int IfaceTable::getIfaceIpAddr(std::uint16_t row, AddressSpan out) const {
  if (!usable(row)) {
    return -1;
  }
  std::memcpy(out.data(), rows_[row].ipv6Addr.data(), 16);
  return 0;
}

int IfaceTable::getIfaceNetmask(std::uint16_t row, AddressSpan out) const {
  if (!usable(row)) {
    return -1;
  }
  std::memcpy(out.data(), rows_[row].netmask.data(), 16);
  return 0;
}

int IfaceTable::getIfaceGateway(std::uint16_t row, AddressSpan out) const {
  if (!usable(row)) {
    return -1;
  }
  std::memcpy(out.data(), rows_[row].gateway.data(), 16);
  return 0;
}

// Checks the range only, unlike the getters above, so a disabled row answers with the values it
// holds.
int IfaceTable::getIfaceVlan(std::uint16_t row, std::uint16_t* vlanId, std::uint8_t* priority) const {
  if (row >= kRows) {
    return -1;
  }
  *vlanId = rows_[row].vlanId;
  *priority = rows_[row].vlanPriority;
  return 0;
}

}  // namespace ptpgm
