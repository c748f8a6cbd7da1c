/*
 * Picks one action from the first argument: print the help, read or write one engine value, load a
 * program file, or, when no option matches, run the console session. The value and file options
 * make one rcom call, print its status and exit 0 whatever that status is. Only a failed session
 * gives another exit status.
 */
#include "enginecli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korv_rcom.h"
#include "session.h"

namespace enginetools {
namespace {

// A whole "%d" number.
bool number(const char* text, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // 12 passes; an empty text and 12x are refused and leave out untouched.
  if (end == text || *end != '\0') {
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

int console() {
  return RunSession(SessionConfig{"/tmp/udpScomDebugClient", "/tmp/udpScomDebugServer", "Ctrl-D or Exit to stop"});
}

}  // namespace

int EngineCli(int argc, char** argv) {
  const char* option = argc > 1 ? argv[1] : "";
  if (std::strcmp(option, "--help") == 0) {
    std::printf("%s", kEngineCliHelp);
    return 0;
  }
  const bool read = std::strcmp(option, "--readistate") == 0;
  const bool write = std::strcmp(option, "--writeistate") == 0;
  if ((read || write) && argc > 3) {
    int v[4] = {};
    const int needed = read ? 3 : 4;
    for (int i = 0; i < needed; ++i) {
      // A missing or malformed operand prints the help before any call is made: --writeistate 1 2
      // 3 has argc 5, so the fourth value, argv[5], is absent.
      if (i + 2 >= argc || !number(argv[i + 2], v[i])) {
        std::printf("%s", kEngineCliHelp);
        return 0;
      }
    }
    if (read) {
      std::uint32_t value = 0;
      const int status = rcom_get_value(static_cast<std::int16_t>(v[0]), static_cast<std::int16_t>(v[1]),
                                        static_cast<std::int16_t>(v[2]), &value);
      std::printf("Read Istate id %d Index1=%d Index2=%d Value= %u\nStatus=%d\n", v[0], v[1], v[2], value, status);
    } else {
      const int status = rcom_set_value(static_cast<std::int16_t>(v[0]), static_cast<std::int16_t>(v[1]),
                                        static_cast<std::int16_t>(v[2]), static_cast<std::uint32_t>(v[3]));
      std::printf("Write Istate id=%d index1=%d index2=%d Val=%d\nStatus=%d\n", v[0], v[1], v[2], v[3], status);
    }
    return 0;
  }
  if (std::strcmp(option, "--download") == 0) {
    const char* file = argc > 2 ? argv[2] : "/active/appl/rte.dld";
    const int status = rcom_send_file(file);
    std::printf("Load file %s Status = %d\n", file, status);
    return 0;
  }
  // A session whose socket cannot be bound returns -1, which becomes 255.
  return console() == 0 ? 0 : 255;
}

}  // namespace enginetools
