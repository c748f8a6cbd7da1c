#include "ptpgm/mgmt_wire.h"

#include <algorithm>

#include "platform/codec.h"

namespace ptpgm::wire {

bool encode_management_header(const ManagementHeader& h, std::span<std::uint8_t> out) {
  if (out.size() < kManagementHeaderLength || !encode_signaling_header(SignalingHeader{h.common, h.target}, out)) {
    return false;
  }
  plat::BeWriter w(out.subspan(kSignalingHeaderLength, kManagementHeaderLength - kSignalingHeaderLength));
  w.u8(h.startingBoundaryHops)
      .u8(h.boundaryHops)
      .u8(static_cast<std::uint8_t>(h.actionField & 0x0F))
      .u8(0)
      .u16(h.tlvType)
      .u16(h.lengthField)
      .u16(h.managementId);
  return w.ok();
}

bool decode_management_header(std::span<const std::uint8_t> in, ManagementHeader& h) {
  SignalingHeader head;
  if (in.size() < kManagementHeaderLength || !decode_signaling_header(in, head)) {
    return false;
  }
  ManagementHeader out;
  out.common = head.common;
  out.target = head.target;
  plat::BeReader r(in.subspan(kSignalingHeaderLength, kManagementHeaderLength - kSignalingHeaderLength));
  r.u8(out.startingBoundaryHops);
  r.u8(out.boundaryHops);
  r.u8(out.actionField);
  r.skip(1);
  r.u16(out.tlvType);
  r.u16(out.lengthField);
  r.u16(out.managementId);
  if (!r.ok()) {
    return false;
  }
  out.actionField &= 0x0F;
  h = out;
  return true;
}

bool encode_private_command(const PrivateCommand& c, std::span<std::uint8_t> out) {
  if (out.size() < kPrivateCommandLength) {
    return false;
  }
  plat::BeWriter w(out.first(kPrivateCommandLength));
  w.u32(kKorvPrivateId)
      .u16(c.nanosecondsUpper)
      .u16(c.random)
      .u32(c.checkWord)
      .bytes(c.scrambledIdentity)
      .u16(c.nanosecondsLower)
      .zeros(8);
  return w.ok();
}

bool decode_remote_event(std::span<const std::uint8_t> in, RemoteEvent& e) {
  plat::BeReader r(in);
  RemoteEvent out;
  r.u32(out.privateId);
  r.u16(out.instance);
  r.u8(out.state);
  r.u8(out.kind);
  if (!r.ok()) {
    return false;
  }
  e = out;
  return true;
}

bool decode_private_id(std::span<const std::uint8_t> in, std::uint32_t& id) {
  plat::BeReader r(in);
  return r.u32(id);
}

std::size_t encode_acc_master_data(std::span<const AccMasterEntry> entries, std::uint16_t tableSize,
                                   std::span<std::uint8_t> out) {
  const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(entries.size(), kAccMasterEntries));
  std::size_t length = count == 0 ? 2 : 6 + kAccMasterEntryLength * count;
  const std::size_t padded = length + (length & 1);
  if (out.size() < padded) {
    return 0;
  }
  plat::BeWriter w(out.first(padded));
  w.u16(count);
  if (count != 0) {
    w.u16(tableSize).u16(count);
    for (std::size_t i = 0; i < count; ++i) {
      w.u16(kAccMasterProtocol).u16(kAccMasterAddressLength).bytes(entries[i].ipv4).u8(entries[i].alternatePriority1);
    }
  }
  w.zeros(padded - length);
  return w.ok() ? padded : 0;
}

}  // namespace ptpgm::wire
