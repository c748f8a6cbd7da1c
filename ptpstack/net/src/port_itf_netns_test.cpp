// The port interface on real sockets. Each test moves the test thread into a network namespace
// of its own with a veth pair (card side "eth2", far side "peer13") and addresses fd00:13::/64,
// so nothing outside the namespace is touched; the far side plays the PTP clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/ipv6.h"
#include "kit/netns.h"
#include "platform/cmd.h"
#include "platform/fd.h"
#include "ptpnet/port_itf.h"
#include "ptpnet/testing/fake_event_queue.h"
#include "ptpnet/testing/test_port.h"
#include "ptpnet/udp6_transport.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"

namespace {

using Address = std::array<std::uint8_t, 16>;

Address addr(const char* text) { return kit::ipv6_address(text); }

// INET6_ADDRSTRLEN holds the longest IPv6 text with its terminator. The result is the compressed
// form, so the tests compare with texts such as "fd00:13::1" and not with a spelled-out address.
std::string text(const std::uint8_t* a) {
  char buf[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET6, a, buf, sizeof buf);
  return buf;
}

// The scope id stays 0, which is enough for the fd00:13:: addresses. The tests that bind
// fe80::13:2 or send to ff02::181 set sin6_scope_id themselves, since such an address means
// nothing without its link.
sockaddr_in6 endpoint(const char* address, std::uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  ::inet_pton(AF_INET6, address, &sa.sin6_addr);
  return sa;
}

// A socket of the far side, bound to the address and port (0: any port).
plat::UniqueFd farSocket(const char* address, std::uint16_t port) {
  plat::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM, 0));
  sockaddr_in6 sa = endpoint(address, port);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has a result.
  // After a failed bind the caller still gets the unbound socket, and the test is marked failed.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  return fd;
}

// A failed ASSERT here leaves this helper but not the calling test, which goes on and then misses
// the datagram.
void sendFrom(int fd, const char* address, std::uint16_t port, const std::vector<std::uint8_t>& data) {
  sockaddr_in6 to = endpoint(address, port);
  ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(data.size()));
}

struct Datagram {
  std::vector<std::uint8_t> data;
  sockaddr_in6 from;
};

// Empty on a timeout, a failed poll or a failed read. A datagram of no octets is still a result,
// with empty data. The poll bounds the wait, as the sockets themselves are blocking.
std::optional<Datagram> receive(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) {
    return std::nullopt;
  }
  // Larger than the longest datagram expected here, a message of 1536 octets with 2 trailer octets
  // (1538), so a size check after the read sees the true length.
  Datagram d{std::vector<std::uint8_t>(4000), {}};
  socklen_t len = sizeof d.from;
  ssize_t n = ::recvfrom(fd, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &len);
  if (n < 0) {
    return std::nullopt;
  }
  d.data.resize(static_cast<std::size_t>(n));
  return d;
}

// Waits (bounded) until the link carries a datagram from `from` to the socket `to`: a link just
// made may drop the first datagrams while its neighbour entries are still being resolved. The
// probes are read off again.
bool pathReady(int to, const char* from) {
  // The target is read from the receiving socket itself, so the probe goes to whatever address and
  // port the caller bound.
  sockaddr_in6 dest{};
  socklen_t len = sizeof dest;
  if (::getsockname(to, reinterpret_cast<sockaddr*>(&dest), &len) != 0) {
    return false;
  }
  // Port 0 takes any free port: the address is usually one whose port 320 the port interface
  // already holds.
  plat::UniqueFd probe = farSocket(from, 0);
  const std::vector<std::uint8_t> hello = {0x55};
  // At most 40 probes with a wait of 250 ms after each, so a dead path is given up after about 10
  // s.
  for (int attempt = 0; attempt < 40; ++attempt) {
    (void)::sendto(probe.get(), hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
    if (receive(to, 250)) {
      // Several probes may have queued up before the first was seen. Reading goes on until 50 ms
      // pass in silence, otherwise the test's next receive could return a one-octet probe in place
      // of its message.
      while (receive(to, 50)) {
      }
      return true;
    }
  }
  return false;
}

// Octet i is seed + 13 * i modulo 256: seed 250 gives 250, 7, 20. As 13 is odd, no value repeats
// within 256 octets, so shifted data shows up, and two patterns of different seeds differ from the
// first octet on.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint8_t>(seed + i * 13);
  }
  return v;
}

sockaddr_in6 boundAddress(int fd) {
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return sa;
}

// The start value of -1 keeps a failed query apart from an option that is really 0, such as the
// multicast loopback checked below.
int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

// Names the test gives and the system does not have (VLAN devices), mapped onto real ones.
class FakeLookup : public ptp2::net::IfaceLookup {
 public:
  std::map<std::string, std::string> aliases;  // name -> interface that stands for it
  // Keyed by the name asked for, not by its alias: an aliased name without an entry here is
  // queried from the system under its own name.
  std::map<std::string, std::array<std::uint8_t, 6>> macs;
  unsigned indexOf(const char* name) override {
    auto it = aliases.find(name);
    return IfaceLookup::indexOf(it != aliases.end() ? it->second.c_str() : name);
  }
  bool hardwareAddress(int sock, const char* name, std::uint8_t (&mac)[6]) override {
    auto it = macs.find(name);
    if (it == macs.end()) {
      return IfaceLookup::hardwareAddress(sock, name, mac);
    }
    std::memcpy(mac, it->second.data(), 6);
    return true;
  }
};

