/*
 * Fills one row from four getters in order; the first non-zero result gives -1 and skips the rest.
 */
#include "ptpgm/learn_rows.h"

namespace ptpgm {

int readLearnIfaceRow(DaemonFacts& facts, std::uint16_t row, LearnIfaceRow& out) {
  return facts.getIfaceName(row, out.name) == 0 && facts.getIfaceIpAddr(row, out.address) == 0 &&
                 facts.getIfaceNetmask(row, out.netmask) == 0 && facts.getIfaceGateway(row, out.gateway) == 0
             ? 0
             : -1;
}

}  // namespace ptpgm
