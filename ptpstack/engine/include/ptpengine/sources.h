// What the packet-engine driver is handed from the rest of the PTP stack (its sources) and what
// one template set carries, as the driver, its builds and their callers all name them. The
// current values are read through environment.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "ptpengine/reflector_layout.h"

namespace ptpengine {

inline constexpr std::uint8_t kAddressingUnicast = 0;
inline constexpr std::uint8_t kAddressingMulticast = 1;
inline constexpr std::uint8_t kAddressingHybrid = 2;

// The clock's values that the message templates carry, read together so that one template set
// never mixes two evaluations of the clock.
struct TemplateClockValues {
  std::uint8_t dscp = 0;        // DSCP / traffic-class byte
  std::uint16_t flagField = 0;  // the PTP flagField the clock announces
  std::array<std::uint8_t, 8> clockIdentity{};
  std::int16_t currentUtcOffset = 0;
  std::uint8_t clockClass = 0;
  std::uint8_t clockAccuracy = 0;
  std::uint16_t offsetScaledLogVariance = 0;
  std::uint8_t timeSource = 0;
};

// An interface's VLAN as the reflector's tagged templates carry it.
struct TemplateVlan {
  std::uint16_t id = 0;
  std::uint16_t priority = 0;
};

// Everything one template set carries, gathered by its caller at one moment.
struct TemplateValues {
  TemplateClockValues clock;
  std::array<std::uint8_t, 6> macAddress{};
  std::uint8_t hopLimit = 0;
  // The daemon's values; none while its protocol environment is not running, and the templates
  // then keep the bytes they had.
  std::optional<std::uint8_t> priority1;
  std::optional<std::uint8_t> priority2;
  std::optional<std::uint8_t> domain;
  // Nanoseconds carried in the correctionField of the Sync and the Delay_Resp.
  std::int32_t syncCorrection = 0;
  std::int32_t delayCorrection = 0;
  // The padded-frame switch: the IPv4 grandmaster's unicast Sync is announced as a full-size
  // frame (the IPv6 templates do not pad).
  std::uint8_t jumboPkt = 0;
  // Interface 0's IPv6 address and VLAN (the reflector's templates); none where it has none.
  std::optional<std::array<std::uint8_t, 16>> ownAddress;
  std::optional<TemplateVlan> ownVlan;
  // The PTP interface's (interface 1) address and VLAN, likewise (the reflector-set templates).
  std::optional<std::array<std::uint8_t, 16>> ptpAddress;
  std::optional<TemplateVlan> ptpVlan;
};

// The daemon's own values of a template set, as the caller that asks for the set holds them;
// a priority or domain is none while its protocol environment is not running.
struct TemplateDaemonValues {
  std::optional<std::uint8_t> priority1;
  std::optional<std::uint8_t> priority2;
  std::optional<std::uint8_t> domain;
  std::int32_t syncCorrection = 0;
  std::int32_t delayCorrection = 0;
  std::uint8_t jumboPkt = 0;
};

struct EngineSources {
  // The port interface's VLAN-mode flag.
  std::function<std::uint8_t()> vlanMode;
  // The clock's addressing mode: 0 unicast, 1 multicast, 2 hybrid.
  std::function<std::uint8_t()> addressingMode;
  // The daemon's domain number; writes nothing while its protocol environment is not running.
  std::function<void(std::uint8_t* out)> domain;
  // The port interface's MAC address and IPv6 hop limit.
  std::function<void(std::array<std::uint8_t, 6>& out)> macAddress;
  std::function<std::uint8_t()> hopLimit;
  // The clock's two-step flag (a Sync entry then carries the Follow_Up bits).
  std::function<std::uint8_t()> twoStep;
  // The clock's template values.
  std::function<TemplateClockValues()> clockValues;
  // The daemon's template values (priorities, domain, corrections, interface 0's address and
  // VLAN), filled into the set being gathered.
  std::function<void(TemplateValues& values)> daemonValues;
  // Interface 0's address and VLAN alone, for a set whose daemon values its caller gives (where
  // not wired, daemonValues fills them, and the caller's values replace the rest).
  std::function<void(TemplateValues& values)> interfaceValues;
  // The reflector's Announce and Sync-Delay intervals (reflector_layout.h).
  std::function<ReflectorIntervals()> reflectorIntervals;
};

}  // namespace ptpengine
