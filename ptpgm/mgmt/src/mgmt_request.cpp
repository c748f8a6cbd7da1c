// The grandmaster's management requests, decoded field by field in wire order.
#include "ptpgm/mgmt_request.h"

#include <algorithm>

#include "korv_ptp_records_codec.h"
#include "platform/codec.h"

namespace ptpgm {

namespace {

// Reads a layout into a fresh value and hands it over only when the whole layout was there.
template <class Fields, class Read>
bool decodeWhole(std::span<const std::uint8_t> in, Fields& out, Read read) {
  // Bytes left over after the layout are not an error. That lets a caller pass the whole
  // zero-filled payload of a request, which is longer than most layouts.
  plat::BeReader r(in);
  Fields f{};
  // The read may fill some fields before it runs out of bytes, so it works on the local f. Three
  // bytes of a message limits request give a type and an interval, then fail at the duration, and
  // out still holds what it held before.
  if (!read(r, f)) {
    return false;
  }
  out = std::move(f);
  return true;
}

bool readClientTarget(plat::BeReader& r, ClientTarget& f) {
  // The && chain fixes the wire order and stops at the first read that fails; the decoders below
  // rely on the same rule. Swapping two operands changes the format.
  return ptp_records::decode_port_address(r, f.target) && r.u16(f.vlan);
}

}  // namespace

bool decode_mgmt_request(std::span<const std::uint8_t> received, MgmtRequest& out) {
  mgmt::MgmtHeader header;
  // The header is checked before out is touched, so a refused packet leaves the caller's request
  // as it was. The subspan below also depends on this check, because it needs at least kHeaderSize
  // bytes.
  if (!mgmt::decode_header(received, header)) {
    return false;
  }
  out.header = header;
  const std::span<const std::uint8_t> payload = received.subspan(mgmt::kHeaderSize);
  // Counts the bytes that arrived, not the length the header announces: a header that says 6
  // followed by one byte gives 1. A longer packet is cut to the size of the payload array.
  out.payloadReceived = std::min(payload.size(), out.payload.size());
  std::copy_n(payload.begin(), out.payloadReceived, out.payload.begin());
  // Clears what an earlier request left in a reused object. It also makes fields that the sender
  // left out read as zero when a decoder is given the whole array.
  std::fill(out.payload.begin() + static_cast<std::ptrdiff_t>(out.payloadReceived), out.payload.end(), 0);
  return true;
}

bool decode_value_request(std::span<const std::uint8_t> in, ValueRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, ValueRequest& f) { return r.u8(f.value); });
}

bool decode_word_request(std::span<const std::uint8_t> in, WordRequest& out) {
  // The word is read unsigned, so a sender's -1 (FF FF FF FF) arrives as 4294967295 and the user
  // of the value must convert it.
  return decodeWhole(in, out, [](plat::BeReader& r, WordRequest& f) { return r.u32(f.value); });
}

bool decode_half_word_request(std::span<const std::uint8_t> in, HalfWordRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, HalfWordRequest& f) { return r.u16(f.value); });
}

bool decode_engine_request(std::span<const std::uint8_t> in, EngineRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, EngineRequest& f) { return r.u16(f.engine); });
}

bool decode_message_limits_request(std::span<const std::uint8_t> in, MessageLimitsRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, MessageLimitsRequest& f) {
    // The interval is a signed byte: 0B FD 00 00 01 2C reads as type 11, interval -3, duration
    // 300.
    return r.u8(f.messageType) && r.i8(f.logInterval) && r.u32(f.duration);
  });
}

bool decode_multicast_interval_request(std::span<const std::uint8_t> in, MulticastIntervalRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, MulticastIntervalRequest& f) {
    return r.u8(f.messageType) && r.i8(f.logInterval);
  });
}

bool decode_max_clients_request(std::span<const std::uint8_t> in, MaxClientsRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, MaxClientsRequest& f) {
    return r.u32(f.maxClients) && r.u32(f.maxPacketsPerSecond);
  });
}

bool decode_corrections_request(std::span<const std::uint8_t> in, CorrectionsRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, CorrectionsRequest& f) {
    // Both corrections are signed 32-bit values, so FF FF FF 38 is -200.
    return r.i32(f.syncCorrection) && r.i32(f.delayRespCorrection);
  });
}

