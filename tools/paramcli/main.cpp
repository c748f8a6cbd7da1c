// paramcli: interactive tool over libkorv_istate. No arguments; "x" ends it.
#include <cstdio>

#include "paramcli.h"

int main() { return paramcli::run(stdin, stdout); }
