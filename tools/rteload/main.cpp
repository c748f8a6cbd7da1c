// rteload: loads a program file into the timing engine through enginelinkd.
//
//   rteload FILE     nothing printed and 0 when loaded (or already running); "rc: N" and 1 else
#include <cstdio>

#include "korv_rcom.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "<filename> to load to RTE\n");
    return 1;
  }
  const int rc = rcom_send_file(argv[1]);
  if (rc < 0) {
    std::printf("rc: %d\n", rc);
    return 1;
  }
  return 0;
}
