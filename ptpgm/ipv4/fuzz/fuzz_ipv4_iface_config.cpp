// The configuration texts the IPv4 grandmaster's interface table parses: "Current IOC IP Config",
// "Current VLAN Config", "Non-fixed VLAN Config" and "PTP Multicast VlanId" as the parameter
// daemon could hand them over. The input is split at its newlines into the port text, a fixed VLAN
// text, two non-fixed VLAN texts and the multicast VLAN id; the table is built from them in VLAN
// mode and without, in each addressing mode. Every text must stay zero-terminated within its row,
// and a row must have all of its address, netmask and gateway or none (a row in use all of them).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ptpgm/ipv4_iface_table.h"
#include "ptpgm/testing/table_params.h"

namespace {

// The next line of the input (the rest when no newline is left); input moves past it.
std::string next_line(std::string_view& input) {
  const std::size_t end = input.find('\n');
  const std::string line(input.substr(0, end));
  input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
  return line;
}

bool terminated(const ptpgm::Ipv4IfaceEntry::Text& text) {
  return std::memchr(text.data(), '\0', text.size()) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using T = ptpgm::Ipv4IfaceTable;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ptpgm::testing::TableParams params;
  params.set(T::kParamIpConfig, next_line(input));
  params.set(T::kParamVlanState, "1");
  params.set(T::kParamVlanConfig, next_line(input));
  params.set(T::kParamNonFixedVlanCount, "2");
  params.set(T::kParamNonFixedVlanConfig, 0, 0, 0, next_line(input));
  params.set(T::kParamNonFixedVlanConfig, 0, 0, 1, next_line(input));
  params.set(T::kParamMcastVlanId, next_line(input));
  for (std::uint8_t vlanMode : {0, 1}) {
    for (std::uint8_t addressing : {0, 1, 2}) {
      T table;
      if (table.readIfaceConfig(params, 2, 0, 0, vlanMode, {addressing, false}) != 0) {
        __builtin_trap();
      }
      for (std::uint16_t row = 0; row < T::kRows; ++row) {
        const ptpgm::Ipv4IfaceEntry& e = table.row(row);
        if (!terminated(e.name) || !terminated(e.ipAddr) || !terminated(e.netmask) || !terminated(e.gateway)) {
          __builtin_trap();
        }
        const bool filled = e.ipAddr[0] != '\0';
        if ((e.netmask[0] != '\0') != filled || (e.gateway[0] != '\0') != filled || (e.inUse != 0 && !filled)) {
          __builtin_trap();
        }
      }
    }
  }
  return 0;
}
