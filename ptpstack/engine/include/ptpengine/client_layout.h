// The layout of the packet engine's client RAM and scheduler as the driver's state and the
// builds' record layouts both need it: record sizes and slots of each build's layout, the record
// image, the scheduler entries and the phase table.
#pragma once

#include <array>
#include <cstdint>

namespace ptpengine {

// Record sizes and the first record offset of the client RAM (after the header).
inline constexpr std::uint32_t kRecordBytes = 56;
inline constexpr std::uint32_t kReflectorRecordBytes = 32;
inline constexpr std::uint32_t kClientHeaderBytes = 64;
// Record slots of each area.
inline constexpr std::uint32_t kClientRamSlots56 = 730;
inline constexpr std::uint32_t kExtClientRamSlots56 = 730;
inline constexpr std::uint32_t kClientRamSlots32 = 1277;
inline constexpr std::uint32_t kExtClientRamSlots32 = 1278;
// Units of a record image (the larger layout).
inline constexpr std::uint32_t kRecordUnits = kRecordBytes / 2;
using ClientRecordImage = std::array<std::uint16_t, kRecordUnits>;

// Record word 0, unit 1.
inline constexpr std::uint32_t kClientRecordValid = 0x80000000;

// Scheduler entries: 2048 of 8 bytes, entries 0 and 2047 never used.
inline constexpr std::uint32_t kSchEntryBytes = 8;
inline constexpr std::uint32_t kSchEntryCount = 2048;
inline constexpr std::uint32_t kFirstSchEntry = 1;
inline constexpr std::uint32_t kLastSchEntry = 2046;
// Scheduler entry word 0.
inline constexpr std::uint32_t kSchValid = 0x80000000;
inline constexpr std::uint32_t kSchTwoStep = 0x40C00000;  // Follow_Up after each Sync
// Scheduler entry word 1.
inline constexpr std::uint32_t kSchSync = 0x800000;
inline constexpr std::uint32_t kSchAnnounce = 0x400000;
inline constexpr std::uint32_t kSchExtended = 0x4000;
inline constexpr std::uint32_t kSchRecordMask = 0x3FFF;

// Phase slots per log interval (-7 to 7).
inline constexpr int kPhaseSlots = 8;
inline constexpr int kPhaseRows = 15;

}  // namespace ptpengine
