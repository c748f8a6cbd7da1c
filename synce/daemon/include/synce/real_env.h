// The SyncE daemon's real environment, for main: the parameter daemon through libkorv_istate (svc::istateParamSource),
// the process-times clock over the card clock, and raw AF_PACKET sockets on the packet ports.
#pragma once

#include <array>
#include <memory>

#include "platform/fd.h"
#include "synce/env.h"

namespace synce {

// One raw socket per port for EtherType 0x8809, bound to the port's interface (multicast
// frames), joined to the slow-protocols address and sending to that interface.
class RawEsmcLink : public EsmcLink {
 public:
  bool macAddress(const std::string& ifaceName, std::array<std::uint8_t, 6>& mac) override;
  int open(int port, const std::string& ifaceName) override;
  void close(int port) override;
  ssize_t send(int port, std::span<const std::uint8_t> frame) override;
  int wait(const std::array<bool, 2>& watch, int timeoutMs, std::array<bool, 2>& readable) override;
  ssize_t receive(int port, std::span<std::uint8_t> out) override;

 private:
  std::array<plat::UniqueFd, 2> sockets_;
  std::array<int, 2> ifIndex_{};
};

class RealEnv {
 public:
  RealEnv();
  ~RealEnv();
  RealEnv(const RealEnv&) = delete;
  RealEnv& operator=(const RealEnv&) = delete;
  SsmdEnv& env() { return *env_; }

 private:
  std::unique_ptr<TickSource> ticks_;
  std::unique_ptr<EsmcLink> link_;
  std::unique_ptr<SsmdEnv> env_;
};

}  // namespace synce
