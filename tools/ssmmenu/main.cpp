// ssmmenu: interactive test menu for the SyncE daemon. No arguments.
#include <cstdio>

#include "ssmmenu.h"

int main() { return ssmmenu::run(stdin, stdout); }
