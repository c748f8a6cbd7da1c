// The library's own C++ side of the DTI record dumps: the dumps over a chosen output. Not
// installed: programs of the card use korv_dti_dump.h.
#pragma once

#include "korv_dti_dump.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace dti {

inline constexpr std::uint32_t kCfgDebugMagic = 0xDEF3E876;      // DTISRV_CFG_DBG_MAGIC
inline constexpr std::uint32_t kOutputGetAllMagic = 0x1698ECD5;  // OUTPUT_GET_ALL_STRUCT_MAGIC
inline constexpr std::uint32_t kOutputSetAllMagic = 0x568EFC94;  // OUTPUT_SET_ALL_STRUCT_MAGIC
inline constexpr std::uint32_t kInputGetAllMagic = 0x439EDCA4;   // INPUT_GET_ALL_STRUCT_MAGIC

// Where the dumps' lines go. The C functions print console lines with a newline on standard
// output and log lines to syslog at LOG_DEBUG.
class DumpOutput {
 public:
  virtual ~DumpOutput() = default;
  virtual void console(std::string_view line) = 0;
  virtual void log(std::string_view line) = 0;
};
DumpOutput& standard_dump_output();

void dump_dticfg(bool to_console, std::span<std::uint8_t, DTI_CFG_IMAGE_SIZE> cfg, DumpOutput& out);
void dump_output_getall(bool to_console, std::span<const std::uint8_t, DTI_OUTPUT_GETALL_SIZE> rec, DumpOutput& out);
void dump_output_setall(bool to_console, std::span<const std::uint8_t, DTI_OUTPUT_SETALL_FPGA_SIZE> blk,
                        DumpOutput& out);
void dump_input_getall(bool to_console, std::span<const std::uint8_t, DTI_INPUT_GETALL_FPGA_SIZE> blk, DumpOutput& out);
void dump_input_getall_dticfg(bool to_console, std::span<const std::uint8_t, DTI_INPUT_GETALL_SIZE> rec,
                              DumpOutput& out);

}  // namespace dti
