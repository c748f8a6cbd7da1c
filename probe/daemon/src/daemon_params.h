// What several of the daemon's modules share privately: the numbers of the parameters more than
// one of them reads, and the layer-2 probe's one profile.
#pragma once

#include <cstdint>

namespace probe::detail {

inline constexpr int kIocStandby = 1006;
inline constexpr int kIpState = 1011;
inline constexpr int kPtpPort = 1047;

// The Ethernet-Default profile: the profile parameter's value and the profile byte the layer-2
// probe answers.
inline constexpr std::uint8_t kProfileEthernetDefault = 4;

}  // namespace probe::detail
