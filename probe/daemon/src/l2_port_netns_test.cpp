// The layer-2 port on a real interface: a veth pair in a network namespace of the test's own,
// PTP frames sent from one end and received by the port on the other.
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

#include "kit/hex.h"
#include "kit/netns.h"
#include "kit/wait.h"
#include "probe/l2_port.h"

namespace probe {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(L2PortNetns, ReceivesPtpFramesOfBothAddressesOnly) {
  kit::PrivateNetns ns;
  if (!ns.ok()) {
    GTEST_SKIP() << ns.reason();
  }
  ASSERT_EQ(kit::run_commands({{"ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
                               {"ip", "link", "set", "veth0", "up"},
                               {"ip", "link", "set", "veth1", "up"}}),
            "");
  ASSERT_TRUE(kit::wait_links_up({"veth0", "veth1"}));
  std::mutex mutex;
  std::vector<Bytes> received;
  std::vector<PTP2_Time_T> times;
  L2PortItf port;
  ASSERT_EQ(port.open("veth1", 0, false, 0,
                      [&](std::span<const std::uint8_t> m, const PTP2_Time_T& t) {
                        std::lock_guard<std::mutex> lock(mutex);
                        received.emplace_back(m.begin(), m.end());
                        times.push_back(t);
                      }),
            0);

  plat::UniqueFd sender(::socket(AF_PACKET, SOCK_RAW, 0));
  ASSERT_TRUE(sender.valid());
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(::if_nametoindex("veth0"));
  to.sll_halen = 6;
  auto send = [&](const char* dst, const std::uint8_t* src, std::uint8_t firstOctet) {
    Bytes f = kit::hex_bytes(dst);
    f.insert(f.end(), src, src + 6);
    f.push_back(0x88);
    f.push_back(0xF7);
    Bytes ptp(44, 0);
    ptp[0] = firstOctet;
    f.insert(f.end(), ptp.begin(), ptp.end());
    ASSERT_EQ(::sendto(sender.get(), f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(f.size()));
  };
  const std::uint8_t peer[6] = {0x02, 0, 0, 0, 0, 0x09};
  send("01 1B 19 00 00 00", port.config().ownMac, 0x0B);  // from the port's own MAC: dropped
  send("01 1B 19 00 00 00", peer, 0x00);
  send("01 80 C2 00 00 0E", peer, 0x02);
  ASSERT_TRUE(kit::wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size() >= 2;
      },
      5000));
  port.close();
  // The veth may hand over two frames sent a moment apart in the other order on a loaded
  // machine: which frames the port took is what counts.
  ASSERT_EQ(received.size(), 2u);
  std::set<std::uint8_t> firstOctets;
  for (std::size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ(received[i].size(), 44u);
    firstOctets.insert(received[i][0]);
    EXPECT_GT(times[i].seconds, 0u);
  }
  EXPECT_EQ(firstOctets, (std::set<std::uint8_t>{0x00, 0x02}));
}

}  // namespace
}  // namespace probe
