// The clock identities of the grandmaster's earlier instances, kept across restarts of the
// daemon. After the configured identity changes (IState 1025 restarts the daemon), clients that
// were granted before the change renew toward the identity they knew; the new instance reads it
// here and accepts those requests as its own (PTP2_ClockItf_T_setPreviousClockIdentity).
//
// One record per packet engine, in the card file /tmp/.ptp<engine>_clock_identity, beside the
// engine's state-transfer file: /tmp lives as long as the card's system, which covers every
// restart of the daemon, and the record is written at each start where the identity changed,
// which /active's flash need not carry.
//
// Record layout (17 bytes, big-endian):
//   offset 0  current   clockIdentity (8) of the instance that wrote the record
//   offset 8  flags     u8: bit 0 set when the previous identity is known
//   offset 9  previous  clockIdentity (8) before current, zero when unknown
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ptpgm {

using ClockId = std::array<std::uint8_t, 8>;

inline constexpr std::size_t kIdentityRecordBytes = 17;
inline constexpr std::uint8_t kIdentityPreviousKnown = 0x01;

struct IdentityRecord {
  ClockId current{};
  std::optional<ClockId> previous;
  bool operator==(const IdentityRecord&) const = default;
};

bool encode_identity_record(const IdentityRecord& r, std::span<std::uint8_t> out);
bool decode_identity_record(std::span<const std::uint8_t> in, IdentityRecord& r);

// What an instance with identity own makes of the stored record (nullopt: none or unreadable):
// the record it stores and the previous identity it accepts. A changed identity makes the
// stored one the previous; an unchanged one keeps the stored previous, so later restarts (an IP
// restart) still accept the clients that have not yet renewed toward the new identity.
struct IdentityTurn {
  IdentityRecord store;
  std::optional<ClockId> previous;
};
IdentityTurn identityTurn(const std::optional<IdentityRecord>& stored, const ClockId& own);

// The card's store of the records (see GmEnv).
class IdentityMemory {
 public:
  virtual ~IdentityMemory() = default;
  virtual std::optional<IdentityRecord> load(std::uint16_t engine) = 0;
  virtual bool store(std::uint16_t engine, const IdentityRecord& record) = 0;
};

// The record's card path for a packet engine (through plat::card_path).
std::string identityFilePath(std::uint16_t engine);

// The store over the card's files.
class FileIdentityMemory : public IdentityMemory {
 public:
  std::optional<IdentityRecord> load(std::uint16_t engine) override;
  bool store(std::uint16_t engine, const IdentityRecord& record) override;
};

}  // namespace ptpgm
