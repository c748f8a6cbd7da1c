/*
 * Chooses the interface the IPv6 probe runs on and records its addressing and the grandmaster's
 * address. Both modes deliver their result in row 0; row 1 is scratch space into which a
 * configuration text is parsed before its fields are copied over. Selection reads the port's name
 * first, then the addressing or the VLAN slots, and the grandmaster last. The getters depend on
 * that having happened, and most of them refuse a row whose state is not 1.
 */
#include "probe/iface_select6.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "daemon_params.h"
#include "svc/port_iface.h"

namespace probe {

namespace {

constexpr int kIpv6Config = 1178;
constexpr int kProbeVlanId = 1089;
constexpr int kIpv6VlanState = 1182;
constexpr int kIpv6VlanConfig = 1183;
constexpr int kGmIpv6 = 1153;
constexpr int kVlanSlots = 16;
constexpr unsigned kPrefixMax = 128;

bool usable(const std::array<ProbeIfaceEntry6, 2>& rows, int row) {
  return row >= 0 && row <= 1 && rows[static_cast<std::size_t>(row)].state == 1;
}

// A row's field when the row is in use.
template <typename Field>
int copyOut(const std::array<ProbeIfaceEntry6, 2>& rows, int row, Field ProbeIfaceEntry6::*field, Field& out) {
  // The caller's out is written only for a row in use; the field getters below rely on this single
  // check.
  if (!usable(rows, row)) {
    return -1;
  }
  out = rows[static_cast<std::size_t>(row)].*field;
  return 0;
}

// Name, state and grandmaster are left out on purpose: the target row already has its base name,
// and selection sets the other two itself.
void copyAddressing(ProbeIfaceEntry6& to, const ProbeIfaceEntry6& from) {
  to.address = from.address;
  to.netmask = from.netmask;
  to.gateway = from.gateway;
  to.prefixLength = from.prefixLength;
  to.vlanPriority = from.vlanPriority;
  to.vlanId = from.vlanId;
}

void printVlanRow(const ProbeIfaceEntry6& row) {
  static constexpr const char* kList = "S_VLAN";
  std::printf("PreParam: %s List: Iface Enabled: %s\n", kList, row.state == 1 ? "TRUE" : "FALSE");
  // The row holds the bare base name even in VLAN mode, so the sub-interface form, such as
  // eth2.100, is put together only for this print.
  std::printf("PreParam: %s List: Iface Name: %s.%u\n", kList, row.name, static_cast<unsigned>(row.vlanId));
  std::printf("PreParam: %s List: Iface IP: %s\n", kList, ipv6Text(row.address).c_str());
  std::printf("PreParam: %s List: Iface Prefix: %d\n", kList, row.prefixLength);
  std::printf("PreParam: %s List: Iface Net Mask: %s\n", kList, ipv6Text(row.netmask).c_str());
  std::printf("PreParam: %s List: Iface Gateway: %s\n", kList, ipv6Text(row.gateway).c_str());
  std::printf("PreParam: %s List: Iface Vlan ID : %d\n", kList, row.vlanId);
  std::printf("PreParam: %s List: Iface Vlan Priority: %d\n\n", kList, row.vlanPriority);
}

}  // namespace

// The buffer size includes the terminator, so the longest IPv6 text fits. A failed conversion
// gives an empty string.
std::string ipv6Text(const Ipv6Bytes& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, address.data(), text, sizeof text) == nullptr) {
    return {};
  }
  return text;
}

bool parseProbeIpv6Config(std::string_view text, ProbeIfaceEntry6& row) {
  return takeIpv6Config(svc::parseIpv6Config(text), row);
}

// All checks come before the first write, so a rejected text leaves the row as it was. Address,
// prefix and gateway must each have parsed whole; a prefix of 0 to 128 passes and 129 is refused.
// State and VLAN fields are not touched.
bool takeIpv6Config(const svc::Ipv6Config& c, ProbeIfaceEntry6& row) {
  if (!c.address.whole || !c.hasPrefix || !c.prefixLength.whole || *c.prefixLength.whole > kPrefixMax ||
      !c.hasGateway || !c.gateway.whole) {
    return false;
  }
  row.address = c.address.bytes;
  row.prefixLength = static_cast<std::uint16_t>(*c.prefixLength.whole);
  row.netmask = svc::prefixToNetmask(row.prefixLength);
  row.gateway = c.gateway.bytes;
  return true;
}

