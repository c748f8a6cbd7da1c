/*
 * Builds the table of IPv4 interfaces from the configuration parameters and answers queries about
 * its rows. A read clears the table, names rows 0 and 1 after the port's base interface, and then
 * fills it either from the single plain configuration or from the fixed and non-fixed VLAN lists.
 * Addressing mode and build decide which rows are put in use, and the socket count is derived from
 * them last. A malformed text only leaves its row unused, while a parameter that cannot be read
 * fails the whole read. The getters depend on a read that returned 0.
 */
#include "ptpgm/ipv4_iface_table.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "ptpengine/sources.h"
#include "ptpgm/address.h"
#include "ptpgm/trace.h"
#include "svc/port_iface.h"

namespace ptpgm {

namespace {

using Text = Ipv4IfaceEntry::Text;

// Ids 0 and 4095 are reserved in a VLAN tag, and its priority field has three bits, hence 0 to 7.
constexpr long kMinVlanId = 1;
constexpr long kMaxVlanId = 4094;
constexpr long kMaxVlanPriority = 7;

// Address, netmask and gateway of one row.
struct Addressing {
  Text ipAddr{};
  Text netmask{};
  Text gateway{};
};

// The text split at its commas into exactly N fields; nothing when it has another number of them.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> split_fields(std::string_view text) {
  if (static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) != N - 1) {
    return std::nullopt;
  }
  std::array<std::string_view, N> fields{};
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const std::size_t comma = text.find(',');
    fields[i] = text.substr(0, comma);
    text.remove_prefix(comma + 1);
  }
  fields[N - 1] = text;
  return fields;
}

// A dotted IPv4 address of a field, as the row keeps it; false when the field is none.
bool take_dotted(std::string_view field, Text& out) {
  Text text{};
  // The field is a view without a terminator, so it must be shorter than the zeroed buffer to
  // leave one. An embedded zero is refused because the parser would see only the text before it.
  if (field.size() >= text.size() || field.find('\0') != std::string_view::npos) {
    return false;
  }
  std::memcpy(text.data(), field.data(), field.size());
  Address::Value value{};
  if (!Address::fromText(text.data(), value)) {
    return false;
  }
  // Written only on success, so a refused field leaves the caller's text as it was.
  out = text;
  return true;
}

// All three must parse or none is taken, so a row never mixes new addresses with empty ones.
std::optional<Addressing> take_addressing(std::string_view address, std::string_view netmask,
                                          std::string_view gateway) {
  Addressing a;
  if (!take_dotted(address, a.ipAddr) || !take_dotted(netmask, a.netmask) || !take_dotted(gateway, a.gateway)) {
    return std::nullopt;
  }
  return a;
}

