/*
 * Joins the UDP/IPv4 packet port and the IPv4 packet-engine build in one object, handed out as
 * ProbeBuildParts. The build gets its settings through callbacks that ask the daemon view at the
 * time of each call, so it holds no copies made at construction.
 */
#include <memory>

#include "probe/udp4_port.h"
#include "probeengine/ipv4_probe.h"

namespace probe {

namespace {

// The clock's profile byte holds the multicast-mode flag in the IPv4 probe.
class Ipv4BuildParts final : public ProbeBuildParts {
 public:
  // The callbacks keep a reference to the view, which must therefore outlive this object.
  explicit Ipv4BuildParts(const ProbeDaemonView& daemon)
      : build_(probeengine::Ipv4ProbeSources{
            .vlanMode = [&daemon] { return daemon.vlanMode(); },
            .macAddress = [&daemon] { return daemon.macAddress(); },
            .clockIdentity = [&daemon] { return daemon.clockIdentity(); },
            .domainNumber = [&daemon] { return daemon.domainNumber(); },
            .dscp = [&daemon] { return daemon.dscp(); },
            .ownAddress = [&daemon] { return daemon.ownAddress(); },
            .multicastMode = [&daemon] { return daemon.profile() != 0; },
            .paddedFrames = [&daemon] { return daemon.paddedFrames(); },
        }) {}
  ProbePort& port() override { return port_; }
  probeengine::ProbeEngineBuild& engineBuild() override { return build_; }

 private:
  Udp4ProbePort port_;
  probeengine::Ipv4ProbeBuild build_;
};

}  // namespace

std::unique_ptr<ProbeBuildParts> makeIpv4ProbeBuild(const ProbeDaemonView& daemon) {
  return std::make_unique<Ipv4BuildParts>(daemon);
}

}  // namespace probe
