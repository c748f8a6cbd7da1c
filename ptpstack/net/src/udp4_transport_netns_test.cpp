// The UDP/IPv4 transport on real sockets. Each test moves the test thread into a network
// namespace of its own and builds three veth pairs whose card ends carry the card's interface
// names (eth2, eth2.100, bond0: this machine has no VLAN or bonding devices) and whose far ends
// (f0, f1, f2) live in a second namespace of the test's own, where the PTP clients, a capture
// and ptp4l run. Nothing leaves the two namespaces.
#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kit/capture.h"
#include "kit/card_root.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "platform/cmd.h"
#include "platform/codec.h"
#include "platform/fd.h"
#include "ptpnet/port_itf.h"
#include "ptpnet/testing/fake_ipv4_daemon.h"
#include "ptpnet/testing/test_port.h"
#include "ptpnet/udp4_transport.h"
#include "ptpstack/debug.h"

namespace {

// The IPv4 build's interface table: the multicast row and 501 address rows.
constexpr std::uint16_t kSlots = 502;

struct Link {
  const char* card;
  const char* far;
  const char* cardAddress;
  const char* farAddress;
};
constexpr Link kLinks[] = {
    {"eth2", "f0", "10.69.1.1", "10.69.1.2"},
    {"eth2.100", "f1", "10.69.2.1", "10.69.2.2"},
    {"bond0", "f2", "10.69.3.1", "10.69.3.2"},
};

sockaddr_in endpoint(const char* address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  return sa;
}

std::string boundText(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
}

// A UDP/IPv4 socket of the calling thread's namespace bound to the address and port.
plat::UniqueFd udpSocket(const char* address, std::uint16_t port) {
  plat::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in sa = endpoint(address, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return {};
  }
  return fd;
}

std::optional<std::vector<std::uint8_t>> receive(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> data(4000);
  const ssize_t n = ::recv(fd, data.data(), data.size(), 0);
  if (n < 0) {
    return std::nullopt;
  }
  data.resize(static_cast<std::size_t>(n));
  return data;
}

std::vector<std::uint8_t> ptpMessage(std::uint8_t type, std::size_t length, std::uint16_t sequence) {
  std::vector<std::uint8_t> m(length, 0);
  plat::BeWriter w(m);
  w.u8(type).u8(2).u16(static_cast<std::uint16_t>(length));
  m[30] = static_cast<std::uint8_t>(sequence >> 8);
  m[31] = static_cast<std::uint8_t>(sequence);
  return m;
}

PTP2_Message messageTo(std::vector<std::uint8_t>& buffer, std::uint8_t type, const char* to) {
  PTP2_Message m;
  PTP2_Message_init(&m);
  m.data = buffer.data();
  m.buffer = buffer.data();
  m.dataLength = static_cast<std::uint32_t>(buffer.size());
  m.length = m.dataLength;
  m.messageType = type;
  m.address.networkProtocol = 1;
  m.address.addressLength = static_cast<std::uint16_t>(std::strlen(to));
  std::memcpy(m.address.address, to, std::strlen(to));
  return m;
}

// Transmit checksumming off on a far end: frames of the far side's own stack then carry their
// checksums whole on the veth, as a card's neighbours' frames do on the wire.
bool checksumsInSoftware(const char* name) {
  plat::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ethtool_value value{};
  value.cmd = ETHTOOL_STXCSUM;
  value.data = 0;
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", name);
  req.ifr_data = reinterpret_cast<char*>(&value);
  return ::ioctl(fd.get(), SIOCETHTOOL, &req) == 0;
}

class Udp4Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    netns_ = std::make_unique<kit::PrivateNetns>();
    if (!netns_->ok()) {
      GTEST_SKIP() << netns_->reason();
    }
    ASSERT_TRUE(folder_.ok());
    far_ = "udp4far" + std::to_string(::getpid());
    std::vector<std::vector<std::string>> commands = {{"ip", "netns", "add", far_}, {"ip", "link", "set", "lo", "up"}};
    farCreated_ = true;
    for (const Link& l : kLinks) {
      const std::vector<std::vector<std::string>> link = {
          {"ip", "link", "add", l.card, "type", "veth", "peer", "name", l.far, "netns", far_},
          {"ip", "addr", "add", std::string(l.cardAddress) + "/24", "dev", l.card},
          {"ip", "link", "set", l.card, "up"},
          {"ip", "-n", far_, "addr", "add", std::string(l.farAddress) + "/24", "dev", l.far},
          {"ip", "-n", far_, "link", "set", l.far, "up"},
      };
      commands.insert(commands.end(), link.begin(), link.end());
    }
    commands.push_back({"ip", "link", "set", "eth2", "address", "02:13:00:00:00:02"});
    commands.push_back({"ip", "-n", far_, "link", "set", "lo", "up"});
    const std::string failed = kit::run_commands(commands);
    ASSERT_TRUE(failed.empty()) << "cannot build the test network: " << failed;

