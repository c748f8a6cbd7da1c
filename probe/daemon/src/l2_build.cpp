/*
 * Joins the raw Ethernet port and the layer-2 engine build into one set of parts, reached through
 * the ProbeBuildParts interface. Messages received by the opened port come back through its
 * deliver callback, while the engine build fetches VLAN mode, MAC, identity and domain from the
 * daemon by callbacks of its own.
 */
#include <memory>

#include "probe/l2_port.h"
#include "probe/probe_port.h"
#include "probeengine/l2_probe.h"

namespace probe {

namespace {

// The raw Ethernet port behind the port seam: every frame it accepts carries its kernel time and
// comes from the fixed layer-2 sender address.
class L2ProbePort final : public ProbePort {
 public:
  int open(const ProbePortSetup& setup, Deliver deliver) override {
    // The pointer to the time is valid during the deliver call alone, so a receiver that needs it
    // later must copy it.
    return port_.open(setup.ifName.c_str(), setup.mcastAddrIndex, setup.vlanMode, setup.vlanId,
                      [deliver = std::move(deliver)](std::span<const std::uint8_t> message, const PTP2_Time_T& rxTime) {
                        deliver(message, &rxTime, l2SenderAddress());
                      });
  }
  void close() override { port_.close(); }
  int send(const PTP2_Message& message) override { return L2PortItf::send(message); }

 private:
  L2PortItf port_;
};

class L2BuildParts final : public ProbeBuildParts {
 public:
  // The callbacks keep a reference to the daemon and ask it at call time, so it must outlive these
  // parts.
  explicit L2BuildParts(const ProbeDaemonView& daemon)
      : build_(probeengine::L2ProbeSources{
            .vlanMode = [&daemon] { return daemon.vlanMode(); },
            .macAddress = [&daemon] { return daemon.macAddress(); },
            .clockIdentity = [&daemon] { return daemon.clockIdentity(); },
            .domainNumber = [&daemon] { return daemon.domainNumber(); },
        }) {}
  ProbePort& port() override { return port_; }
  probeengine::ProbeEngineBuild& engineBuild() override { return build_; }

 private:
  L2ProbePort port_;
  probeengine::L2ProbeBuild build_;
};

}  // namespace

std::unique_ptr<ProbeBuildParts> makeL2ProbeBuild(const ProbeDaemonView& daemon) {
  return std::make_unique<L2BuildParts>(daemon);
}

}  // namespace probe
