/*
 * Pairs the UDP/IPv6 port with the packet engine's probe build in one object, which the daemon
 * gets through the ProbeBuildParts interface.
 */
#include <memory>

#include "probe/udp6_port.h"
#include "probeengine/ipv6_probe.h"

namespace probe {

namespace {

// The UDP/IPv6 port with the packet engine's IPv6 probe build, which sends the Delay_Req.
class Ipv6BuildParts final : public ProbeBuildParts {
 public:
  // The lambdas hold a reference to the daemon view and ask it anew at each call, so nothing is
  // read here. The view must outlive this object.
  explicit Ipv6BuildParts(const ProbeDaemonView& daemon)
      : build_(probeengine::Ipv6ProbeSources{
            .vlanMode = [&daemon] { return daemon.vlanMode(); },
            .macAddress = [&daemon] { return daemon.macAddress(); },
            .clockIdentity = [&daemon] { return daemon.clockIdentity(); },
            .domainNumber = [&daemon] { return daemon.domainNumber(); },
            .dscp = [&daemon] { return daemon.dscp(); },
            .ownAddress = [&daemon] { return daemon.ownAddress(); },
        }) {}
  ProbePort& port() override { return port_; }
  probeengine::ProbeEngineBuild& engineBuild() override { return build_; }

 private:
  Udp6ProbePort port_;
  probeengine::Ipv6ProbeBuild build_;
};

}  // namespace

std::unique_ptr<ProbeBuildParts> makeIpv6ProbeBuild(const ProbeDaemonView& daemon) {
  return std::make_unique<Ipv6BuildParts>(daemon);
}

}  // namespace probe