// SetUp builds the network, binds the fake daemon and a port interface that is not yet open. A
// test then fills the interface rows and the daemon's fields and calls open(): init reads them,
// opens the slots and starts the receive thread. From there datagrams come back as events through
// daemon.take(), and messages go out through PTP2_PortItf_T_send. Rows and modes must therefore be
// set before open().
class PortItfNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the commands and sockets below, which have to act inside the namespace. The
    // receive thread is started later from this thread and inherits it. A skip returns from SetUp
    // with stack_ and bound_ still empty, which TearDown copes with.
    netns_ = std::make_unique<kit::PrivateNetns>();
    if (!netns_->ok()) {
      GTEST_SKIP() << netns_->reason();
    }
    // The fixed MAC of eth2 is what the MAC address test compares with. "nodad" makes an address
    // usable at once: during duplicate address detection a bind to it would fail. eth2 gets no
    // fd00:13:: address here, the tests add theirs with configure().
    if (const std::string failed = kit::run_commands({
            {"ip", "link", "set", "lo", "up"},
            {"ip", "link", "add", "eth2", "type", "veth", "peer", "name", "peer13"},
            {"ip", "link", "set", "eth2", "address", "02:13:00:00:00:02"},
            {"ip", "link", "set", "eth2", "up"},
            {"ip", "link", "set", "peer13", "up"},
            {"ip", "-6", "addr", "add", "fd00:13::2/64", "dev", "peer13", "nodad"},
        });
        !failed.empty()) {
      GTEST_SKIP() << "cannot build the test network: " << failed;
    }
    ASSERT_TRUE(kit::wait_links_up({"eth2", "peer13"}));
    eth2Index_ = ::if_nametoindex("eth2");
    daemon.ptpIface = "eth2";
    stack_.emplace(daemon);
    usePort(systemLookup_);
  }

  void TearDown() override {
    // Close runs while the port is still bound, because it is reached through that binding, and it
    // joins the receive thread, which posts to the daemon. After a test that closed the port
    // itself it finds no thread to join and no slot to close.
    if (portOpen_) {
      PTP2_PortItf_T_close();
    }
    bound_.reset();
    stack_.reset();
    // Leaving drops the namespace's last reference: it goes with its interfaces.
    netns_.reset();
  }

  // Adds the address to eth2 and enables table entry `entry` with it.
  void configure(unsigned entry, const char* address, const char* name = "eth2") {
    // The address is put on eth2 whatever name the row carries, so a row named "eth2.100" can
    // still be bound. Fill rows before open(), as init is what turns them into sockets.
    ASSERT_TRUE(
        plat::run_command({"ip", "-6", "addr", "add", std::string(address) + "/64", "dev", "eth2", "nodad"}).ok());
    daemon.ifaces[entry] = {true, name, addr(address), 0, 0};
  }

  // Init either returns with the receive thread running or ends the process, so the flag is set
  // just when there is something for TearDown to close.
  void open() {
    PTP2_PortItf_T_init();
    portOpen_ = true;
  }

  // A fresh port interface over the lookup, bound in place of the one before.
  void usePort(ptp2::net::IfaceLookup& lookup) { usePort(lookup, transport_); }
  // To be called before open(): the receive thread runs on the PortItf object that is replaced
  // here. The binding is dropped first so that it does not point at the old object while that is
  // destroyed. The new port keeps pointers to the lookup and the transport, and starts with a
  // fresh record, so a mode stored earlier is lost.
  void usePort(ptp2::net::IfaceLookup& lookup, ptp2::net::PortTransport& transport) {
    bound_.reset();
    port_ = std::make_unique<ptp2::net::PortItf>(transport, lookup, ptp2::testing::kTestReceivePacing);
    bound_.emplace(ptp2::StackObjects{.port = port_.get()});
  }

  // Reads the marks in the port's record, not the transport's descriptors; the tests check those
  // separately where they matter.
  std::vector<unsigned> openSlots() const {
    std::vector<unsigned> open;
    for (unsigned i = 0; i < port_->slots(); ++i) {
      if (port_->record().slotOpen[i] != 0) {
        open.push_back(i);
      }
    }
    return open;
  }

  // The message points into the caller's buffer without a copy, so the buffer must outlive the
  // send, and such a message must not be given to PTP2_Message_free. Received events are the
  // opposite case: they carry a heap copy that the test has to free.
  static PTP2_Message message(std::vector<std::uint8_t>& buffer, std::uint8_t type, const char* to) {
    PTP2_Message m;
    PTP2_Message_init(&m);
    m.data = buffer.data();
    m.buffer = buffer.data();
    m.dataLength = static_cast<std::uint32_t>(buffer.size());
    m.length = m.dataLength;
    m.messageType = type;
    m.address.networkProtocol = 2;
    m.address.addressLength = 16;
    Address a = addr(to);
    std::memcpy(m.address.address, a.data(), 16);
    return m;
  }

  // The order of these members matters: the port points to the lookup and the transport, and the
  // bindings refer to the daemon and the port, so each is declared after what it uses and
  // destroyed before it.
  ptp2::testing::FakeEventQueue daemon;
  std::optional<ptp2::ScopedDaemonApi> stack_;
  ptp2::net::IfaceLookup systemLookup_;
  ptp2::net::Udp6Transport transport_{ptp2::testing::kTestPortSlots};
  std::unique_ptr<ptp2::net::PortItf> port_;
  std::optional<ptp2::StackBinding> bound_;
  unsigned eth2Index_ = 0;
  bool portOpen_ = false;

 private:
  std::unique_ptr<kit::PrivateNetns> netns_;
};

