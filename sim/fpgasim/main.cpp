/*
 * Passes the process's arguments and standard streams to run and returns its exit status.
 */
#include <cstdio>

#include "fpgasim.h"

int main(int argc, char** argv) { return fpgasim::run(argc, argv, stdout, stderr); }
