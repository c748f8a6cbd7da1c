// The PTP state files that the redundancy daemon moves between the cards: the only names the
// PTP daemons' state-file requests (33 and 34) accept, as paths of the card.
#pragma once

#include <string_view>

namespace mgmt {

inline constexpr std::string_view kStateTransferFiles[] = {"/tmp/.ptp0_state_xfer", "/tmp/.ptp1_state_xfer"};

}  // namespace mgmt