TEST_F(PortItfNetns, OnlyConfiguredEntriesOpenSlots) {
  configure(0, "fd00:13::1");
  configure(1, "fd00:13::11");
  configure(3, "fd00:13::13");
  configure(5, "fd00:13::15");
  open();
  // Row 0 is in use too, but outside reflector mode this transport leaves slot 0 closed.
  EXPECT_EQ(openSlots(), (std::vector<unsigned>{1, 3, 5}));
  const ptp2::net::Udp6Transport& udp = transport_;
  for (unsigned slot : {1u, 3u, 5u}) {
    SCOPED_TRACE(slot);
    // Slot 3 gives "fd00:13::1" followed by "3", that is fd00:13::13, the address configured for
    // that row.
    std::string expected = "fd00:13::1" + std::to_string(slot);
    for (auto [fd, port] : {std::pair{udp.generalSocket(slot), 320}, std::pair{udp.eventSocket(slot), 319}}) {
      sockaddr_in6 sa = boundAddress(fd);
      EXPECT_EQ(text(sa.sin6_addr.s6_addr), expected);
      EXPECT_EQ(ntohs(sa.sin6_port), port);
      // The receive loop calls receive again on a socket without an epoll wait in between, so a
      // read with nothing queued has to come back at once instead of holding up the other slots
      // and the stop request.
      EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    }
  }
  // Unused rows, the multicast slot 0 and 17, the last of the 18 slots.
  for (unsigned slot : {0u, 2u, 4u, 6u, 17u}) {
    EXPECT_EQ(udp.generalSocket(slot), -1);
    EXPECT_EQ(udp.eventSocket(slot), -1);
  }
}

TEST_F(PortItfNetns, ReflectorOpensSlotOneOnThePtpInterface) {
  configure(0, "fd00:13::1");
  configure(1, "fd00:13::11");
  configure(3, "fd00:13::13");
  daemon.reflector = 1;
  open();
  EXPECT_EQ(openSlots(), (std::vector<unsigned>{1}));
  // Slot 1 carries the address of row 0 here, not fd00:13::11 of its own row, and row 3 stays
  // closed although it is in use.
  EXPECT_EQ(text(boundAddress(transport_.generalSocket(1)).sin6_addr.s6_addr), "fd00:13::1");
  EXPECT_EQ(text(boundAddress(transport_.eventSocket(1)).sin6_addr.s6_addr), "fd00:13::1");
}

// A reflector build's table leaves row 0 disabled in Unicast addressing; row 1 carries its VLAN.
TEST_F(PortItfNetns, ReflectorWithoutRowZeroOpensSlotOneOnRowOne) {
  configure(1, "fd00:13::11");
  configure(3, "fd00:13::13");
  daemon.reflector = 1;
  open();
  EXPECT_EQ(openSlots(), (std::vector<unsigned>{1}));
  EXPECT_EQ(text(boundAddress(transport_.generalSocket(1)).sin6_addr.s6_addr), "fd00:13::11");
  EXPECT_EQ(text(boundAddress(transport_.eventSocket(1)).sin6_addr.s6_addr), "fd00:13::11");
}

// The reflector build's transport: row 0, when enabled, is its multicast interface.
class PortItfMulticastNetns : public PortItfNetns {
 protected:
  void SetUp() override {
    PortItfNetns::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only. Without this
    // check a port would be set up over a network and a daemon binding that do not exist.
    if (!IsSkipped() && !HasFatalFailure()) {
      usePort(systemLookup_, multicast_);
      daemon.reflector = 1;
    }
  }

  ptp2::net::Udp6Transport multicast_{ptp2::testing::kTestPortSlots, /*servesMulticast=*/true};
};

