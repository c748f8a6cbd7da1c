// The management-message decoders on arbitrary received bytes: the 54 bytes up to the data, the
// first word of private data and the remote-event command.
//
// What must hold: nothing is read past the input (the input is copied into an allocation of its
// exact size); a decoded header encodes and decodes again to the same fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "ptpgm/mgmt_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = ptpgm::wire;
  auto* copy = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (size != 0) {
    std::memcpy(copy, data, size);
  }
  const std::span<const std::uint8_t> in(copy, size);
  wire::ManagementHeader h;
  if (wire::decode_management_header(in, h)) {
    std::uint8_t out[wire::kManagementHeaderLength];
    if (!wire::encode_management_header(h, out)) {
      std::abort();
    }
    wire::ManagementHeader again;
    if (!wire::decode_management_header(out, again) || again.managementId != h.managementId ||
        again.actionField != h.actionField || again.common.sequenceId != h.common.sequenceId ||
        again.target.clockIdentity != h.target.clockIdentity || again.lengthField != h.lengthField) {
      std::abort();
    }
  }
  const std::span<const std::uint8_t> rest = in.size() > wire::kManagementHeaderLength
                                                 ? in.subspan(wire::kManagementHeaderLength)
                                                 : std::span<const std::uint8_t>();
  std::uint32_t id = 0;
  (void)wire::decode_private_id(rest, id);
  wire::RemoteEvent event;
  (void)wire::decode_remote_event(rest, event);
  std::free(copy);
  return 0;
}
