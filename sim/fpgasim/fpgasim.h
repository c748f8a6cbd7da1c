// fpgasim: shows and sets the FPGA device model of a simulated card from the command line, for
// the simulator, tests and people. The whole tool is this one function so that tests run it in
// process; main() only hands it the arguments.
#pragma once

#include <cstdio>

namespace fpgasim {

// argv[0] is the program name. Output goes to out, complaints and usage to err.
// Returns the exit status: 0 done, 1 refused (bad arguments, no card root, no model).
int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace fpgasim