TEST_F(PortItfMulticastNetns, RowZeroOpensTheMulticastSlot) {
  configure(0, "fd00:13::1");
  configure(1, "fd00:13::11");
  // Progress lines are printed only in debug mode, and the capture has to begin before init prints
  // them.
  daemon.debug = 1;
  ::testing::internal::CaptureStdout();
  open();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Multicast: successfully created event and general sockets bound to multicast interface "
                         "index: 0, name: eth2, ip: fd00:13::1\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(openSlots(), (std::vector<unsigned>{0, 1}));
  // Slot 1 stays where the reflector mode puts it.
  EXPECT_EQ(text(boundAddress(multicast_.generalSocket(1)).sin6_addr.s6_addr), "fd00:13::1");
  for (auto [fd, port] : {std::pair{multicast_.generalSocket(0), 320}, std::pair{multicast_.eventSocket(0), 319}}) {
    SCOPED_TRACE(port);
    sockaddr_in6 sa = boundAddress(fd);
    EXPECT_EQ(text(sa.sin6_addr.s6_addr), "ff02::181");
    EXPECT_EQ(ntohs(sa.sin6_port), port);
    // ff02::181 is a link-local group, so the bound address needs the index of eth2 to name the
    // link.
    EXPECT_EQ(sa.sin6_scope_id, eth2Index_);
    EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF), static_cast<int>(eth2Index_));
  }

  // The far side sends to the group on its end of the link.
  plat::UniqueFd client = farSocket("fd00:13::2", 0);
  // The scope id is that of the sender's own end of the link, so the index of peer13 is used and
  // not that of eth2.
  const unsigned peerIndex = ::if_nametoindex("peer13");
  for (auto [port, seed] :
       {std::pair<std::uint16_t, std::uint8_t>{320, 7}, std::pair<std::uint16_t, std::uint8_t>{319, 9}}) {
    SCOPED_TRACE(port);
    const std::vector<std::uint8_t> data = pattern(54, seed);
    sockaddr_in6 to = endpoint("ff02::181", port);
    to.sin6_scope_id = peerIndex;
    ASSERT_EQ(::sendto(client.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()))
        << std::strerror(errno);
    auto ev = daemon.take();
    ASSERT_TRUE(ev.has_value()) << "the datagram did not arrive";
    // Frames of slot 0 are posted under this event type, those of the other slots as
    // PTP2_ENV_EVENT_UNICAST_FRAME.
    EXPECT_EQ(ev->eventType, PTP2_ENV_EVENT_FRAME);
    EXPECT_EQ(ev->id, 0);
    EXPECT_EQ(ev->message.dataLength, data.size());
    EXPECT_EQ(std::memcmp(ev->message.data, data.data(), data.size()), 0);
    EXPECT_EQ(text(ev->message.address.address), "fd00:13::2");
    PTP2_Message_free(&ev->message);
  }
}

TEST_F(PortItfMulticastNetns, WithoutRowZeroTheMulticastSlotIsNotInUse) {
  configure(1, "fd00:13::11");
  open();
  EXPECT_EQ(openSlots(), (std::vector<unsigned>{1}));
  // Serving multicast and reflector mode are not enough: row 0 must be in use as well.
  EXPECT_EQ(multicast_.generalSocket(0), -1);
  EXPECT_EQ(multicast_.eventSocket(0), -1);
}

using PortItfMulticastNetnsDeathTest = PortItfMulticastNetns;

TEST_F(PortItfMulticastNetnsDeathTest, AGroupThatCannotBeJoinedEndsTheProcess) {
  configure(0, "fd00:13::1");
  // The MAC query for this name fails first, but that just keeps the previous address, so init
  // gets as far as the group. EXPECT_EXIT runs init in a child process, hence portOpen_ stays
  // false and TearDown has nothing to close.
  daemon.ptpIface = "nosuch0";
  EXPECT_EXIT(PTP2_PortItf_T_init(), ::testing::ExitedWithCode(255),
              "Multicast: failed to find interface index for nosuch0\n");
}

TEST_F(PortItfNetns, DatagramsToBothPortsArriveAsEvents) {
  configure(1, "fd00:13::1");
  configure(4, "fd00:13::4");
  open();
  plat::UniqueFd client = farSocket("fd00:13::2", 0);
  struct Sent {
    const char* to;
    std::uint16_t port;
    std::vector<std::uint8_t> data;
    std::uint16_t slot;
    std::size_t delivered;
  };
  // The last case is longer than the receive buffer: of its 1200 octets the first
  // PTP2_PORT_ITF_RX_BUFFER are delivered and the rest is cut off.
  std::vector<Sent> sent = {
      {"fd00:13::1", 319, pattern(44, 1), 1, 44},
      {"fd00:13::1", 320, pattern(64, 2), 1, 64},
      {"fd00:13::4", 320, pattern(1200, 3), 4, PTP2_PORT_ITF_RX_BUFFER},
  };
  PTP2_PortItf_T_clearReceivedFrames();
  for (const Sent& s : sent) {
    sendFrom(client.get(), s.to, s.port, s.data);
  }
  // The three datagrams go to three different sockets, whose events may come in another order than
  // they were sent. They are collected first and then matched by content.
  std::vector<PTP2_EnvEvent_T> events;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto ev = daemon.take();
    ASSERT_TRUE(ev.has_value()) << "event " << i << " did not arrive";
    events.push_back(*ev);
  }
  for (const Sent& s : sent) {
    SCOPED_TRACE(std::string(s.to) + " port " + std::to_string(s.port));
    bool found = false;
    for (PTP2_EnvEvent_T& ev : events) {
      // Comparing the lengths first keeps memcmp within the event's copy. The seeds 1, 2 and 3
      // differ, so an event fits one sent datagram at most.
      if (ev.message.dataLength != s.delivered || std::memcmp(ev.message.data, s.data.data(), s.delivered) != 0) {
        continue;
      }
      found = true;
      EXPECT_EQ(ev.eventType, PTP2_ENV_EVENT_UNICAST_FRAME);
      EXPECT_EQ(ev.id, s.slot);
      EXPECT_EQ(ev.message.length, s.delivered);
      EXPECT_EQ(ev.message.address.networkProtocol, 2);
      EXPECT_EQ(text(ev.message.address.address), "fd00:13::2");
    }
    EXPECT_TRUE(found);
  }
  for (PTP2_EnvEvent_T& ev : events) {
    PTP2_Message_free(&ev.message);
  }
  // The count follows each hand-over.
  for (int i = 0; i < 100 && PTP2_PortItf_T_getReceivedFrames() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(PTP2_PortItf_T_getReceivedFrames(), 3);
}

