// The IPv4 interface table as the rest of the daemon reads it (DaemonFacts): the stack's hooks
// (StackHooks), which hand the port interface its rows' dotted texts (getIfaceIpv4Addr) and VLANs,
// and client address learning (readLearnIfaceRow), which takes each row's address, netmask and
// gateway as addresses of the build's family. What the table does not hold (the PTP interface
// chosen at start-up, the interface-rate TLV switch and the link speed) comes from the start-up's
// facts given at construction.
#pragma once

#include <cstdint>
#include <span>

#include "ptpgm/api.h"
#include "ptpgm/ipv4_iface_table.h"

namespace ptpgm {

class Ipv4TableFacts : public DaemonFacts {
 public:
  Ipv4TableFacts(const Ipv4IfaceTable& table, DaemonFacts& startup) : table_(table), startup_(startup) {}

  int getIfaceCount(std::uint16_t* count) override { return table_.getIfaceCount(count); }
  int getIfaceName(std::uint16_t index, std::span<char> name) override { return table_.getIfaceName(index, name); }
  int getIfaceIpv4Addr(std::uint16_t index, std::span<char> text) override {
    return table_.getIfaceIpAddr(index, text);
  }
  // The row's texts as addresses: -1 for a row the table refuses.
  int getIfaceIpAddr(std::uint16_t index, AddressSpan addr) override;
  int getIfaceNetmask(std::uint16_t index, AddressSpan mask) override;
  int getIfaceGateway(std::uint16_t index, AddressSpan gateway) override;
  int getIfaceVlan(std::uint16_t index, std::uint16_t* vlanId, std::uint16_t* priority) override {
    return table_.getIfaceVlan(index, vlanId, priority);
  }
  int findIfaceByVlan(std::uint16_t vlanId, std::uint16_t* row) override { return table_.findIfaceByVlan(vlanId, row); }

  const char* ptpIfaceName() override { return startup_.ptpIfaceName(); }
  bool interfaceRateTlv() override { return startup_.interfaceRateTlv(); }
  std::uint8_t linkSpeedCode() override { return startup_.linkSpeedCode(); }

 private:
  const Ipv4IfaceTable& table_;
  DaemonFacts& startup_;
};

}  // namespace ptpgm
