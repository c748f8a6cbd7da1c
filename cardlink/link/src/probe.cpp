/*
 * Moves probe records from an I/O card to a local reader on the management card. ccom_probe_send
 * cuts the header off a request and sends the rest as a datagram through an eth0 probe slot. At
 * the other end probe_rx_pass takes datagrams from a slot, drops those of strangers and writes the
 * rest to the reader that probe_accept_pass has admitted on the probe's Unix socket. The two
 * passes meet only in the ProbeConnection, whose lock guards its fd; each call does one step and
 * paces itself with a sleep or a poll.
 */
#include "cardlink/probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "cardlink/channels.h"
#include "cardlink/service.h"
#include "link_internal.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/unix_socket.h"

namespace cardlink {
namespace {

using detail::log_line;

// Writes a record to the probe's reader under its lock; false (connection closed) when it failed.
bool write_to_reader(CardLink& cl, int probe, std::span<const std::uint8_t> record, bool& had_reader) {
  ProbeConnection& pc = cl.probe_connections[probe - 1];
  std::lock_guard<std::mutex> lock(pc.lock);
  // Tells the caller which failure it got: with no reader it is worth waiting for one, after a
  // failed write the record is given up.
  had_reader = pc.fd >= 0;
  if (!had_reader) {
    return false;
  }
  // MSG_NOSIGNAL turns a reader that has gone away into an error return; without it SIGPIPE could
  // end the process. A short write counts as a failure too.
  const ssize_t n = ::send(pc.fd, record.data(), record.size(), MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(record.size())) {
    return true;
  }
  ::close(pc.fd);
  // The -1 lets probe_accept_pass take the next reader.
  pc.fd = -1;
  return false;
}

}  // namespace

std::uint8_t ccom_probe_send(CardLink& cl, std::span<const std::uint8_t> req, int probe) {
  // Checked before the role, so role 0 is also refused while eth0 is down.
  if (cl.state.ccom_test_link_bits(0, kEth0Up) == 0 || cl.ccom_imc_present() == 0) {
    log_line("CCOM Probe:: Channel is not opened yet");
    return kRefused;
  }
  const int role = cl.ccom_get_card_id();
  if (role == 0) {
    return 0;
  }
  if (probe != 1 && probe != 2) {
    log_line("CCOM ETH0:: Failed to forward probe packet to CLI");
    return kRefused;
  }
  const CardLinkProbeSlot& slot = cl.probes[probe_slot_index(0, probe)];
  // Five bytes go before the record: kind, two length bytes, probe number and daemon id. B6 00 04
  // 01 08 41 00 leaves 41 00; a request of five bytes or fewer gives an empty record.
  const std::span<const std::uint8_t> record = req.size() > 5 ? req.subspan(5) : std::span<const std::uint8_t>{};
  const int fd = slot.handle.load();
  if (fd < 0 || channel_send(fd, slot.peer(), record) < 0) {
    static constexpr const char* kTexts[2][2] = {{"CCOM ETH0 PROBE1:: Failed to forward probe packet to CLI",
                                                  "CCOM ETH0 PROBE2:: Failed to forward probe packet to CLI"},
                                                 {"CCOM ETH1 PROBE1:: Failed to forward probe packet to CLI",
                                                  "CCOM ETH1 PROBE2:: Failed to forward probe packet to CLI"}};
    log_line(kTexts[role - 1][probe - 1]);
    return kRefused;
  }
  return 0;
}

void close_probe_connection(CardLink& cl, int probe) {
  ProbeConnection& pc = cl.probe_connections[probe == 1 ? 0 : 1];
  // The lock keeps the descriptor from being closed while write_to_reader is sending on it.
  std::lock_guard<std::mutex> lock(pc.lock);
  if (pc.fd >= 0) {
    ::close(pc.fd);
    pc.fd = -1;
  }
}

int open_probe_socket(int probe) {
  const int fd = create_service_socket(kProbePaths[probe - 1], kServiceBacklog);
  if (fd < 0) {
    log_line(probe == 1 ? "CCOM: Failed to create service client probe #1 socket"
                        : "CCOM: Failed to create service client probe #2 socket");
  }
  return fd;
}

// One step of accepting: create the listener if there is none, wait for a reader if none is
// connected, otherwise just pause. The caller owns the listener and must pass the same one each
// time.
void probe_accept_pass(CardLink& cl, int probe, plat::UniqueFd& listener) {
  if (!listener) {
    listener.reset(open_probe_socket(probe));
    if (!listener) {
      plat::sleep_us(probe == 1 ? 10 : 30);
      return;
    }
  }
  ProbeConnection& pc = cl.probe_connections[probe - 1];
  bool have = false;
  {
    // Held only for the look at fd: keeping it through the poll would block write_to_reader for as
    // long as the wait lasts.
    std::lock_guard<std::mutex> lock(pc.lock);
    have = pc.fd >= 0;
  }
  if (!have) {
    // Waits for a reader at most until the pass's 1 s pause is due, so that a stop is seen.
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, plat::scaled_ms(1000)) > 0) {
      plat::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        log_line(probe == 1 ? "CCOM::Unable to accept incoming connection for service probe 1"
                            : "CCOM::Unable to accept incoming connection for service probe 2");
        plat::sleep_ms(100);
        return;
      }
      // Checked before the connection is stored, so no record can reach a refused user; returning
      // closes conn.
      if (!plat::peer_root_or_self(conn.get())) {
        log_line("CCOM::Refused a probe connection from another user");
        return;
      }
      std::lock_guard<std::mutex> lock(pc.lock);
      // Ownership passes to pc.fd, which write_to_reader or close_probe_connection closes. Until
      // then no further reader is accepted.
      pc.fd = conn.release();
      return;
    }
    return;
  }
  plat::sleep_ms(1000);
}

