// hsbd_ctrl: one redundancy command, "hsbd_ctrl --help" lists them.
#include <cstdio>

#include "hsbd_ctrl.h"

int main(int argc, char** argv) { return hsbd_ctrl::run(argc, argv, stdout); }