    daemon_.ptpIface = "eth2";
    stack_.emplace(daemon_);
    port_.record().hopLimit = 64;
  }

  void TearDown() override {
    ptp4l_.stop();
    tshark_.stop();
    if (portOpen_) {
      PTP2_PortItf_T_close();
    }
    daemon_.drain();
    stack_.reset();
    if (farCreated_) {
      plat::run_command({"ip", "netns", "del", far_});
    }
    netns_.reset();
  }

  // Row `row` in use on the link's card address.
  void useRow(std::uint16_t row, const Link& link, std::uint16_t vlanId = 0) {
    daemon_.rows[row] = {link.cardAddress, link.card, vlanId, 3};
  }

  void open() {
    PTP2_PortItf_T_init();
    portOpen_ = true;
  }

  std::vector<unsigned> openSlots() const {
    std::vector<unsigned> open;
    for (unsigned i = 0; i < port_.slots(); ++i) {
      if (port_.record().slotOpen[i] != 0) {
        open.push_back(i);
      }
    }
    return open;
  }

  std::filesystem::path dir() const { return folder_.path(); }

  // A socket of the far namespace.
  plat::UniqueFd farSocket(const char* address, std::uint16_t port) {
    plat::UniqueFd fd;
    EXPECT_TRUE(kit::in_netns(far_, [&] { fd = udpSocket(address, port); }));
    return fd;
  }

  ptp2::testing::FakeIpv4Daemon daemon_{kSlots};
  std::optional<ptp2::ScopedDaemonApi> stack_;
  ptp2::testing::FakeReachability learning_;
  ptp2::net::Udp4Transport transport_{kSlots, learning_};
  ptp2::net::PortItf port_{transport_, ptp2::testing::kTestReceivePacing};
  ptp2::StackBinding bound_{{.port = &port_}};
  kit::TempCardRoot folder_{kit::Folders::kNone};
  std::string far_;
  kit::ChildProgram ptp4l_;
  kit::ChildProgram tshark_;
  bool portOpen_ = false;

 private:
  std::unique_ptr<kit::PrivateNetns> netns_;
  bool farCreated_ = false;
};

