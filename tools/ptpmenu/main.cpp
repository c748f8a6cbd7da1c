// ptpmenu: interactive menu for the PTP daemon of one packet port. No arguments.
#include <cstdio>

#include "ptpmenu.h"

int main() { return ptpmenu::run(stdin, stdout); }
