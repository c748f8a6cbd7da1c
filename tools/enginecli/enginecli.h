// enginecli's command line: one engine value read or written, a program download, the help, or
// the interactive session with the daemon's debug console.
#pragma once

namespace enginetools {

inline constexpr const char* kEngineCliHelp =
    "--help This help\n--readistate id index1 index2\n--writeistate id index1 index2 val\n";

// The tool's whole run: its exit status.
int EngineCli(int argc, char** argv);

}  // namespace enginetools
