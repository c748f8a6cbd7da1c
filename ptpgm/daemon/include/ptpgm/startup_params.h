// The IPv6 build's start-up: the shared sequence (startup_module.h) over its interface table
// (iface_table.h), with Unicast addressing only, the reflector switch from the client limit, the
// packet engine started in the configured extended and reflector modes, and the static clients
// added with their addresses as IPv6 texts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "ptpgm/iface_table.h"
#include "ptpgm/startup_module.h"

namespace ptpgm {

class StartupParams : public StartupModule {
 public:
  StartupParams(PTP2_ApiState& api, HousekeepingState& housekeeping, IfaceTable& table, ParamSource& params,
                DaemonLinks& links)
      : StartupModule(api, housekeeping, params, links), table_(table) {}

  int PostParam_addClients(int flag) override;
  int findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) const override {
    return table_.findIfaceByVlan(vlanId, row);
  }
  int getIfaceVlanPriority(std::uint16_t row, std::uint8_t* priority) const override {
    return table_.getIfacePriority(row, priority);
  }

 protected:
  int readProfile() override;
  int readInterfaces() override;
  int ifaceName(std::uint16_t row, std::span<char> out) const override { return table_.getIfaceName(row, out); }
  int baseIfaceName(std::span<char> out) const override { return table_.getBaseIfaceName(out); }
  std::uint16_t ifaceRows() const override { return IfaceTable::kRows; }
  int startPacketEngine() override;
  int readStaticClient(int row, StaticClient& out) override;
  int readStaticVlan(int row, long& vlanId, bool& valid) override;
  bool staticInterval(const std::string& text, std::string& out) const override;

 private:
  // A reflector build's PreParam reads its reflector settings in place of the reflector-mode test.
  int readReflectorSettings();

  IfaceTable& table_;
};

// The stack's view of the interface table and the PTP interface name.
class TableFacts : public DaemonFacts {
 public:
  TableFacts(const IfaceTable& table, const StartupModule& startup) : table_(table), startup_(startup) {}
  int getIfaceCount(std::uint16_t* count) override { return table_.getIfaceCount(count); }
  int getIfaceName(std::uint16_t index, std::span<char> name) override { return table_.getIfaceName(index, name); }
  int getIfaceIpAddr(std::uint16_t index, AddressSpan addr) override { return table_.getIfaceIpAddr(index, addr); }
  int getIfaceNetmask(std::uint16_t index, AddressSpan mask) override { return table_.getIfaceNetmask(index, mask); }
  int getIfaceVlan(std::uint16_t index, std::uint16_t* vlanId, std::uint16_t* priority) override {
    std::uint8_t p = 0;
    const int rc = table_.getIfaceVlan(index, vlanId, &p);
    *priority = p;
    return rc;
  }
  int getIfaceGateway(std::uint16_t index, AddressSpan gateway) override {
    return table_.getIfaceGateway(index, gateway);
  }
  const char* ptpIfaceName() override { return startup_.state().ptpIfaceName.data(); }
  int findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) override { return table_.findIfaceByVlan(vlanId, row); }
  bool interfaceRateTlv() override { return startup_.getIfaceRateTLVEnable() != 0; }
  std::uint8_t linkSpeedCode() override { return startup_.getEthLinkSpeed(); }

 private:
  const IfaceTable& table_;
  const StartupModule& startup_;
};

}  // namespace ptpgm
