// ntpmenu: interactive test menu for the NTP daemon of one packet port. No arguments.
#include <cstdio>

#include "ntpmenu.h"

int main() { return ntpmenu::run(stdin, stdout); }
