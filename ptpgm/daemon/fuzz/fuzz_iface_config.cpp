// The configuration texts the grandmaster's start-up parses: "IPv6 Config", "Current IPv6 VLAN
// Config" and "PTP ClockId" as the parameter daemon could hand them over. The input is split at
// its first two newlines into the port text, a VLAN text and a clock-identity text; the table is
// built from them in VLAN mode and without, and every field must stay within its row.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ptpgm/iface_table.h"
#include "ptpgm/startup_params.h"
#include "ptpgm/testing/table_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\n');
  const std::string_view port = input.substr(0, first);
  std::string_view rest = first == std::string_view::npos ? std::string_view{} : input.substr(first + 1);
  const std::size_t second = rest.find('\n');
  const std::string_view vlan = rest.substr(0, second);
  const std::string_view clockId = second == std::string_view::npos ? std::string_view{} : rest.substr(second + 1);

  ptpgm::testing::TableParams params;
  params.set(ptpgm::kParamIpv6Config, std::string(port));
  params.set(ptpgm::kParamIpv6VlanState, "1");
  params.set(ptpgm::kParamIpv6VlanConfig, std::string(vlan));
  params.set(ptpgm::kParamMcastVlanId, std::string(vlan));
  for (std::uint8_t vlanMode : {0, 1}) {
    for (std::uint8_t reflector : {0, 1}) {
      ptpgm::IfaceTable table;
      ptpgm::IfaceBuildContext ctx;
      ctx.reflectorMode = reflector;
      (void)table.readIfaceConfig(params, 2, 0, 0, vlanMode, ctx);
      for (std::uint16_t row = 0; row < ptpgm::IfaceTable::kRows; ++row) {
        const ptpgm::IfaceEntry& e = table.row(row);
        if (std::memchr(e.name.data(), '\0', e.name.size()) == nullptr || e.prefixLength > 128) {
          __builtin_trap();
        }
      }
    }
  }
  std::array<std::uint8_t, 8> identity{};
  (void)ptpgm::clockIdentityFromText(clockId, {1, 2, 3, 4, 5, 6}, identity);
  return 0;
}