bool decode_leap_second_request(std::span<const std::uint8_t> in, LeapSecondRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, LeapSecondRequest& f) {
    // The offset and the pending leap are signed, the valid flag is not: 00 25 01 FF reads as
    // offset 37, valid 1, pending -1.
    return r.i16(f.utcOffset) && r.u8(f.utcOffsetValid) && r.i8(f.pending);
  });
}

bool decode_load_threshold_request(std::span<const std::uint8_t> in, LoadThresholdRequest& out) {
  return decodeWhole(in, out,
                     [](plat::BeReader& r, LoadThresholdRequest& f) { return r.u16(f.instance) && r.u8(f.percent); });
}

bool decode_accuracy_table_request(std::span<const std::uint8_t> in, AccuracyTableRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, AccuracyTableRequest& f) {
    return ptp_records::decode_accuracy_table(r, f.table);
  });
}

bool decode_override_params_request(std::span<const std::uint8_t> in, OverrideParamsRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, OverrideParamsRequest& f) {
    // The slot follows the parameters, so even a request that only names a slot must carry the
    // parameter bytes before it, for example nine zeros and then 05.
    return ptp_records::decode_clock_override(r, f.params) && r.u8(f.slot);
  });
}

bool decode_override_states_request(std::span<const std::uint8_t> in, OverrideStatesRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, OverrideStatesRequest& f) { return r.bytes(f.enable); });
}

bool decode_message_interval_request(std::span<const std::uint8_t> in, MessageIntervalRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, MessageIntervalRequest& f) {
    return r.u8(f.messageType) && r.i8(f.logInterval) && r.u32(f.duration) &&
           ptp_records::decode_port_address(r, f.client);
  });
}

bool decode_add_client_request(std::span<const std::uint8_t> in, AddClientRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, AddClientRequest& f) {
    return r.bytes(f.clockIdentity) && ptp_records::decode_port_address(r, f.client) && r.u16(f.vlan);
  });
}

bool decode_client_message_request(std::span<const std::uint8_t> in, ClientMessageRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, ClientMessageRequest& f) {
    // One byte between the type and the address is skipped. Without the skip the address would be
    // read one byte early and each of its fields would be shifted.
    return r.u8(f.messageType) && r.skip(1) && ptp_records::decode_port_address(r, f.client);
  });
}

bool decode_client_request(std::span<const std::uint8_t> in, ClientRequest& out) {
  return decodeWhole(in, out,
                     [](plat::BeReader& r, ClientRequest& f) { return ptp_records::decode_port_address(r, f.client); });
}

bool decode_clock_id_request(std::span<const std::uint8_t> in, ClockIdRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, ClockIdRequest& f) { return r.bytes(f.clockIdentity); });
}

bool decode_state_file_request(std::span<const std::uint8_t> in, StateFileRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, StateFileRequest& f) {
    // The skip runs first, so remaining() counts only the text after it. The path takes whatever
    // is left, whether the sender padded it to a fixed field or ended it with the packet.
    return r.skip(kStateFileTextOffset) && r.fixed_string(r.remaining(), f.path);
  });
}

bool decode_client_target(std::span<const std::uint8_t> in, ClientTarget& out) {
  return decodeWhole(in, out, readClientTarget);
}

bool decode_acc_master_request(std::span<const std::uint8_t> in, AccMasterRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, AccMasterRequest& f) {
    return readClientTarget(r, f.to) && r.bytes(f.table);
  });
}

bool decode_slave_upgrade_request(std::span<const std::uint8_t> in, SlaveUpgradeRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, SlaveUpgradeRequest& f) {
    // The smaller of the two sizes is asked for, so a short command is not read past its end and a
    // long one is cut: 300 characters give the first kUpgradeCommandMax. Bytes after the cut are
    // ignored.
    return readClientTarget(r, f.to) && r.fixed_string(std::min(kUpgradeCommandMax, r.remaining()), f.command);
  });
}

bool decode_management_get_request(std::span<const std::uint8_t> in, ManagementGetRequest& out) {
  return decodeWhole(in, out, [](plat::BeReader& r, ManagementGetRequest& f) {
    // Only the 16-bit id after the target is read; 20 00 00 00 gives 8192 and the last two bytes
    // are left unread.
    return readClientTarget(r, f.to) && r.u16(f.managementId);
  });
}

}  // namespace ptpgm