// Datagrams that queue up in a socket are read one after another before the next wait: none
// is lost or counted twice, they keep their order, and another slot's datagram still arrives.
TEST_F(PortItfNetns, QueuedDatagramsArriveInOrderBesideAnotherSlot) {
  configure(1, "fd00:13::1");
  configure(4, "fd00:13::4");
  open();
  plat::UniqueFd client = farSocket("fd00:13::2", 0);
  // More than the 16 passes in a row that the receive thread makes without a wait, so a full queue
  // also takes it through the wait it must make in between.
  constexpr int kQueued = 30;
  PTP2_PortItf_T_clearReceivedFrames();
  for (int i = 0; i < kQueued; ++i) {
    sendFrom(client.get(), "fd00:13::1", 320, pattern(48, static_cast<std::uint8_t>(i)));
    // Sent after the sixteenth datagram (i = 15), in the midst of the others, to see that a busy
    // slot does not hold back slot 4.
    if (i == kQueued / 2) {
      sendFrom(client.get(), "fd00:13::4", 320, pattern(90, 0xA5));
    }
  }
  int next = 0;
  bool other = false;
  // One round more than kQueued, for the datagram to slot 4: 31 events in all.
  for (int i = 0; i <= kQueued; ++i) {
    auto ev = daemon.take();
    ASSERT_TRUE(ev.has_value()) << "event " << i << " did not arrive";
    // This event may come at any point among the others, but just once; the order is checked
    // within slot 1 alone, where the seed is the running number.
    if (ev->id == 4) {
      EXPECT_FALSE(other);
      EXPECT_EQ(ev->message.dataLength, 90u);
      other = true;
    } else {
      EXPECT_EQ(ev->id, 1u);
      const auto expected = pattern(48, static_cast<std::uint8_t>(next++));
      EXPECT_EQ(ev->message.dataLength, expected.size());
      EXPECT_EQ(std::memcmp(ev->message.data, expected.data(), expected.size()), 0) << "datagram " << next - 1;
    }
    PTP2_Message_free(&ev->message);
  }
  EXPECT_TRUE(other);
  EXPECT_EQ(next, kQueued);
  EXPECT_FALSE(daemon.take(std::chrono::milliseconds(100)).has_value());
  for (int i = 0; i < 100 && PTP2_PortItf_T_getReceivedFrames() < kQueued + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A repeated read that finds nothing is not counted, so the count is exactly the 31 datagrams.
  EXPECT_EQ(PTP2_PortItf_T_getReceivedFrames(), kQueued + 1);
}

TEST_F(PortItfNetns, WithTicksOffDatagramsWaitInTheSockets) {
  configure(1, "fd00:13::1");
  daemon.tickFlag = 0;
  open();
  plat::UniqueFd client = farSocket("fd00:13::2", 0);
  sendFrom(client.get(), "fd00:13::1", 320, pattern(50, 9));
  // The wait spans about six of the thread's 50 ms idle pauses, in which it reads no socket; the
  // datagram stays in the kernel's buffer.
  EXPECT_FALSE(daemon.take(std::chrono::milliseconds(300)).has_value());
  daemon.tickFlag = 1;
  auto ev = daemon.take();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->message.dataLength, 50u);
  PTP2_Message_free(&ev->message);
}

TEST_F(PortItfNetns, AFloodIsDroppedAndReceivingGoesOn) {
  configure(1, "fd00:13::1");
  // Fills the queue to the limit at which frames are refused, so the first datagram is already
  // turned away.
  daemon.backlog(ptp2::testing::FakeEventQueue::kDroppableLimit);
  open();
  plat::UniqueFd client = farSocket("fd00:13::2", 0);
  for (int i = 0; i < 5; ++i) {
    sendFrom(client.get(), "fd00:13::1", 319, pattern(44, static_cast<std::uint8_t>(i)));
  }
  // Each refusal is followed by a pause of 50 ms in the receive thread, so five take at least 250
  // ms. The loop gives up after about 10 s.
  for (int i = 0; i < 200 && daemon.refused() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(daemon.refused(), 5u);
  EXPECT_EQ(daemon.waiting(), ptp2::testing::FakeEventQueue::kDroppableLimit);

  daemon.drain();
  // The five refused frames were freed, not kept for later, so the next event must be this one of
  // 70 octets.
  sendFrom(client.get(), "fd00:13::1", 320, pattern(70, 42));
  auto ev = daemon.take();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->message.dataLength, 70u);
  PTP2_Message_free(&ev->message);
}

