// The path-trace decoder and the FPGA input blocks over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dtisrv/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  dtisrv::PathInfo p;
  (void)dtisrv::dti_input_parse_path(in, p);
  dtisrv::InputGetAllFpga b;
  (void)dtisrv::decode_input_getall_fpga(in, b);
  dtisrv::OutputGetAll g;
  (void)dtisrv::decode_output_getall(in, g);
  return 0;
}
