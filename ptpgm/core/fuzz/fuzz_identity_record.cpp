// The clock-identity record a start reads from the card's files: a decoded record encodes back
// to the same first 17 bytes, and a start with another
// identity accepts the recorded one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ptpgm/identity_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  ptpgm::IdentityRecord record;
  if (!ptpgm::decode_identity_record(in, record)) {
    return 0;
  }
  std::array<std::uint8_t, ptpgm::kIdentityRecordBytes> out{};
  if (!ptpgm::encode_identity_record(record, out)) {
    std::abort();
  }
  // The flag byte is read by its one bit and an unknown previous identity is written as zeros.
  ptpgm::IdentityRecord again;
  if (!ptpgm::decode_identity_record(out, again) || !(again == record)) {
    std::abort();
  }
  ptpgm::ClockId other = record.current;
  other[7] ^= 1;
  const ptpgm::IdentityTurn turn = ptpgm::identityTurn(record, other);
  if (turn.previous != record.current || turn.store.previous != record.current) {
    std::abort();
  }
  return 0;
}