struct SendCase {
  const char* what;
  std::uint8_t type;
  std::size_t length;
  bool sent;
};

TEST_F(PortItfNetns, GeneralMessagesGoOutWithTwoTrailerOctets) {
  // The four event message types have valid lengths and still must not leave, since this path
  // carries general messages. 22 and 1536 octets are the accepted ends of the range, 21 and 1537
  // lie just outside.
  const SendCase cases[] = {
      {"Delay_Resp", PTP2_MSG_DELAY_RESP, 54, true},
      {"Follow_Up", PTP2_MSG_FOLLOW_UP, 44, true},
      {"Announce at the lower bound", PTP2_MSG_ANNOUNCE, 22, true},
      {"Signaling at the upper bound", PTP2_MSG_SIGNALING, 1536, true},
      {"Management", PTP2_MSG_MANAGEMENT, 100, true},
      {"Pdelay_Resp_Follow_Up", PTP2_MSG_PDELAY_RESP_FOLLOW_UP, 54, true},
      {"Sync", PTP2_MSG_SYNC, 44, false},
      {"Delay_Req", PTP2_MSG_DELAY_REQ, 44, false},
      {"Pdelay_Req", PTP2_MSG_PDELAY_REQ, 54, false},
      {"Pdelay_Resp", PTP2_MSG_PDELAY_RESP, 54, false},
      {"21 octets", PTP2_MSG_ANNOUNCE, 21, false},
      {"1537 octets", PTP2_MSG_ANNOUNCE, 1537, false},
  };
  configure(1, "fd00:13::1");
  open();
  plat::UniqueFd client = farSocket("fd00:13::2", 320);
  // Each case is sent just once, so a first datagram lost on the new link would look like a
  // message that was not sent.
  ASSERT_TRUE(pathReady(client.get(), "fd00:13::1"));
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> buffer = pattern(c.length, c.type);
    PTP2_Message m = message(buffer, c.type, "fd00:13::2");
    PTP2_PortItf_T_send(1, &m, 1);
    // A message that should arrive may take up to 5 s. Silence costs its whole wait, so the six
    // cases that send nothing get 200 ms each.
    auto got = receive(client.get(), c.sent ? 5000 : 200);
    ASSERT_EQ(got.has_value(), c.sent);
    if (!c.sent) {
      continue;
    }
    // Two zero octets follow the message: 54 octets arrive as 56.
    ASSERT_EQ(got->data.size(), c.length + 2);
    EXPECT_EQ(0, std::memcmp(got->data.data(), buffer.data(), c.length));
    EXPECT_EQ(got->data[c.length], 0);
    EXPECT_EQ(got->data[c.length + 1], 0);
    EXPECT_EQ(text(got->from.sin6_addr.s6_addr), "fd00:13::1");
    EXPECT_EQ(ntohs(got->from.sin6_port), 320);
  }
}

// A client on a link-local address is reached through the interface's index; when the interface
// goes and comes back under another index, the sends follow it.
TEST_F(PortItfNetns, LinkLocalSendsFollowTheInterfaceToItsNewIndex) {
  configure(1, "fd00:13::1");
  open();
  const auto linkLocalClient = [](const char* device) {
    // Our side's own link-local address gives eth2 its link-local route at once.
    EXPECT_TRUE(plat::run_command({"ip", "-6", "addr", "add", "fe80::13:1/64", "dev", "eth2", "nodad"}).ok());
    EXPECT_TRUE(plat::run_command({"ip", "-6", "addr", "add", "fe80::13:2/64", "dev", device, "nodad"}).ok());
    plat::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM, 0));
    sockaddr_in6 sa = endpoint("fe80::13:2", 320);
    // A link-local address cannot be bound without naming its interface.
    sa.sin6_scope_id = ::if_nametoindex(device);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    return fd;
  };
  // Round 0 sends over the interface as it was when the slot opened, round 1 over a new one of the
  // same name, with the port interface left open throughout.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      const unsigned before = ::if_nametoindex("eth2");
      // Deleting one end of a veth pair removes the other too, so both are made anew. eth2 gets
      // fd00:13::1 back because the socket of slot 1 is still bound to that address.
      for (const auto& args : std::vector<std::vector<std::string>>{
               {"ip", "link", "del", "eth2"},
               {"ip", "link", "add", "eth2", "type", "veth", "peer", "name", "peer13"},
               {"ip", "link", "set", "eth2", "up"},
               {"ip", "link", "set", "peer13", "up"},
               {"ip", "-6", "addr", "add", "fd00:13::1/64", "dev", "eth2", "nodad"},
           }) {
        ASSERT_TRUE(plat::run_command(args).ok()) << plat::command_text(args);
      }
      // If the system gave the same index again, the round would pass without showing anything.
      ASSERT_NE(::if_nametoindex("eth2"), before);
    }
    plat::UniqueFd client = linkLocalClient("peer13");
    std::vector<std::uint8_t> buffer = pattern(64, 11);
    PTP2_Message m = message(buffer, PTP2_MSG_ANNOUNCE, "fe80::13:2");
    // A link just created may refuse the first sends for a moment: send again until one
    // arrives. A send that kept the old index would never arrive.
    std::optional<Datagram> got;
    for (int attempt = 0; attempt < 20 && !got; ++attempt) {
      PTP2_PortItf_T_send(1, &m, 1);
      got = receive(client.get(), 250);
    }
    ASSERT_TRUE(got.has_value());
    // The source stays the slot's bound address although the destination is link-local.
    EXPECT_EQ(text(got->from.sin6_addr.s6_addr), "fd00:13::1");
  }
}

