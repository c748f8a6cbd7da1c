/*
 * Remembers, per engine, the current and the previous clock identity as a fixed-length record in a
 * file. load() supplies the stored record or nothing, identityTurn() works out from it and the own
 * identity what to write back and which previous identity applies, and store() writes a record.
 * Encoding and decoding share one layout: current identity, flag byte, previous identity.
 */
#include "ptpgm/identity_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/codec.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace ptpgm {

bool encode_identity_record(const IdentityRecord& r, std::span<std::uint8_t> out) {
  if (out.size() < kIdentityRecordBytes) {
    return false;
  }
  // An unknown previous identity is written as zeros with its flag clear, so the length stays
  // fixed.
  const ClockId previous = r.previous.value_or(ClockId{});
  plat::BeWriter w(out);
  w.bytes(r.current).u8(r.previous ? kIdentityPreviousKnown : 0).bytes(previous);
  return w.ok();
}

bool decode_identity_record(std::span<const std::uint8_t> in, IdentityRecord& r) {
  plat::BeReader rd(in);
  // Decoded into a local, so short input leaves the caller's record untouched.
  IdentityRecord out;
  std::uint8_t flags = 0;
  ClockId previous{};
  if (!rd.bytes(out.current) || !rd.u8(flags) || !rd.bytes(previous)) {
    return false;
  }
  if ((flags & kIdentityPreviousKnown) != 0) {
    out.previous = previous;
  }
  r = out;
  return true;
}

IdentityTurn identityTurn(const std::optional<IdentityRecord>& stored, const ClockId& own) {
  if (!stored) {
    return {IdentityRecord{own, std::nullopt}, std::nullopt};
  }
  // Stored {A, none} with own B gives {B, A} and previous A; a further change to C gives {C, B},
  // dropping A.
  if (stored->current != own) {
    return {IdentityRecord{own, stored->current}, stored->current};
  }
  return {*stored, stored->previous};
}

std::string identityFilePath(std::uint16_t engine) {
  return plat::card_path("/tmp/.ptp" + std::to_string(engine) + "_clock_identity");
}

std::optional<IdentityRecord> FileIdentityMemory::load(std::uint16_t engine) {
  const std::string path = identityFilePath(engine);
  plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  // The extra byte exposes a longer file: read then returns more than the record length and the
  // record is refused.
  std::array<std::uint8_t, kIdentityRecordBytes + 1> buf{};
  const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
  IdentityRecord r;
  // A record of any other length is not one of ours.
  if (n != static_cast<ssize_t>(kIdentityRecordBytes) ||
      !decode_identity_record(std::span(buf).first(kIdentityRecordBytes), r)) {
    return std::nullopt;
  }
  return r;
}

bool FileIdentityMemory::store(std::uint16_t engine, const IdentityRecord& record) {
  std::array<std::uint8_t, kIdentityRecordBytes> buf{};
  if (!encode_identity_record(record, buf)) {
    return false;
  }
  // Written beside and renamed into place, so a stop in the middle never leaves half a record.
  const std::string path = identityFilePath(engine);
  const std::string temp = path + ".new";
  {
    // The enclosing block closes the descriptor before the rename; a short write counts as
    // failure.
    plat::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd || ::write(fd.get(), buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      ::unlink(temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace ptpgm