// Unicast addressing (row 0 not in use): a socket pair per row, no raw or membership socket;
// datagrams to either port of each row arrive as that slot's frames, the sender shown to the
// learning; general messages leave as they are to the client's general port.
TEST_F(Udp4Netns, UnicastRowsEachGetASocketPair) {
  for (std::uint16_t row = 1; row <= 3; ++row) {
    useRow(row, kLinks[row - 1]);
  }
  open();
  EXPECT_EQ(openSlots(), (std::vector<unsigned>{1, 2, 3}));
  EXPECT_EQ(transport_.generalSocket(0), -1);
  EXPECT_EQ(transport_.membershipSocket(), -1);
  ASSERT_EQ(PTP2_PortItf_T_setDscp(0xB8), 0);
  ASSERT_EQ(PTP2_PortItf_T_setHopLimit(17), 0);
  for (std::uint16_t row = 1; row <= 3; ++row) {
    SCOPED_TRACE(kLinks[row - 1].card);
    const int general = transport_.generalSocket(row);
    const int event = transport_.eventSocket(row);
    EXPECT_EQ(boundText(general), std::string(kLinks[row - 1].cardAddress) + ":320");
    EXPECT_EQ(boundText(event), std::string(kLinks[row - 1].cardAddress) + ":319");
    EXPECT_EQ(transport_.slotOf(general), row);
    EXPECT_EQ(transport_.slotOf(event), row);
    int tos = 0;
    int ttl = 0;
    socklen_t len = sizeof tos;
    ::getsockopt(general, IPPROTO_IP, IP_TOS, &tos, &len);
    len = sizeof ttl;
    ::getsockopt(general, IPPROTO_IP, IP_TTL, &ttl, &len);
    EXPECT_EQ(tos, 0xB8);
    EXPECT_EQ(ttl, 17);
  }
  EXPECT_EQ(transport_.slotOf(-1), kSlots);
  EXPECT_EQ(transport_.slotOf(transport_.generalSocket(3) + 1000), kSlots);

  learning_.answer = -1;  // no MAC learnt: the frames still come
  std::vector<std::pair<std::uint16_t, std::string>> asked;
  for (std::uint16_t row = 1; row <= 3; ++row) {
    const Link& l = kLinks[row - 1];
    plat::UniqueFd client = farSocket(l.farAddress, 0);
    for (std::uint16_t number : {319, 320}) {
      SCOPED_TRACE(std::string(l.card) + " port " + std::to_string(number));
      const std::vector<std::uint8_t> m = ptpMessage(number == 319 ? 1 : 12, 44, row);
      const sockaddr_in to = endpoint(l.cardAddress, number);
      ASSERT_EQ(::sendto(client.get(), m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 44);
      auto ev = daemon_.take(std::chrono::milliseconds(10000));
      ASSERT_TRUE(ev.has_value());
      EXPECT_EQ(ev->eventType, PTP2_ENV_EVENT_UNICAST_FRAME);
      EXPECT_EQ(ev->id, row);
      EXPECT_EQ(std::vector<std::uint8_t>(ev->message.data, ev->message.data + ev->message.dataLength), m);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev->message.address.address)), l.farAddress);
      EXPECT_EQ(ev->message.address.addressLength, std::strlen(l.farAddress));
      PTP2_Message_free(&ev->message);
      asked.emplace_back(row, std::string(l.farAddress) + "/2");
    }
  }
  EXPECT_EQ(learning_.asked(), asked);

  plat::UniqueFd client = farSocket("10.69.2.2", 320);
  std::vector<std::uint8_t> announce = ptpMessage(PTP2_MSG_ANNOUNCE, 64, 5);
  PTP2_Message msg = messageTo(announce, PTP2_MSG_ANNOUNCE, "10.69.2.2");
  PTP2_PortItf_T_send(320, &msg, 2);
  auto got = receive(client.get(), 10000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, announce);
}