TEST_F(PortItfNetns, VlanInterfacesAreChosenThroughTheTable) {
  // The VLAN interface eth2.100 stands on eth2 here: this kernel has no VLAN devices.
  FakeLookup lookup;
  lookup.aliases["eth2.100"] = "eth2";
  lookup.macs["eth2.100"] = {0x02, 0x13, 0x00, 0x00, 0x01, 0x00};
  usePort(lookup);
  configure(1, "fd00:13::1");
  configure(2, "fd00:13::100", "eth2.100");
  daemon.ifaces[2].vlanId = 100;
  daemon.ptpIface = "eth2.100";
  // The mode is kept in the record of the bound port, so it has to be set after usePort(), which
  // brings a fresh record, and before init.
  PTP2_PortItf_T_setVlanMode(1);
  open();
  PTP2_PortItf_T_setVlanMode(0);

  EXPECT_EQ(openSlots(), (std::vector<unsigned>{1, 2}));
  sockaddr_in6 bound = boundAddress(transport_.generalSocket(2));
  EXPECT_EQ(text(bound.sin6_addr.s6_addr), "fd00:13::100");
  std::uint8_t mac[6];
  PTP2_PortItf_T_getMacAddress(mac);
  EXPECT_EQ(0, std::memcmp(mac, lookup.macs["eth2.100"].data(), 6));

  plat::UniqueFd client = farSocket("fd00:13::2", 320);
  // Both rows stand on the same real link, so the source address is what shows which slot sent the
  // message.
  for (auto [ifIndex, source] : {std::pair{2, "fd00:13::100"}, std::pair{1, "fd00:13::1"}}) {
    SCOPED_TRACE(ifIndex);
    std::vector<std::uint8_t> buffer = pattern(64, 11);
    PTP2_Message m = message(buffer, PTP2_MSG_ANNOUNCE, "fd00:13::2");
    PTP2_PortItf_T_send(1, &m, static_cast<std::uint16_t>(ifIndex));
    auto got = receive(client.get(), 5000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(text(got->from.sin6_addr.s6_addr), source);
  }
}

TEST_F(PortItfNetns, MacAddressOfThePtpInterfaceIsKeptWhenTheQueryFails) {
  configure(1, "fd00:13::1");
  open();
  const std::uint8_t expected[6] = {0x02, 0x13, 0x00, 0x00, 0x00, 0x02};
  std::uint8_t mac[6];
  PTP2_PortItf_T_getMacAddress(mac);
  EXPECT_EQ(0, std::memcmp(mac, expected, 6));
  // The first receive thread and its epoll set must be gone before init runs a second time, as
  // init starts new ones in the same record.
  PTP2_PortItf_T_close();

  daemon.ptpIface = "nosuch0";
  // Slot 1 opens all the same, because its row names eth2. portOpen_ is still set from the first
  // open(), so TearDown closes this port.
  PTP2_PortItf_T_init();
  PTP2_PortItf_T_getMacAddress(mac);
  EXPECT_EQ(0, std::memcmp(mac, expected, 6));
}

TEST_F(PortItfNetns, TrafficClassAndHopLimitReachEveryOpenSocket) {
  configure(1, "fd00:13::1");
  configure(2, "fd00:13::3");
  // Init applies the DSCP the daemon configured in the clock interface.
  PTP2_ClockItf_T_setDscp(0xB8);
  // Stores the value without touching a socket; init applies it once the slots are open.
  PTP2_PortItf_T_storeHopLimit(7);
  open();
  auto expectOnAll = [&](int tclass, int hops) {
    for (unsigned slot : {1u, 2u}) {
      for (int fd : {transport_.generalSocket(slot), transport_.eventSocket(slot)}) {
        EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_TCLASS), tclass) << "slot " << slot;
        EXPECT_EQ(intOption(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS), hops) << "slot " << slot;
      }
    }
  };
  // The value is the whole traffic class octet, with the DSCP in its upper six bits: 0xB8 is DSCP
  // 46 shifted left by 2.
  expectOnAll(0xB8, 7);
  EXPECT_EQ(PTP2_PortItf_T_setDscp(0x20), 0);
  EXPECT_EQ(PTP2_PortItf_T_setHopLimit(200), 0);
  expectOnAll(0x20, 200);
  std::uint8_t hops = 0;
  PTP2_PortItf_T_getHopLimit(&hops);
  EXPECT_EQ(hops, 200);

  // The traffic class shows on the wire.
  plat::UniqueFd client = farSocket("fd00:13::2", 320);
  int on = 1;
  ASSERT_EQ(::setsockopt(client.get(), IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on), 0);
  ASSERT_TRUE(pathReady(client.get(), "fd00:13::1"));
  std::vector<std::uint8_t> buffer = pattern(64, 5);
  PTP2_Message m = message(buffer, PTP2_MSG_ANNOUNCE, "fd00:13::2");
  PTP2_PortItf_T_send(1, &m, 1);
  // The socket is blocking, so the poll bounds the wait before recvmsg.
  pollfd p{client.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  std::array<std::uint8_t, 2000> data;
  // The kernel writes control message headers into this buffer and the CMSG macros read them in
  // place, so it needs their alignment.
  alignas(cmsghdr) std::array<char, 256> control;
  iovec iov{data.data(), data.size()};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control.data();
  mh.msg_controllen = control.size();
  // The 64 octets of the message and the two trailer octets.
  ASSERT_EQ(::recvmsg(client.get(), &mh, 0), 66);
  int seen = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
      std::memcpy(&seen, CMSG_DATA(c), sizeof seen);
    }
  }
  EXPECT_EQ(seen, 0x20);
}

