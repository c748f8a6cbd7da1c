// The IPv4 grandmaster's start-up: the shared sequence (startup_module.h) over the IPv4 interface
// table, with Multicast and Hybrid addressing from the profile, the multicast intervals, the
// padded-frame switch, the packet engine started without extended and reflector mode, and the
// static, multicast and hybrid entries added as command lines.
//
// Every value a command line is built from (a static row's clock identity, address, VLAN id and
// intervals) is parsed first and the line printed from the parsed values, so that no text of the
// configuration can add words to a command. A static row whose values do not parse raises the
// row's alarm 43 and is left out; the other rows go on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ptpgm/ipv4_iface_table.h"
#include "ptpgm/ipv4_table_facts.h"
#include "ptpgm/startup_module.h"

namespace ptpgm {

// Parameters only this build reads.
inline constexpr int kParamMcastSyncIntv = 1035;
inline constexpr int kParamMcastAnnounceIntv = 1036;
inline constexpr int kParamMcastDelayIntv = 1037;
inline constexpr int kParamPaddedFrame = 1158;

inline constexpr std::uint8_t kAddressingUnicast = 0;
inline constexpr std::uint8_t kAddressingMulticast = 1;
inline constexpr std::uint8_t kAddressingHybrid = 2;

// The addressing mode of a profile: 0, 3, 6 and 99 Unicast, 1 Multicast, 2 Hybrid; nothing for
// any other profile.
std::optional<std::uint8_t> addressingOfProfile(long profile);

// The parsed forms of a configuration text, each strict: the whole text, nothing around it.
// A clock identity: eight hexadecimal bytes of one or two digits, separated by ':'.
bool parseClockIdentity(std::string_view text, std::array<std::uint8_t, 8>& id);
// A dotted IPv4 address (inet_pton), as a number in network order.
bool parseIpv4(std::string_view text, std::array<std::uint8_t, 4>& address);
// A decimal number, with an optional sign, within [low, high].
bool parseNumber(std::string_view text, long low, long high, long& value);

class Ipv4StartupParams : public StartupModule {
 public:
  Ipv4StartupParams(PTP2_ApiState& api, HousekeepingState& housekeeping, Ipv4IfaceTable& table, ParamSource& params,
                    DaemonLinks& links)
      : StartupModule(api, housekeeping, params, links), table_(table) {}

  int PostParam_addClients(int flag) override;
  int findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) const override {
    return table_.findIfaceByVlan(vlanId, row);
  }
  int getIfaceVlanPriority(std::uint16_t row, std::uint8_t* priority) const override {
    return table_.getIfaceVlanPriority(row, priority);
  }

 protected:
  int readProfile() override;
  int readInterfaces() override;
  int ifaceName(std::uint16_t row, std::span<char> out) const override { return table_.getIfaceName(row, out); }
  int baseIfaceName(std::span<char> out) const override { return table_.getBaseIfaceName(out); }
  std::uint16_t ifaceRows() const override { return Ipv4IfaceTable::kRows; }
  int readBuildSettings() override;
  int startPacketEngine() override;
  int readStaticClient(int row, StaticClient& out) override;
  int readStaticVlan(int row, long& vlanId, bool& valid) override;
  bool staticInterval(const std::string& text, std::string& out) const override;

 private:
  int addMulticastEntries(int flag);
  // Injects a command line and prints it after the label.
  void inject(const char* label, const std::string& line);

  Ipv4IfaceTable& table_;
};

}  // namespace ptpgm
