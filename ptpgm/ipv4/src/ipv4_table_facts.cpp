#include "ptpgm/ipv4_table_facts.h"

namespace ptpgm {

namespace {

using TextAccessor = int (Ipv4IfaceTable::*)(std::uint16_t, std::span<char>) const;

// A row's dotted text through one of the table's accessors, as an address. The table keeps only
// texts that convert, so -1 comes from the accessor.
int rowAddress(const Ipv4IfaceTable& table, TextAccessor accessor, std::uint16_t index, AddressSpan out) {
  Address::Text text{};
  if ((table.*accessor)(index, text) != 0 || !Address::fromText(text.data(), out)) {
    return -1;
  }
  return 0;
}

}  // namespace

int Ipv4TableFacts::getIfaceIpAddr(std::uint16_t index, AddressSpan addr) {
  return rowAddress(table_, &Ipv4IfaceTable::getIfaceIpAddr, index, addr);
}

int Ipv4TableFacts::getIfaceNetmask(std::uint16_t index, AddressSpan mask) {
  return rowAddress(table_, &Ipv4IfaceTable::getIfaceNetmask, index, mask);
}

int Ipv4TableFacts::getIfaceGateway(std::uint16_t index, AddressSpan gateway) {
  return rowAddress(table_, &Ipv4IfaceTable::getIfaceGateway, index, gateway);
}

}  // namespace ptpgm