int ProbeIfaceTable6::selectProbeInterface(ParamSource& params, int portId, int cardIndex, int instance, bool vlanMode,
                                           bool debug, std::string* probeIpLine) {
  // Just these three fields are reset. With state 0 the checking getters refuse the row, whatever
  // name or addresses it still holds from before.
  for (ProbeIfaceEntry6& row : rows) {
    row.state = 0;
    row.vlanId = 0;
    row.vlanPriority = 0;
  }
  // The range test precedes the narrowing cast, so that a port number above 65535 cannot wrap
  // round to a valid one.
  const char* base = portId >= 0 && portId <= 0xFFFF ? svc::portIfaceName(static_cast<std::uint16_t>(portId)) : nullptr;
  if (base == nullptr) {
    return -1;
  }
  std::snprintf(rows[0].name, sizeof rows[0].name, "%s", base);
  std::string text;
  if (!vlanMode) {
    long state = 0;
    if (readParamInt(params, detail::kIpState, cardIndex, instance, 0, &state, true) != 0) {
      if (debug) {
        std::printf("PreParam: IP State error at port 1\n");
      }
      return -1;
    }
    // State is set before the remaining reads. If one of those fails, the call returns -1 with row
    // 0 already marked in use, so callers must go by the return value.
    rows[0].state = state != 0 ? 1 : 0;
    if (params.get(kIpv6Config, cardIndex, instance, 0, text, true) != 0) {
      if (debug) {
        std::printf("PreParam: Current IP Config error at port 1\n");
      }
      return -1;
    }
    // Emptied before parsing so that nothing old can be copied on. Parsing never sets state, so
    // row 1 stays out of use afterwards.
    rows[1] = ProbeIfaceEntry6{};
    if (parseProbeIpv6Config(text, rows[1])) {
      copyAddressing(rows[0], rows[1]);
      if (probeIpLine != nullptr) {
        *probeIpLine = "M,,,,,,,INFO: ProbeIP " + ipv6Text(rows[0].address) + ",\n";
      }
    } else {
      // An address the probe cannot use leaves the row out of use.
      rows[0].state = 0;
      if (debug) {
        std::printf("PreParam: Current IP Config error at port 1\n");
      }
    }
  } else {
    long wanted = 0;
    if (readParamInt(params, kProbeVlanId, cardIndex, instance, 0, &wanted) != 0) {
      return -1;
    }
    bool found = false;
    // The first slot that is on, parses whole and has the wanted VLAN wins. A failed read ends the
    // selection, whereas a text that does not parse merely moves the search to the next slot.
    for (int slot = 0; slot < kVlanSlots && !found; ++slot) {
      long on = 0;
      if (readParamInt(params, kIpv6VlanState, cardIndex, instance, slot, &on) != 0) {
        return -1;
      }
      if (on == 0) {
        continue;
      }
      if (params.get(kIpv6VlanConfig, cardIndex, instance, slot, text, false) != 0) {
        return -1;
      }
      const svc::VlanConfig head = svc::parseVlanConfig(text);
      // Each part is known to be present before its value is read; the VLAN comparison comes last
      // because it dereferences the id.
      if (!head.vlanId.whole || !head.hasPriority || !head.priority.whole || !head.hasConfig ||
          static_cast<long>(*head.vlanId.whole) != wanted) {
        continue;
      }
      ProbeIfaceEntry6& scratch = rows[1];
      scratch = ProbeIfaceEntry6{};
      if (!takeIpv6Config(head.ipv6, scratch)) {
        continue;
      }
      // takeIpv6Config does not fill the VLAN fields, so they must be set before copyAddressing
      // carries them to row 0 with the addresses.
      scratch.vlanId = static_cast<std::uint16_t>(*head.vlanId.whole);
      scratch.vlanPriority = static_cast<std::uint16_t>(*head.priority.whole);
      copyAddressing(rows[0], scratch);
      rows[0].state = 1;
      found = true;
      if (debug) {
        printVlanRow(rows[0]);
      }
    }
    // Returning here means the grandmaster is not read when no slot matched.
    if (!found) {
      return -1;
    }
  }
  // Read in both modes, and also when row 0 is out of use because its IP state is off or its
  // address text was rejected.
  if (params.get(kGmIpv6, cardIndex, instance, 0, text, true) != 0) {
    if (debug) {
      std::printf("DB_Init: probe GM ip error\n");
    }
    return -1;
  }
  // Sixteen byte reads of two digits each: what the leading digit pairs give, the rest zero.
  rows[0].grandmaster = svc::parseHexAddress(text).bytes;
  return 0;
}

