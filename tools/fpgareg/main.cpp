// fpgareg: interactive FPGA register tool. No arguments; "x" ends it.
#include <cstdio>

#include "fpgareg.h"

int main() { return fpgareg::run(stdin, stdout); }
