// Record images from the daemon or from dump files are outside input to the dumps: the first
// byte picks the dump, the rest (cut or zero-padded to the record's size) is the image.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dti/dtisrv_dump.h"

namespace {

struct Discard : dti::DumpOutput {
  std::size_t bytes = 0;
  void console(std::string_view line) override { bytes += line.size(); }
  void log(std::string_view line) override { bytes += line.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  std::array<std::uint8_t, DTI_CFG_IMAGE_SIZE> image{};
  std::copy_n(data + 1, std::min(size - 1, image.size()), image.begin());
  Discard out;
  const bool console = (data[0] & 0x80) != 0;
  switch (data[0] % 5) {
    case 0:
      dti::dump_dticfg(console, image, out);
      break;
    case 1:
      dti::dump_output_getall(console, std::span(image).first<DTI_OUTPUT_GETALL_SIZE>(), out);
      break;
    case 2:
      dti::dump_output_setall(console, std::span(image).first<DTI_OUTPUT_SETALL_FPGA_SIZE>(), out);
      break;
    case 3:
      dti::dump_input_getall(console, std::span(image).first<DTI_INPUT_GETALL_FPGA_SIZE>(), out);
      break;
    default:
      dti::dump_input_getall_dticfg(console, std::span(image).first<DTI_INPUT_GETALL_SIZE>(), out);
      break;
  }
  return 0;
}
