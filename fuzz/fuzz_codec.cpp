// Decodes arbitrary bytes as a mix of fields driven by the input itself: every getter must
// stay inside the buffer, and what is decoded re-encodes to the same bytes.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/codec.h"

// Copies fields from a reader to a writer in a rotating order of six kinds, the first byte
// choosing where the rotation starts. The bytes written must equal the start of the input, or the
// run traps; a field that cannot be read ends the loop.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  std::span<const std::uint8_t> in(data + 1, size - 1);
  plat::BeReader r(in);
  std::vector<std::uint8_t> out(in.size() + 8);
  plat::BeWriter w(out);
  std::uint8_t op = data[0];
  while (r.ok() && r.remaining() > 0) {
    switch (op++ % 6) {
      case 0: {
        std::uint8_t v;
        if (r.u8(v)) w.u8(v);
        break;
      }
      case 1: {
        std::uint16_t v;
        if (r.u16(v)) w.u16(v);
        break;
      }
      case 2: {
        std::uint32_t v;
        if (r.u32(v)) w.u32(v);
        break;
      }
      case 3: {
        std::uint64_t v;
        if (r.u64(v)) w.u64(v);
        break;
      }
      case 4: {
        std::string s;
        // op has already moved on by one, so 4 gives (5 % 7) + 1 = 6; widths run from 1 to 7.
        std::size_t width = (op % 7) + 1;
        if (r.remaining() >= width && r.fixed_string(width, s)) {
          w.bytes(std::span<const std::uint8_t>(in.data() + r.position() - width, width));
        } else {
          // Skipping past the end makes the reader fail; otherwise the loop could go on without
          // consuming anything.
          r.skip(r.remaining() + 1);
        }
        break;
      }
      default: {
        std::string s;
        std::size_t start = r.position();
        if (r.cstring(s, 64)) {
          w.bytes(std::span<const std::uint8_t>(in.data() + start, s.size() + 1));
        }
        break;
      }
    }
  }
  if (w.ok() && std::memcmp(out.data(), in.data(), w.size()) != 0) {
    __builtin_trap();
  }
  return 0;
}
