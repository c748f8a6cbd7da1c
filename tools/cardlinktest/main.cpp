// cardlinktest: card-communication test menu. Arguments: the local and the remote card id.
#include <cstdio>

#include "cardlinktest.h"

int main(int argc, char** argv) { return cardlinktest::run(argc, argv, stdin, stdout); }
