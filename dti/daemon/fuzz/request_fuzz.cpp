// dtisrv's request handling over arbitrary requests: any id, any length, any arguments.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "dtisrv/cfg.h"
#include "dtisrv/daemon.h"
#include "dtisrv/env.h"

// Runs one request through a fresh record and daemon object, so neither carries anything over from
// an earlier input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  dtisrv::DtisrvEnv env;
  // Opening and requests both fail, so no input reaches a real device.
  env.open_device = [](const std::string&) { return -1; };
  env.request = [](int, unsigned, void*) { return -1; };
  env.close_device = [](int) {};
  env.write_file = [](const char*, const void*, std::size_t) {};
  env.dump_cfg = [](std::uint8_t*) {};
  env.out = devnull;
  dtisrv::DtisrvCfg cfg;
  dtisrv::dti_set_default(cfg, false);
  cfg.foreground = 1;  // lines to the null device instead of syslog
  dtisrv::Dtisrv srv(cfg, env);
  int pair[2];
  // Nobody reads the other end, so the sockets are non-blocking: a send into a full buffer returns
  // instead of waiting.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) {
    return 0;
  }
  // The cut to 100 matches the most the server reads from a connection.
  srv.process_packet(pair[0], std::span<const std::uint8_t>(data, size > 100 ? 100 : size));
  ::close(pair[0]);
  ::close(pair[1]);
  return 0;
}
