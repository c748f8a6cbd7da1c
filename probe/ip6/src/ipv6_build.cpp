#include <memory>

#include "probe/udp6_port.h"
#include "probeengine/ipv4_probe.h"

namespace probe {

namespace {

// The UDP/IPv6 port with the packet engine's probe build.
// TODO(h76d): the IPv4 engine build stands in until probeengine's IPv6 probe build lands; it is
// what compiles here today and sends no valid Delay_Req to an IPv6 grandmaster.
class Ipv6BuildParts final : public ProbeBuildParts {
 public:
  explicit Ipv6BuildParts(const ProbeDaemonView& daemon)
      : build_(probeengine::Ipv4ProbeSources{
            .vlanMode = [&daemon] { return daemon.vlanMode(); },
            .macAddress = [&daemon] { return daemon.macAddress(); },
            .clockIdentity = [&daemon] { return daemon.clockIdentity(); },
            .domainNumber = [&daemon] { return daemon.domainNumber(); },
            .dscp = [&daemon] { return daemon.dscp(); },
            .ownAddress = [&daemon] { return daemon.ownAddress(); },
            .multicastMode = [] { return false; },
            .paddedFrames = [] { return false; },
        }) {}
  ProbePort& port() override { return port_; }
  probeengine::ProbeEngineBuild& engineBuild() override { return build_; }

 private:
  Udp6ProbePort port_;
  probeengine::Ipv4ProbeBuild build_;
};

}  // namespace

std::unique_ptr<ProbeBuildParts> makeIpv6ProbeBuild(const ProbeDaemonView& daemon) {
  return std::make_unique<Ipv6BuildParts>(daemon);
}

}  // namespace probe
