// hmonstat: the health monitor's statistics, once. No arguments.
#include <cstdio>

#include "hmonstat.h"

int main() { return hmonstat::run(stdout, stderr); }
