// The raw-frame thread of the MAC cache: PTP Signaling frames and ICMPv6 Echo Replies of the
// PTP interface (every 802.1Q frame in VLAN mode) enter the cache with their source MAC.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "platform/log.h"
#include "platform/thread.h"
#include "ptpgm/client_mac.h"

namespace ptpgm {

namespace {

constexpr int kPriority = 30;
constexpr std::size_t kFrameMax = 250;
constexpr int kWaitMs = 1000;
constexpr std::int64_t kIdleStepNs = 100'000'000;
constexpr int kIdleSteps = 50;

void failure(bool debug, const char* text) {
  plat::log_msg(LOG_ERR, "%s", text);
  if (debug) {
    std::printf("%s\n", text);
  }
}

int openSocket(LearnEnv& env, bool vlanMode, bool debug) {
  const std::uint16_t protocol = vlanMode ? ETH_P_8021Q : ETH_P_IPV6;
  const int fd = ::socket(AF_PACKET, SOCK_RAW, htons(protocol));
  if (fd < 0) {
    failure(debug, "PAKMAC: Failed to create raw socket.");
    return -1;
  }
  if (vlanMode) {
    return fd;
  }
  const std::string name = env.ptpIfaceName();
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) {
    failure(debug, "PAKMAC: Failed to get interface index.");
    ::close(fd);
    return -1;
  }
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(protocol);
  addr.sll_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
    failure(debug, "PAKMAC: Failed to bind socket.");
    ::close(fd);
    return -1;
  }
  if (debug) {
    std::printf("PAKMAC: receive thread was bound to interface %s index %d successfully.\n", name.c_str(),
                static_cast<int>(index));
  }
  return fd;
}

}  // namespace

void ClientMacLearner::learnFrame(const LearnedFrame& frame, bool vlanMode, bool debug) {
  bool add = true;
  if constexpr (BuildTraits::kPakMacPtpVlanOnly) {
    std::uint16_t ptpVlan = 0;
    add = !vlanMode || (env_.ifaceVlan(1, &ptpVlan) == 0 && frame.vlanId == ptpVlan);
  }
  cache_.record(frame, debug, add);
}

void ClientMacLearner::pakMacThread() {
  const bool debug = env_.debug();
  // Without a real-time priority (an unprivileged system) the thread still learns, with normal
  // scheduling; the failure is logged.
  if (!plat::set_current_priority(kPriority, "Pak_Mac_Thread")) {
    failure(debug, "PAKMAC: Cannot set Pak_Mac_Thread priority.");
  }
  const bool vlanMode = env_.vlanMode();
  const int fd = openSocket(env_, vlanMode, debug);
  if (fd < 0) {
    return;
  }
  // A receive that waits at most kWaitMs, so that the stop flag and the serving state are looked
  // at as often as before: one call per frame rather than a poll and a read.
  const timeval wait{kWaitMs / 1000, (kWaitMs % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  cache_.clear();
  std::uint8_t frame[kFrameMax];
  while (!env_.stopping()) {
    if (env_.addressingMode() != 0 || !env_.serving()) {
      for (int i = 0; i < kIdleSteps && !env_.stopping(); ++i) {
        env_.clock().sleep_ns(kIdleStepNs);
      }
      continue;
    }
    const ssize_t n = ::recv(fd, frame, sizeof(frame), 0);
    if (n <= 0) {
      continue;
    }
    if (auto learned = classifyFrame(std::span<const std::uint8_t>(frame, static_cast<std::size_t>(n)), vlanMode)) {
      learnFrame(*learned, vlanMode, debug);
    }
  }
  ::close(fd);
  if (debug) {
    std::printf("PAKMAC thread finished\n");
  }
}

}  // namespace ptpgm