// The multicast slot's frames, as a capture on the far end reads them: PTP over UDP/IPv4 with
// good checksums, the event port for Sync, lengths and identification 1, 2, 3 ... in the order
// sent; in VLAN mode tagged with row 0's VLAN. The identification wraps after 65535 to 0.
// Frames sent a moment apart may cross the veth in the other order on a loaded machine: the order
// they were sent in is the PTP sequenceId each was given.
TEST_F(Udp4Netns, MulticastFramesDecodeAsPtpOverUdpIpv4) {
  ASSERT_TRUE(plat::run_command({"sh", "-c", "command -v tshark"}).ok()) << "tshark (Debian package tshark) is needed";
  useRow(0, kLinks[0], 100);
  useRow(1, kLinks[0]);
  open();
  EXPECT_EQ(openSlots(), (std::vector<unsigned>{0, 1}));
  ASSERT_GE(transport_.generalSocket(0), 0);
  EXPECT_EQ(transport_.slotOf(transport_.generalSocket(0)), 0);
  EXPECT_EQ(boundText(transport_.membershipSocket()), "0.0.0.0:320");
  ASSERT_EQ(PTP2_PortItf_T_setDscp(0xB8), 0);

  const std::filesystem::path capture = dir() / "f0.pcap";
  ASSERT_TRUE(
      tshark_.start({"/usr/sbin/ip", "netns", "exec", far_, "tshark", "-i", "f0", "-f", "udp", "-w", capture.string()},
                    {}, (dir() / "tshark.log").string()));
  plat::UniqueFd poker = udpSocket("10.69.1.1", 0);
  const sockaddr_in pokeTo = endpoint("10.69.1.2", 9);
  ASSERT_TRUE(kit::wait_capture_live(capture.string(), [&] {
    const std::uint8_t hello = 0x55;
    (void)::sendto(poker.get(), &hello, 1, 0, reinterpret_cast<const sockaddr*>(&pokeTo), sizeof pokeTo);
  }));

  struct Sent {
    std::uint8_t type;
    std::size_t length;
    bool vlan;
    // frame.len|ip.id|ip.len|udp.dstport|udp.length|vlan.id|ptp type, then both checksum
    // statuses good (1) and nothing malformed
    const char* expected;
  };
  const Sent sent[] = {
      {PTP2_MSG_SYNC, 44, false, "86|0x0001|72|319|52||0x00|1|1|"},
      {PTP2_MSG_ANNOUNCE, 64, false, "106|0x0002|92|320|72||0x0b|1|1|"},
      {PTP2_MSG_FOLLOW_UP, 44, false, "86|0x0003|72|320|52||0x08|1|1|"},
      {PTP2_MSG_SYNC, 44, true, "90|0x0004|72|319|52|100|0x00|1|1|"},
      {PTP2_MSG_DELAY_RESP, 54, true, "100|0x0005|82|320|62|100|0x09|1|1|"},
  };
  std::uint16_t sequence = 0;
  for (const Sent& s : sent) {
    PTP2_PortItf_T_setVlanMode(s.vlan ? 1 : 0);
    std::vector<std::uint8_t> m = ptpMessage(s.type, s.length, ++sequence);
    PTP2_Message msg = messageTo(m, s.type, "");
    PTP2_PortItf_T_send(s.type == PTP2_MSG_SYNC ? 319 : 320, &msg, 0);
  }
  const std::string pcap = capture.string();
  std::string lines;
  ASSERT_TRUE(kit::wait_until(
      [&] {
        plat::CommandSpec cmd;
        cmd.argv = {"tshark", "-n",
                    "-r",     pcap,
                    "-o",     "ip.check_checksum:TRUE",
                    "-o",     "udp.check_checksum:TRUE",
                    "-Y",     "ptp",
                    "-T",     "fields",
                    "-E",     "separator=|",
                    "-e",     "ptp.v2.sequenceid",
                    "-e",     "frame.len",
                    "-e",     "ip.id",
                    "-e",     "ip.len",
                    "-e",     "udp.dstport",
                    "-e",     "udp.length",
                    "-e",     "vlan.id",
                    "-e",     "ptp.v2.messagetype",
                    "-e",     "ip.checksum.status",
                    "-e",     "udp.checksum.status",
                    "-e",     "_ws.malformed"};
        cmd.timeout_ms = 60000;
        plat::SystemRunner system;
        const plat::CommandResult r = system.run(cmd);
        lines = r.output;
        return r.ok() && std::count(lines.begin(), lines.end(), '\n') >= static_cast<long>(std::size(sent));
      },
      kit::kToolStartMs))
      << lines;
  std::map<std::string, std::string> bySequence;  // sequenceId: the other fields
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const std::size_t bar = line.find('|');
    bySequence[line.substr(0, bar)] = bar == std::string::npos ? "" : line.substr(bar + 1);
  }
  for (std::size_t i = 0; i < std::size(sent); ++i) {
    SCOPED_TRACE("sequenceId " + std::to_string(i + 1));
    EXPECT_EQ(bySequence[std::to_string(i + 1)], sent[i].expected) << lines;
  }
  tshark_.stop();

  // Up to 65535, then 0: the last frames as the far end's raw socket sees them.
  plat::UniqueFd raw;
  ASSERT_TRUE(kit::in_netns(far_, [&] {
    raw.reset(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP)));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(::if_nametoindex("f0"));
    (void)::bind(raw.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at);
  }));
  PTP2_PortItf_T_setVlanMode(0);
  std::vector<std::uint8_t> m = ptpMessage(PTP2_MSG_ANNOUNCE, 64, 0);
  PTP2_Message msg = messageTo(m, PTP2_MSG_ANNOUNCE, "");
  while (transport_.ipIdentification() != 65534) {
    PTP2_PortItf_T_send(320, &msg, 0);
  }
  while (receive(raw.get(), 0)) {
  }
  // The last two carry sequenceIds 1 and 2 (those before them 0).
  for (std::uint16_t last = 1; last <= 2; ++last) {
    std::vector<std::uint8_t> numbered = ptpMessage(PTP2_MSG_ANNOUNCE, 64, last);
    PTP2_Message numberedMsg = messageTo(numbered, PTP2_MSG_ANNOUNCE, "");
    PTP2_PortItf_T_send(320, &numberedMsg, 0);
  }
  std::map<std::uint16_t, std::uint16_t> ids;  // sequenceId: identification
  while (ids.size() < 2) {
    auto frame = receive(raw.get(), 10000);
    ASSERT_TRUE(frame.has_value());
    if (frame->size() != 106) {
      continue;
    }
    // The IPv4 header's identification field, after version, TOS and total length.
    const std::uint16_t id = plat::get_be16(frame->data() + ptp2::net::kEthernetHeader + 4);
    const std::uint16_t sequenceId = plat::get_be16(frame->data() + ptp2::net::kMulticastHeaderPlain + 30);
    if (sequenceId != 0) {
      ids[sequenceId] = id;
    }
  }
  EXPECT_EQ(ids, (std::map<std::uint16_t, std::uint16_t>{{1, 65535}, {2, 0}}));
}