// A field of decimal digits only, within [low, high].
std::optional<long> take_number(std::string_view field, long low, long high) {
  long value = 0;
  const char* end = field.data() + field.size();
  const auto [ptr, ec] = std::from_chars(field.data(), end, value);
  // from_chars accepts a minus sign, and "-0" would pass a range that starts at 0, so the sign is
  // refused separately. Comparing ptr with end refuses trailing characters, as in "10x". The empty
  // test comes first because front() needs a character.
  if (field.empty() || field.front() == '-' || ec != std::errc{} || ptr != end || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// A row's text into a caller's buffer, zero-terminated; -1 when the buffer is too small.
int copy_text(const Text& text, std::span<char> out) {
  const std::size_t length = ::strnlen(text.data(), text.size());
  // The terminator needs a place too: "eth2" takes a buffer of five characters. An empty span is
  // refused here as well, and the buffer is untouched on -1.
  if (length >= out.size()) {
    return -1;
  }
  std::memcpy(out.data(), text.data(), length);
  out[length] = '\0';
  return 0;
}

const char* flag_text(std::uint8_t on) { return on != 0 ? "TRUE" : "FALSE"; }

// The configuration text in a debug line, at most this many characters of it.
constexpr int kTracedConfig = 64;

// The limit is applied before the cast, so a very long text cannot overflow the int that the
// "%.*s" precision takes.
int traced_length(std::string_view text) { return static_cast<int>(std::min<std::size_t>(text.size(), kTracedConfig)); }

}  // namespace

// A VLAN row's configuration text "id,priority,address,netmask,gateway", parsed.
struct Ipv4IfaceTable::VlanConfig {
  std::uint16_t vlanId = 0;
  std::uint8_t priority = 0;
  Addressing addressing;

  static std::optional<VlanConfig> parse(std::string_view text) {
    const auto fields = split_fields<5>(text);
    if (!fields) {
      return std::nullopt;
    }
    // The three parts are parsed independently and judged together, so one bad field rejects the
    // whole row.
    const auto vlanId = take_number((*fields)[0], kMinVlanId, kMaxVlanId);
    const auto priority = take_number((*fields)[1], 0, kMaxVlanPriority);
    const auto addressing = take_addressing((*fields)[2], (*fields)[3], (*fields)[4]);
    if (!vlanId || !priority || !addressing) {
      return std::nullopt;
    }
    // Both ranges were checked above, so the narrowing casts lose nothing.
    return VlanConfig{static_cast<std::uint16_t>(*vlanId), static_cast<std::uint8_t>(*priority), *addressing};
  }
};

// On -1 the rows may be partly filled and the count not yet converted to sockets, so the result
// must be checked before the table is used.
int Ipv4IfaceTable::readIfaceConfig(svc::ParamSource& params, std::uint16_t portNumber, std::uint16_t card,
                                    std::uint16_t engine, std::uint8_t vlanMode, const Ipv4IfaceContext& ctx) {
  // Everything is reset first, since the readers below only set what they find and would otherwise
  // leave rows of an earlier read in use.
  rows_.fill(Ipv4IfaceEntry{});
  socketCount_ = 0;
  noInterface_ = 0;
  const char* base = svc::portIfaceName(portNumber);
  if (base == nullptr) {
    return -1;
  }
  // The names must be set before the configuration is read, because the VLAN rows build theirs
  // from row 1's.
  std::snprintf(rows_[kMcastRow].name.data(), rows_[kMcastRow].name.size(), "%s", base);
  std::snprintf(rows_[kBaseRow].name.data(), rows_[kBaseRow].name.size(), "%s", base);
  const int read =
      vlanMode != 0 ? readVlanConfig(params, card, engine, ctx) : readPlainConfig(params, card, engine, ctx);
  if (read != 0) {
    return -1;
  }
  const bool mcastInUse = rows_[kMcastRow].inUse != 0;
  // Until here the count is one per interface counted by the readers. Each gives two sockets, and
  // row 0 adds one: a plain interface gives 1 * 2 + 0 = 2 in Unicast and 1 * 2 + 1 = 3 in the
  // other modes.
  socketCount_ = static_cast<std::uint16_t>(socketCount_ * 2 + (mcastInUse ? 1 : 0));
  // Multicast addressing depends on row 0, so without it there is no interface, whatever the count
  // says.
  noInterface_ = socketCount_ == 0 || (ctx.addressingMode == ptpengine::kAddressingMulticast && !mcastInUse) ? 1 : 0;
  return 0;
}

int Ipv4IfaceTable::readPlainConfig(svc::ParamSource& params, std::uint16_t card, std::uint16_t engine,
                                    const Ipv4IfaceContext& ctx) {
  long ipState = 0;
  if (svc::readParamNumber(params, kParamIpState, card, engine, 0, &ipState, true) != 0) {
    gmTrace(ctx.debug, "PreParam: IP State error at port 1\n");
    return -1;
  }
  std::string config;
  if (params.get(kParamIpConfig, card, engine, 0, config, true) != 0) {
    gmTrace(ctx.debug, "PreParam: Current IP Config error at port 1\n");
    return -1;
  }
  Ipv4IfaceEntry& r1 = rows_[kBaseRow];
  std::optional<Addressing> addressing;
  if (const auto fields = split_fields<3>(config)) {
    addressing = take_addressing((*fields)[0], (*fields)[1], (*fields)[2]);
  }
  // A malformed text is not an error: row 1 keeps its name, empty addresses and inUse 0, and the
  // caller then ends with no sockets and noInterface set.
  if (addressing) {
    r1.ipAddr = addressing->ipAddr;
    r1.netmask = addressing->netmask;
    r1.gateway = addressing->gateway;
    // The addresses are kept even when the IP state is 0; only inUse tells whether the row is
    // served.
    r1.inUse = ipState != 0 ? 1 : 0;
  } else {
    gmTrace(ctx.debug, "PreParam: Ethernet Iface: %s malformed IP Config \"%.*s\", not used\n", r1.name.data(),
            traced_length(config), config.data());
  }
  // Row 0 mirrors row 1 even when neither is used. Its own inUse is set below, only when row 1 is
  // in use and the mode is not Unicast.
  Ipv4IfaceEntry& r0 = rows_[kMcastRow];
  r0.ipAddr = r1.ipAddr;
  r0.netmask = r1.netmask;
  r0.gateway = r1.gateway;
  r0.vlanPriority = r1.vlanPriority;
  r0.vlanId = r1.vlanId;
  if (r1.inUse != 0) {
    socketCount_ = 1;
    if (ctx.addressingMode != ptpengine::kAddressingUnicast) {
      r0.inUse = 1;
    }
  }
  if (ctx.debug) {
    gmTrace(true, "PreParam: Ethernet Iface: %s Enabled: %s\n", r1.name.data(), flag_text(r1.inUse));
    gmTrace(true, "PreParam: Ethernet Iface IP: %s\n", r1.ipAddr.data());
    gmTrace(true, "PreParam: Ethernet Iface Net Mask : %s\n", r1.netmask.data());
    gmTrace(true, "PreParam: Ethernet Iface Gateway : %s\n", r1.gateway.data());
  }
  return 0;
}

int Ipv4IfaceTable::readVlanConfig(svc::ParamSource& params, std::uint16_t card, std::uint16_t engine,
                                   const Ipv4IfaceContext& ctx) {
  long mcastVlanId = 0;
  // The build picks the parameter, so a reflector never reads the multicast VLAN id, nor another
  // build the reflector's.
  const int vlanParam = BuildTraits::kReflector ? kParamReflectorVlanId : kParamMcastVlanId;
  if (svc::readParamNumber(params, vlanParam, card, engine, 0, &mcastVlanId, true) != 0) {
    gmTrace(ctx.debug, "PreParam: Failed to get multicast VLAN ID\n");
    return -1;
  }
  for (std::uint16_t r = 0; r < kFixedVlanRows; ++r) {
    long state = 0;
    if (svc::readParamNumber(params, kParamVlanState, card, engine, r, &state, true) != 0) {
      gmTrace(ctx.debug, "PreParam: VLAN IP State error at port%d\n", r);
      return -1;
    }
    // A VLAN that is switched off is skipped before its configuration is read, so a missing text
    // there cannot fail the whole read.
    if (state == 0) {
      continue;
    }
    std::string config;
    if (params.get(kParamVlanConfig, card, engine, r, config, true) != 0) {
      gmTrace(ctx.debug, "PreParam: Current VLAN Config error at port%d\n", r);
      return -1;
    }
    // The row follows from the position in the list, so skipped or malformed entries leave gaps
    // and later VLANs do not move up.
    const auto row = static_cast<std::uint16_t>(kFirstFixedVlanRow + r);
    if (const auto parsed = VlanConfig::parse(config)) {
      takeVlanRow(row, *parsed, mcastVlanId, ctx, "S_VLAN");
    } else {
      gmTrace(ctx.debug, "PreParam: S_VLAN List: malformed VLAN Config \"%.*s\", row %u not used\n",
              traced_length(config), config.data(), static_cast<unsigned>(row));
    }
  }
  long count = 0;
  if (svc::readParamNumber(params, kParamNonFixedVlanCount, card, engine, 0, &count, true) != 0) {
    gmTrace(ctx.debug, "PreParam: Number of Non-fixed VLAN error\n");
    return -1;
  }
  // The clamp keeps the row index inside the non-fixed part of the table when the parameter is too
  // large, and makes a negative count mean none.
  const long rows = std::clamp<long>(count, 0, kNonFixedVlanRows);
  for (std::uint16_t j = 0; j < rows; ++j) {
    std::string config;
    if (params.get(kParamNonFixedVlanConfig, card, engine, j, config, true) != 0) {
      gmTrace(ctx.debug, "PreParam: Non-fixed VLAN Config error at port%d\n", j);
      return -1;
    }
    // The last field is the row's state: a text ending in "0" is a VLAN switched off.
    if (!config.empty() && config.back() == '0') {
      continue;
    }
    const auto row = static_cast<std::uint16_t>(kFirstNonFixedVlanRow + j);
    const std::size_t stateComma = config.rfind(',');
    const auto parsed = stateComma == std::string::npos
                            ? std::nullopt
                            : VlanConfig::parse(std::string_view(config).substr(0, stateComma));
    if (parsed) {
      takeVlanRow(row, *parsed, mcastVlanId, ctx, "D_VLAN");
    } else {
      gmTrace(ctx.debug, "PreParam: D_VLAN List: malformed VLAN Config \"%.*s\", row %u not used\n",
              traced_length(config), config.data(), static_cast<unsigned>(row));
    }
  }
  return 0;
}

// Fills one row from a parsed configuration and decides whether it is served. Row 1's name must
// already be set, and the row must still be in its cleared state, because a VLAN that is not
// served leaves inUse, id and priority untouched.
void Ipv4IfaceTable::takeVlanRow(std::uint16_t row, const VlanConfig& config, long mcastVlanId,
                                 const Ipv4IfaceContext& ctx, const char* list) {
  Ipv4IfaceEntry& e = rows_[row];
  // The sub-interface's name is the base name, a dot and the numeric VLAN id; a name the system
  // could not take (16 characters or more) leaves the row unused.
  std::array<char, 32> name{};
  const int length = std::snprintf(name.data(), name.size(), "%s.%u", rows_[kBaseRow].name.data(),
                                   static_cast<unsigned>(config.vlanId));
  if (length < 0 || static_cast<std::size_t>(length) >= e.name.size()) {
    gmTrace(ctx.debug, "PreParam: %s List: interface name %s too long, row %u not used\n", list, name.data(),
            static_cast<unsigned>(row));
    return;
  }
  // The length check above ensures that the terminator lies within the copied part. Name and
  // addresses are stored even for a VLAN that is not served, so such a row reads "eth2.10" with
  // its addresses but inUse 0.
  std::memcpy(e.name.data(), name.data(), e.name.size());
  e.name.back() = '\0';
  e.ipAddr = config.addressing.ipAddr;
  e.netmask = config.addressing.netmask;
  e.gateway = config.addressing.gateway;
  // The tag is set only together with inUse, so a row that is not served keeps VLAN id 0 and
  // priority 0.
  const auto use = [&config](Ipv4IfaceEntry& to) {
    to.inUse = 1;
    to.vlanPriority = config.priority;
    to.vlanId = config.vlanId;
  };
  if (BuildTraits::kReflector) {
    // The reflector VLAN only, through row 1 as well.
    if (config.vlanId == mcastVlanId) {
      use(e);
      ++socketCount_;
      Ipv4IfaceEntry& r1 = rows_[kBaseRow];
      use(r1);
      r1.ipAddr = e.ipAddr;
      r1.netmask = e.netmask;
      r1.gateway = e.gateway;
    }
  } else if (ctx.addressingMode == ptpengine::kAddressingUnicast) {
    // In Unicast each well-formed VLAN is served, whatever the multicast VLAN id is.
    use(e);
    ++socketCount_;
  } else if (config.vlanId == mcastVlanId) {
    // The multicast VLAN's row serves multicast too, through row 0 under the base name.
    use(e);
    Ipv4IfaceEntry& r0 = rows_[kMcastRow];
    use(r0);
    r0.ipAddr = e.ipAddr;
    r0.netmask = e.netmask;
    r0.gateway = e.gateway;
  }
  if (ctx.debug) {
    gmTrace(true, "PreParam: %s List: Iface Enabled: %s\n", list, flag_text(e.inUse));
    gmTrace(true, "PreParam: %s List: Iface Name: %s\n", list, e.name.data());
    gmTrace(true, "PreParam: %s List: Iface Src IP: %s\n", list, e.ipAddr.data());
    gmTrace(true, "PreParam: %s List: Iface Net Mask : %s\n", list, e.netmask.data());
    gmTrace(true, "PreParam: %s List: Iface Gateway : %s\n", list, e.gateway.data());
    gmTrace(true, "PreParam: %s List: Iface Vlan ID : %d\n", list, e.vlanId);
    gmTrace(true, "PreParam: %s List: Iface Vlan Priority: %d\n\n", list, e.vlanPriority);
  }
}

int Ipv4IfaceTable::getIfaceName(std::uint16_t row, std::span<char> out) const {
  return usable(row) ? copy_text(rows_[row].name, out) : -1;
}

int Ipv4IfaceTable::getIfaceIpAddr(std::uint16_t row, std::span<char> out) const {
  return usable(row) ? copy_text(rows_[row].ipAddr, out) : -1;
}

int Ipv4IfaceTable::getIfaceNetmask(std::uint16_t row, std::span<char> out) const {
  return usable(row) ? copy_text(rows_[row].netmask, out) : -1;
}

int Ipv4IfaceTable::getIfaceGateway(std::uint16_t row, std::span<char> out) const {
  return usable(row) ? copy_text(rows_[row].gateway, out) : -1;
}

int Ipv4IfaceTable::getIfaceVlanPriority(std::uint16_t row, std::uint8_t* priority) const {
  if (!usable(row)) {
    return -1;
  }
  *priority = rows_[row].vlanPriority;
  return 0;
}

int Ipv4IfaceTable::getIfaceVlan(std::uint16_t row, std::uint16_t* vlanId, std::uint16_t* priority) const {
  // Only the range is checked here, so a row that is not in use answers 0 with its id and
  // priority, both 0 unless the row was served.
  if (row >= kRows) {
    return -1;
  }
  *vlanId = rows_[row].vlanId;
  *priority = rows_[row].vlanPriority;
  return 0;
}

int Ipv4IfaceTable::findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) const {
  // The search starts at row 1 because row 0 can carry the same id as the VLAN's own row. In a
  // reflector, row 1 carries it too and is therefore found first. Outside VLAN mode, id 0 finds
  // row 1 if it is in use. On -1 the caller's row is unchanged.
  for (std::uint16_t i = kBaseRow; i < kRows; ++i) {
    if (rows_[i].inUse != 0 && rows_[i].vlanId == vlanId) {
      *row = i;
      return 0;
    }
  }
  return -1;
}

// Unlike the getters by row, this one asks for no usable row, so the base name is available even
// when row 1 is not served.
int Ipv4IfaceTable::getBaseIfaceName(std::span<char> out) const { return copy_text(rows_[kBaseRow].name, out); }

int Ipv4IfaceTable::getIfaceIndex(std::uint16_t* row) const {
  *row = kBaseRow;
  return 0;
}

int Ipv4IfaceTable::getIfaceCount(std::uint16_t* count) const {
  *count = socketCount_;
  return 0;
}

int Ipv4IfaceTable::getMcastIfaceIndex(std::uint16_t* row, std::uint8_t addressingMode) const {
  *row = kMcastRow;
  // The row is written in every mode; the result alone tells whether the mode is Hybrid.
  return addressingMode == ptpengine::kAddressingHybrid ? 0 : -1;
}

}  // namespace ptpgm
