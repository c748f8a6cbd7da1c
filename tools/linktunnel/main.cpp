// linktunnel: a session with the timing engine's own console through the daemon's tunnel.
//
//   linktunnel          the session ("quit" ends it)
//   linktunnel --help
#include <cstdio>
#include <cstring>

#include "enginelink/util.h"
#include "session.h"

int main(int argc, char** argv) {
  std::printf("Queue size set to %d\n", enginelink::EnsureDgramQueueLen(200));
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("--help This help\n");
    return 0;
  }
  const int status = enginetools::RunSession(
      enginetools::SessionConfig{"/tmp/udpTunnelClient", "/tmp/udpTunnelServer", "quit to stop this program", true});
  return status == 0 ? 0 : 255;
}
