// The address type of the build's packet port, which the grandmaster's parts pass between them
// (interface addresses, client addresses, management targets): the address helper the build's
// traits name, with its text conversions, comparison and PTP multicast group.
#pragma once

#include "ptpgm_build_traits.h"

namespace ptpgm {

using Address = BuildTraits::Address;
using AddressValue = Address::Value;
using AddressSpan = Address::Span;
using ConstAddressSpan = Address::ConstSpan;

}  // namespace ptpgm