// ptp4l as a multicast master on the far end of eth2: its Announce, Sync and Follow_Up reach the
// engine through the raw slot, from 10.69.1.2.
TEST_F(Udp4Netns, Ptp4lMulticastMasterIsReceivedOnTheRawSlot) {
  ASSERT_TRUE(plat::run_command({"sh", "-c", "command -v ptp4l"}).ok()) << "ptp4l (Debian package linuxptp) is needed";
  useRow(0, kLinks[0]);
  useRow(1, kLinks[0]);
  open();
  ASSERT_TRUE(kit::in_netns(far_, [] { ASSERT_TRUE(checksumsInSoftware("f0")); }));

  const std::filesystem::path cfg = dir() / "ptp4l.cfg";
  std::ofstream(cfg) << "[global]\n"
                        "network_transport UDPv4\n"
                        "time_stamping software\n"
                        "free_running 1\n"
                        "priority1 1\n"
                        "logAnnounceInterval -2\n"
                        "announceReceiptTimeout 2\n"
                        "logSyncInterval -3\n"
                        "uds_address "
                     << (dir() / "ptp4l.uds").string() << "\n";
  ASSERT_TRUE(ptp4l_.start({"/usr/sbin/ip", "netns", "exec", far_, "ptp4l", "-4", "-i", "f0", "-f", cfg.string(), "-m"},
                           {}, (dir() / "ptp4l.log").string()));
  std::map<int, int> seen;
  ASSERT_TRUE(kit::wait_until(
      [&] {
        while (auto ev = daemon_.take(std::chrono::milliseconds(100))) {
          EXPECT_EQ(ev->eventType, PTP2_ENV_EVENT_FRAME);
          EXPECT_EQ(ev->id, 0u);
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev->message.address.address)), "10.69.1.2");
          if (ev->message.dataLength >= 34) {
            ++seen[ev->message.data[0] & 0x0F];
          }
          PTP2_Message_free(&ev->message);
        }
        return seen[PTP2_MSG_ANNOUNCE] >= 2 && seen[PTP2_MSG_SYNC] >= 2 && seen[PTP2_MSG_FOLLOW_UP] >= 2;
      },
      60000))
      << ptp4l_.log();
  EXPECT_TRUE(learning_.asked().empty());
}

}  // namespace
