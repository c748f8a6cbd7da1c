/*
 * Chooses the interface the IPv4 probe runs on and keeps it in a table of two rows. Selection
 * reads the configuration parameters: without VLAN mode it fills row 0 with the port's own
 * addressing, and with VLAN mode row 0 keeps just the base name while row 1 receives the matching
 * VLAN sub-interface. A row's state decides whether most getters will serve it, so selection has
 * to run before them. Functions return 0 on success and -1 on failure, and a getter that fails
 * leaves its output untouched.
 */
#include "probe/iface_select.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_params.h"
#include "svc/port_iface.h"

namespace probe {

namespace {

constexpr int kIpConfig = 1094;
constexpr int kPtpVlanId = 1034;
constexpr int kVlanState = 1015;
constexpr int kVlanConfig = 1095;
constexpr int kNonFixedVlanConfig = 1135;
constexpr int kFixedVlanRows = 16;
constexpr int kNonFixedVlanRows = 484;

// The comma-separated fields of a configuration text; false when it has fewer than `count` of
// them or one of the first `count` is too long for its row field.
bool splitFields(const std::string& text, std::size_t count, std::vector<std::string>& out) {
  out.clear();
  std::size_t start = 0;
  while (out.size() < count) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      // Without another comma the rest of the text can only be the last wanted field. With count
      // 3, "a,b" fails here, while "a,b,c,d" gives a, b and c and ignores the d.
      if (out.size() + 1 < count) {
        return false;
      }
      out.push_back(text.substr(start));
    } else {
      out.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
  }
  for (const std::string& f : out) {
    if (f.size() > kIfaceTextMax) {
      return false;
    }
  }
  return true;
}

// Cuts src to kIfaceTextMax characters and always terminates. The terminator lands at dst[n], so
// kIfaceTextMax must stay below 16.
void copyText(char (&dst)[16], std::string_view src) {
  const std::size_t n = src.size() < kIfaceTextMax ? src.size() : kIfaceTextMax;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

bool usable(const std::array<ProbeIfaceEntry, 2>& rows, int row) {
  return row >= 0 && row <= 1 && rows[static_cast<std::size_t>(row)].state == 1;
}

// Row 1 from a VLAN configuration text whose first five fields are id, priority, address, mask
// and gateway.
void fillVlanRow(ProbeIfaceEntry& row, const ProbeIfaceEntry& base, const std::vector<std::string>& f) {
  row.vlanId = static_cast<std::uint16_t>(std::strtol(f[0].c_str(), nullptr, 10));
  row.vlanPriority = static_cast<std::uint16_t>(std::strtol(f[1].c_str(), nullptr, 10));
  copyText(row.ipAddr, f[2]);
  copyText(row.netmask, f[3]);
  copyText(row.gateway, f[4]);
  // The sub-interface's name is built from the number, never from the text as written.
  char name[32];
  // Base "eth2" and VLAN 100 give "eth2.100". The wider local buffer holds the full text first and
  // copyText then cuts it to the row's field.
  std::snprintf(name, sizeof name, "%s.%u", base.name, static_cast<unsigned>(row.vlanId));
  copyText(row.name, name);
  row.state = 1;
}

}  // namespace

int ProbeIfaceTable::selectProbeInterface(ParamSource& params, int portId, int cardIndex, int instance, bool vlanMode,
                                          bool debug) {
  // Both rows are cleared first, so a selection that fails cannot leave a row from an earlier one
  // in use.
  rows = {};
  // The range is tested before the cast to 16 bits; otherwise port 65538 would wrap to 2 and pick
  // that port's interface.
  const char* base = portId >= 0 && portId <= 0xFFFF ? svc::portIfaceName(static_cast<std::uint16_t>(portId)) : nullptr;
  if (base == nullptr) {
    return -1;
  }
  copyText(rows[0].name, base);
  std::vector<std::string> f;
  std::string text;
  if (!vlanMode) {
    long state = 0;
    if (readParamInt(params, detail::kIpState, cardIndex, instance, 0, &state) != 0 ||
        params.get(kIpConfig, cardIndex, instance, 0, text, false) != 0 || !splitFields(text, 3, f)) {
      return -1;
    }
    copyText(rows[0].ipAddr, f[0]);
    copyText(rows[0].netmask, f[1]);
    copyText(rows[0].gateway, f[2]);
    // An IP state of 0 still counts as a successful selection: the addresses are stored, but the
    // row is out of use and the getters that check state refuse it.
    rows[0].state = state != 0 ? 1 : 0;
    return 0;
  }
  long wanted = 0;
  if (readParamInt(params, kPtpVlanId, cardIndex, instance, 0, &wanted) != 0) {
    return -1;
  }
  // The fixed slots are searched first, so they win over a non-fixed one with the same VLAN. A
  // failed read, or a malformed text in a slot that is on, ends the whole selection with -1.
  for (int i = 0; i < kFixedVlanRows; ++i) {
    long on = 0;
    if (readParamInt(params, kVlanState, cardIndex, instance, i, &on) != 0) {
      return -1;
    }
    if (on == 0) {
      continue;
    }
    if (params.get(kVlanConfig, cardIndex, instance, i, text, false) != 0 || !splitFields(text, 5, f)) {
      return -1;
    }
    if (std::strtol(f[0].c_str(), nullptr, 10) == wanted) {
      fillVlanRow(rows[1], rows[0], f);
      return 0;
    }
  }
  for (int i = 0; i < kNonFixedVlanRows; ++i) {
    if (params.get(kNonFixedVlanConfig, cardIndex, instance, i, text, false) != 0) {
      return -1;
    }
    // These slots have no separate state parameter. An empty text or one ending in 0 is passed
    // over before it is split, so its fields are not checked.
    if (text.empty() || text.back() == '0') {
      continue;
    }
    // Six fields are required here although fillVlanRow uses the first five.
    if (!splitFields(text, 6, f)) {
      return -1;
    }
    if (std::strtol(f[0].c_str(), nullptr, 10) == wanted) {
      fillVlanRow(rows[1], rows[0], f);
      return 0;
    }
  }
  if (debug) {
    std::printf("INFO: No interface matches mulicast VLAN ID %d\n", static_cast<int>(wanted));
  }
  return -1;
}

// The lower row wins if both are in use; out is written only on success.
int ProbeIfaceTable::getIfaceIndex(std::uint16_t* out) const {
  for (std::uint16_t r = 0; r < 2; ++r) {
    if (rows[r].state == 1) {
      *out = r;
      return 0;
    }
  }
  return -1;
}

int ProbeIfaceTable::getActiveIfaceIpAddr(char (&out)[16]) const {
  std::uint16_t row = 0;
  if (getIfaceIndex(&row) != 0) {
    return -1;
  }
  std::memcpy(out, rows[row].ipAddr, sizeof out);
  return 0;
}

int ProbeIfaceTable::getIfaceName(int row, char (&out)[16]) const {
  if (!usable(rows, row)) {
    return -1;
  }
  std::memcpy(out, rows[static_cast<std::size_t>(row)].name, sizeof out);
  return 0;
}

int ProbeIfaceTable::getIfaceIpAddr(int row, char (&out)[16]) const {
  if (!usable(rows, row)) {
    return -1;
  }
  std::memcpy(out, rows[static_cast<std::size_t>(row)].ipAddr, sizeof out);
  return 0;
}

int ProbeIfaceTable::getIfaceNetmask(int row, char (&out)[16]) const {
  if (!usable(rows, row)) {
    return -1;
  }
  std::memcpy(out, rows[static_cast<std::size_t>(row)].netmask, sizeof out);
  return 0;
}

int ProbeIfaceTable::getIfaceGateway(int row, char (&out)[16]) const {
  if (!usable(rows, row)) {
    return -1;
  }
  std::memcpy(out, rows[static_cast<std::size_t>(row)].gateway, sizeof out);
  return 0;
}

// Only the row number is checked, not its state, so a row out of use reports its stored values,
// which are 0 after selection has cleared it.
int ProbeIfaceTable::getIfaceVlan(int row, std::uint16_t* vlanId, std::uint16_t* priority) const {
  if (row < 0 || row > 1) {
    return -1;
  }
  *vlanId = rows[static_cast<std::size_t>(row)].vlanId;
  *priority = rows[static_cast<std::size_t>(row)].vlanPriority;
  return 0;
}

int ProbeIfaceTable::findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) const {
  for (std::uint16_t r = 0; r < 2; ++r) {
    if (rows[r].state == 1 && rows[r].vlanId == vlanId) {
      *row = r;
      return 0;
    }
  }
  return -1;
}

int ProbeIfaceTable::getIfaceVlanPriority(int row, std::uint8_t* out) const {
  if (!usable(rows, row)) {
    return -1;
  }
  *out = static_cast<std::uint8_t>(rows[static_cast<std::size_t>(row)].vlanPriority);
  return 0;
}

// Needs no row in use: in VLAN mode row 0 carries the base name while its state stays 0.
void ProbeIfaceTable::getBaseIfaceName(char (&out)[16]) const { std::memcpy(out, rows[0].name, sizeof out); }

}  // namespace probe
