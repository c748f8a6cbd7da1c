// A capture file of frames that the stand-in sent, for a reference dissector (tshark) to read:
// the classic format, big-endian, Ethernet frames one second apart; and tshark's reading of it.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "kit/capture.h"
#include "kit/program.h"
#include "platform/cmd.h"
#include "platform/codec.h"

namespace peemu::testing {

inline void write_capture(const std::string& path, const std::vector<std::vector<std::uint8_t>>& frames) {
  std::vector<std::uint8_t> file(24);
  plat::BeWriter header(file);
  header.u32(0xA1B2C3D4).u16(2).u16(4).u32(0).u32(0).u32(65535).u32(1);
  std::uint32_t second = 1;
  for (const auto& f : frames) {
    std::vector<std::uint8_t> record(16);
    plat::BeWriter w(record);
    w.u32(second++).u32(0).u32(static_cast<std::uint32_t>(f.size())).u32(static_cast<std::uint32_t>(f.size()));
    file.insert(file.end(), record.begin(), record.end());
    file.insert(file.end(), f.begin(), f.end());
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// tshark's reading of a capture file, IPv4 header and UDP checksums checked: its run, and each
// frame's values of the fields in order ("" where the frame has none; name two or more).
struct DecodedCapture {
  plat::CommandResult run;
  std::vector<std::vector<std::string>> frames;
};

inline DecodedCapture decode_capture(const std::string& path, const std::vector<std::string>& fields) {
  std::vector<std::string> argv = {
      "tshark", "-n",     "-r", path,         "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
      "-T",     "fields", "-E", "separator=|"};
  for (const std::string& f : fields) {
    argv.insert(argv.end(), {"-e", f});
  }
  DecodedCapture d{kit::run_program(argv), {}};
  d.frames = kit::printed_frames(d.run.output, fields.size());
  return d;
}

}  // namespace peemu::testing
