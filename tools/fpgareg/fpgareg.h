// fpgareg: the operator's tool to read and write 32-bit words of the FPGA, in one of the three
// PCI memory windows (bars) or in the packet-engine section, through the FPGA device.
#pragma once

#include <cstdio>

namespace fpgareg {

// Runs the tool on in/out until "x" or the end of input: 0, or -1 when the device cannot be
// opened.
int run(std::FILE* in, std::FILE* out);

}  // namespace fpgareg