// Selection only ever puts row 0 in use, so after it this gives 0 or fails.
int ProbeIfaceTable6::getIfaceIndex(std::uint16_t* out) const {
  for (std::uint16_t r = 0; r < 2; ++r) {
    if (rows[r].state == 1) {
      *out = r;
      return 0;
    }
  }
  return -1;
}

int ProbeIfaceTable6::getActiveIfaceIpv6Addr(Ipv6Bytes& out) const {
  std::uint16_t row = 0;
  if (getIfaceIndex(&row) != 0) {
    return -1;
  }
  out = rows[row].address;
  return 0;
}

// A row without VLAN has id 0, so asking for 0 finds an untagged row that is in use.
int ProbeIfaceTable6::findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) const {
  for (std::uint16_t r = 0; r < 2; ++r) {
    if (rows[r].state == 1 && rows[r].vlanId == vlanId) {
      *row = r;
      return 0;
    }
  }
  return -1;
}

int ProbeIfaceTable6::getIfaceVlanPriority(int row, std::uint8_t* out) const {
  if (!usable(rows, row)) {
    return -1;
  }
  *out = static_cast<std::uint8_t>(rows[static_cast<std::size_t>(row)].vlanPriority);
  return 0;
}

int ProbeIfaceTable6::getIfaceName(int row, char (&out)[16]) const {
  if (!usable(rows, row)) {
    return -1;
  }
  std::memcpy(out, rows[static_cast<std::size_t>(row)].name, sizeof out);
  return 0;
}

int ProbeIfaceTable6::getIfaceIpv6Addr(int row, Ipv6Bytes& out) const {
  return copyOut(rows, row, &ProbeIfaceEntry6::address, out);
}
int ProbeIfaceTable6::getIfaceNetmask(int row, Ipv6Bytes& out) const {
  return copyOut(rows, row, &ProbeIfaceEntry6::netmask, out);
}
int ProbeIfaceTable6::getIfaceGateway(int row, Ipv6Bytes& out) const {
  return copyOut(rows, row, &ProbeIfaceEntry6::gateway, out);
}
// The grandmaster is stored even for a row out of use, but this getter still refuses to hand it
// out then.
int ProbeIfaceTable6::getIfaceGmIpv6Addr(int row, Ipv6Bytes& out) const {
  return copyOut(rows, row, &ProbeIfaceEntry6::grandmaster, out);
}

// Checks the row number alone. Row 1 can therefore show VLAN values left from the last slot that
// was parsed as scratch.
int ProbeIfaceTable6::getIfaceVlan(int row, std::uint16_t* vlanId, std::uint16_t* priority) const {
  if (row < 0 || row > 1) {
    return -1;
  }
  *vlanId = rows[static_cast<std::size_t>(row)].vlanId;
  *priority = rows[static_cast<std::size_t>(row)].vlanPriority;
  return 0;
}

// Does not look at state, so the name can be had even when the selected address was unusable.
void ProbeIfaceTable6::getBaseIfaceName(char (&out)[16]) const { std::memcpy(out, rows[0].name, sizeof out); }

}  // namespace probe
