/*
 * Drives the probe passes by hand on one thread, with loopback sockets as the slot, its peer and a
 * stranger. Datagrams and connections queue in the kernel, so each test sends or connects first
 * and then runs the pass that picks them up. Results are read from the reader's socket, the
 * counters and the captured log.
 */
#include "cardlink/probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "cardlink/testing/fake_env.h"
#include "cardlink/testing/loopback.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/log_capture.h"
#include "platform/clock.h"
#include "platform/unix_socket.h"

namespace cardlink {
namespace {

using testing::loopback_socket;

// The management card's eth0 probe 1 slot on a loopback socket, its configured peer (IOC1's
// slot) another one, and a stranger.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cl_.role = 0;
    sockaddr_in own{};
    slot_ = loopback_socket(own);
    peer_ = loopback_socket(peer_addr_);
    sockaddr_in other{};
    stranger_ = loopback_socket(other);
    ASSERT_TRUE(slot_ && peer_ && stranger_);
    slot_addr_ = own;
    cl_.probes[0].set_peer(peer_addr_);
    // The slot only borrows the descriptor; slot_ stays its owner.
    cl_.probes[0].handle.store(slot_.get());
    cl_.state.ccom_set_link_bits(0, 0, kEth0Up);
  }
  // slot_ is declared after cl_ and so is destroyed first; without this reset cl_ would be left
  // holding a closed descriptor.
  void TearDown() override { cl_.probes[0].handle.store(-1); }

  // The datagram carries the sending socket's own address, which is what the slot compares with
  // its peer.
  void send_from(const plat::UniqueFd& fd, std::string_view text) {
    ::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&slot_addr_), sizeof slot_addr_);
  }
  // A reader on probe 1: the accept pass takes it as the probe connection.
  plat::UniqueFd connect_reader() {
    // The connection completes in the listener's backlog, before the accept, so one thread can do
    // both. The listener must exist already.
    plat::UniqueFd reader = plat::unix_connect(kProbePaths[0], 5);
    probe_accept_pass(cl_, 1, listener_);
    return reader;
  }

  kit::ScopedCardRoot root_;
  kit::LogCapture logs_;
  testing::FakeEnv fake_;
  CardLink cl_{fake_.env};
  plat::UniqueFd slot_;
  plat::UniqueFd peer_;
  plat::UniqueFd stranger_;
  sockaddr_in peer_addr_{};
  sockaddr_in slot_addr_{};
  plat::UniqueFd listener_;
};

TEST_F(ProbeTest, RecordsOfTheSlotsPeerReachTheReaderOthersAreDropped) {
  // No reader is there yet, so this pass ends when its poll times out.
  probe_accept_pass(cl_, 1, listener_);  // creates the listening socket
  ASSERT_TRUE(listener_);
  plat::UniqueFd reader = connect_reader();
  ASSERT_TRUE(reader);
  // The stranger's datagram is queued first: the first receive pass drops it, the second delivers
  // the peer's.
  send_from(stranger_, "x");
  send_from(peer_, "line one");
  probe_rx_pass(cl_, 0);
  probe_rx_pass(cl_, 0);
  EXPECT_EQ(cl_.probes[0].foreign.load(), 1u);
  std::array<std::uint8_t, 64> buf{};
  // Eight bytes are "line one" alone, with nothing of the stranger's.
  EXPECT_EQ(plat::recv_some(reader.get(), buf, 2000), 8);
  const CardLinkStatistics s = cl_.state.ccom_stat_snapshot();
  EXPECT_EQ(s.counters[kProbe1Received], 1u);
  EXPECT_EQ(s.counters[kProbe1Sent], 1u);
}

// Without a reader a record waits three times 800 ms and is dropped.
TEST_F(ProbeTest, RecordWithoutAReaderIsDroppedAfterThreeWaits) {
  // Sleeps move this clock forward, so the waits can be measured exactly and take no real time.
  plat::VirtualClock clock;
  plat::ScopedClock scoped(clock);
  send_from(peer_, "line");
  const std::int64_t before = plat::mono_ms();
  probe_rx_pass(cl_, 0);
  EXPECT_EQ(plat::mono_ms() - before, 3 * kReaderWaitMs);
  EXPECT_TRUE(logs_.contains("Failed to send probe packet to probe #1 service socket, socket not existing"));
  EXPECT_EQ(cl_.state.ccom_stat_snapshot().counters[kProbe1Sent], 0u);
}

TEST_F(ProbeTest, IoCardRefusesRecordsItCannotSend) {
  cl_.role = 1;
  const std::vector<std::uint8_t> req = kit::hex_bytes("B6 00 04 03 08 41 00");
  // The link is up from SetUp, so the refusal comes from probe number 3.
  EXPECT_EQ(ccom_probe_send(cl_, req, 3), 255);
  EXPECT_TRUE(logs_.contains("CCOM ETH0:: Failed to forward probe packet to CLI"));
  // Probe 1 is valid, so now only the absent management card causes the refusal.
  cl_.imc_present = 0;
  EXPECT_EQ(ccom_probe_send(cl_, req, 1), 255);
  EXPECT_TRUE(logs_.contains("CCOM Probe:: Channel is not opened yet"));
}

}  // namespace
}  // namespace cardlink
