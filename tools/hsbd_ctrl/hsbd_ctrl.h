// hsbd_ctrl: one command to the redundancy daemon through its status block (libkorv_hsbd):
// switchover, disable, enable, status or a gratuitous ARP.
#pragma once

#include <cstdio>

namespace hsbd_ctrl {

// argv[0] is the program name. Prints to out (the status printout comes from the library, on
// standard output); the exit status: the library's result for switch, disable, enable and arp,
// else 0.
int run(int argc, const char* const* argv, std::FILE* out);

}  // namespace hsbd_ctrl