TEST_F(PortItfNetns, OpenSocketAndMulticastMembership) {
  configure(1, "fd00:13::1");
  PTP2_PortItf_T_storeHopLimit(5);
  sockaddr_in6 bound{};
  // Works without init: the port interface stays closed in this test. Port 0 lets the system pick
  // a free one, and the returned descriptor belongs to the caller.
  int sock = PTP2_PortItf_T_openSocket(addr("fd00:13::1"), "eth2", 0, &bound);
  ASSERT_GE(sock, 0);
  plat::UniqueFd owned(sock);
  EXPECT_EQ(bound.sin6_scope_id, eth2Index_);

  sockaddr_in6 group = endpoint("ff02::181", 320);
  EXPECT_EQ(PTP2_PortItf_T_joinMulticast(sock, &group), 0);
  EXPECT_EQ(intOption(sock, IPPROTO_IPV6, IPV6_MULTICAST_LOOP), 0);
  // The hop limit stored above is taken over for the group although init has not run.
  EXPECT_EQ(intOption(sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 5);
  EXPECT_EQ(intOption(sock, IPPROTO_IPV6, IPV6_MULTICAST_IF), static_cast<int>(eth2Index_));

  // The interface name is asked for anew at each join, so the change takes effect on a socket that
  // joined before.
  daemon.ptpIface = "nosuch0";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(PTP2_PortItf_T_joinMulticast(sock, &group), -3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Multicast: failed to find interface index for nosuch0\n");

  // An address the namespace does not have cannot be bound.
  EXPECT_EQ(PTP2_PortItf_T_openSocket(addr("fd00:99::1"), "eth2", 320, nullptr), -4);
}

TEST_F(PortItfNetns, CloseReleasesTheSocketsForTheNextInit) {
  configure(1, "fd00:13::1");
  open();
  PTP2_PortItf_T_close();
  EXPECT_TRUE(openSlots().empty());
  EXPECT_FALSE(port_->record().threadStarted);
  EXPECT_EQ(transport_.generalSocket(1), -1);

  // Sends after close reach nothing.
  plat::UniqueFd client = farSocket("fd00:13::2", 320);
  std::vector<std::uint8_t> buffer = pattern(64, 5);
  PTP2_Message m = message(buffer, PTP2_MSG_ANNOUNCE, "fd00:13::2");
  // The slot is marked closed and its descriptor is -1, so the message is dropped and cannot reach
  // a descriptor the process has reused since.
  PTP2_PortItf_T_send(1, &m, 1);
  EXPECT_FALSE(receive(client.get(), 200).has_value());

  // Ports 319 and 320 are free again, and receiving works on the new sockets.
  PTP2_PortItf_T_init();
  EXPECT_EQ(openSlots(), (std::vector<unsigned>{1}));
  // Port 0, because the client above still holds port 320 of this address.
  plat::UniqueFd sender = farSocket("fd00:13::2", 0);
  sendFrom(sender.get(), "fd00:13::1", 319, pattern(44, 1));
  auto ev = daemon.take();
  ASSERT_TRUE(ev.has_value());
  PTP2_Message_free(&ev->message);
}

using PortItfNetnsDeathTest = PortItfNetns;

TEST_F(PortItfNetnsDeathTest, InitFailuresEndTheProcess) {
  // No configured interface: the epoll set cannot be sized.
  EXPECT_EXIT(PTP2_PortItf_T_init(), ::testing::ExitedWithCode(255), "Error: Port receiver thread clean up, abort\n");

  // An entry whose address is on no interface cannot be bound; the slot before it is cleaned up.
  configure(1, "fd00:13::1");
  // Written into the table directly: configure() would also add the address to eth2, and the bind
  // would then succeed.
  daemon.ifaces[2] = {true, "eth2", addr("fd00:99::1"), 0, 0};
  // Slot 1 opens before slot 2 fails, so this exit has a slot to close. That happens in the child
  // process, and the test process itself opens nothing.
  EXPECT_EXIT(PTP2_PortItf_T_init(), ::testing::ExitedWithCode(255), "Error: Port receiver thread clean up, abort\n");
}

}  // namespace