void probe_rx_pass(CardLink& cl, int slot_index) {
  // Slots run by channel, then probe: index 3 is channel 1, probe 2.
  const int channel = slot_index / 2;
  const int probe = slot_index % 2 + 1;
  CardLinkProbeSlot& slot = cl.probes[slot_index];
  if (cl.state.ccom_test_link_bits(channel, link_up_bit(channel)) == 0) {
    plat::sleep_ms(1000);
    return;
  }
  // The result of the set-up is ignored because the next pass tests the handle again.
  if (slot.handle.load() < 0) {
    plat::log_msg(plat::kLogLocal4Debug, "CCOM::Eth%d probe #%d channel::Channel socket down", channel, probe);
    (void)(channel == 0 ? probe_eth0_channel_init(cl, cl.state.ccom_get_ip_set(), probe)
                        : probe_eth1_channel_init(cl, cl.state.ccom_get_ip_set(), probe));
    plat::sleep_ms(1000);
    return;
  }
  std::array<std::uint8_t, kDatagramMax> buf{};
  std::size_t len = 0;
  const sockaddr_in from = channel_recv(slot.handle.load(), buf, len);
  if (len == 0) {
    plat::sleep_us(1);
    return;
  }
  if (!from_peer(from, slot)) {
    ++slot.foreign;
    return;
  }
  cl.state.ccom_stat_count(0, probe == 1 ? kStatProbe1Rcv : kStatProbe2Rcv);
  const std::span<const std::uint8_t> record(buf.data(), len);
  const char* lost = probe == 1 ? "Failed to send probe packet to probe #1 service socket"
                                : "Failed to send probe packet to probe #2 service socket";
  bool had_reader = false;
  if (write_to_reader(cl, probe, record, had_reader)) {
    cl.state.ccom_stat_count(0, probe == 1 ? kStatProbe1Sent : kStatProbe2Sent);
    return;
  }
  // The failed write has already closed the connection, so this record is dropped without waiting
  // for a new reader.
  if (had_reader) {
    log_line(lost);
    plat::sleep_us(1);
    return;
  }
  // The lock is free during each sleep, so probe_accept_pass can install a reader in between. A
  // stop ends the waiting early and the record is lost.
  for (int i = 0; i < kReaderWaits && !cl.stopping.load(); ++i) {
    plat::sleep_ms(kReaderWaitMs);
    if (write_to_reader(cl, probe, record, had_reader)) {
      cl.state.ccom_stat_count(0, probe == 1 ? kStatProbe1Sent : kStatProbe2Sent);
      return;
    }
  }
  log_line(probe == 1 ? "Failed to send probe packet to probe #1 service socket, socket not existing"
                      : "Failed to send probe packet to probe #2 service socket, socket not existing");
}

}  // namespace cardlink
