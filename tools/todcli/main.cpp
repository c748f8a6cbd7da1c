// todcli: interactive time-of-day menu. No arguments; "x" ends it.
#include <cstdio>

#include "todcli.h"

int main() { return todcli::run(stdin, stdout); }
