// enginecli: the operator's tool for the timing-engine link daemon.
//
//   enginecli --readistate ID INDEX1 INDEX2        read one engine value
//   enginecli --writeistate ID INDEX1 INDEX2 VAL   write one
//   enginecli --download [FILE]                    load a program into the engine
//   enginecli --help
//   enginecli                                      a session with the daemon's debug console
#include "enginecli.h"

int main(int argc, char** argv) { return enginetools::EngineCli(argc, argv); }
