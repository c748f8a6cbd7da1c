// Feeds arbitrary bytes to the parameter packet decoder and the packet's value text to every
// row's validator, then through the compare, write and text form of the row's store. The decoder
// must stay inside the bytes and re-encode what it accepted unchanged; a validator must never
// lengthen the text it rewrites; every text form must end inside its buffer.
#include <syslog.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "paramdb/descriptor.h"
#include "paramdb/packet.h"
#include "paramdb/validators.h"

using namespace paramdb;

namespace {

bool setup() {
  setlogmask(LOG_MASK(LOG_EMERG));  // the validators' refusal messages would flood the log
  return true;
}

void exercise_row(Database& db, const ParamDescriptor& row, const ParamPacket& p, std::string_view text) {
  // Indexes from the packet, folded into the row's bounds so that the store operations run.
  ParamIndex at{static_cast<std::uint16_t>(p.ind1 % row.ind1_count),
                static_cast<std::uint16_t>(p.ind2 % row.ind2_count),
                static_cast<std::uint16_t>(param_ind3_is_vlan_id(row) ? p.ind3 % 4095 : p.ind3 % row.ind3_count)};
  std::array<char, kParamValueMax + 1> buf{};
  std::memcpy(buf.data(), text.data(), text.size());
  void* parsed = buf.data();
  if (row.check == nullptr || row.check(db, row, at, buf.data(), &parsed) != 0) {
    return;
  }
  if (std::strlen(buf.data()) > text.size()) {
    __builtin_trap();
  }
  if (row.store == nullptr || !param_indexes_valid(row, at.ind1, at.ind2, at.ind3)) {
    return;
  }
  if (check_database(db, row, at.ind1, at.ind2, at.ind3, parsed) == kDbChanged) {
    write_param_value(db, row, at.ind1, at.ind2, at.ind3, parsed);
  }
  std::array<char, kParamTextMax + 1> out;
  out.fill('#');
  format_param_value(db, row, at.ind1, at.ind2, at.ind3, out);
  if (std::memchr(out.data(), '\0', out.size()) == nullptr) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = setup();
  (void)ready;
  std::span<const std::uint8_t> in(data, size);
  ParamPacket p;
  if (decode_param_packet(in, p) != ParamDecode::kOk) {
    decode_param_header(in, p);
    return 0;
  }
  std::array<std::uint8_t, kParamPacketMax> again{};
  std::size_t n = encode_param_packet(p, again);
  if (n != p.wire_size() || n > size || std::memcmp(again.data(), data, n) != 0) {
    __builtin_trap();
  }
  // A fresh database of a card on the 172 chassis network (eth0 172.16.250.21) for each input.
  Database db(DatabaseEnv{[] { return 0xAC10FA15u; }});
  std::string_view text = param_value_text(p);
  for (auto table : {param_table_card(), param_table_engine()}) {
    for (const ParamDescriptor& row : table) {
      exercise_row(db, row, p, text);
    }
  }
  return 0;
}
