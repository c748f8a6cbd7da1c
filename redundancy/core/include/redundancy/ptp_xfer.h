// The PTP state transfer between the two cards. The standby card's transfer thread
// (hsbd_ptp_state_xfer) asks the active card's hsbd, port by port, for its grandmaster's client
// state, fetches the state file from the active card by TFTP over the inter-card link eth1 and
// hands it to its own grandmaster. The active card's server answers a request by having its
// grandmaster write the file; the monitor sends the reply once the grandmaster says it is done.
//
// With both ports taking part a cycle takes 10 s: port 0 is requested at second 0 and evaluated
// at second 5, port 1 requested at second 4 and evaluated at second 9.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "redundancy/hsbd.h"

namespace hsbd {

// The state file of each packet port, the same card path on both cards.
inline constexpr const char* kStateFilePath[2] = {"/tmp/.ptp0_state_xfer", "/tmp/.ptp1_state_xfer"};
// The largest state file a grandmaster writes is its header and 1005 client records of 92 bytes;
// a fetched file of this size or more is not one and is never handed on.
inline constexpr std::size_t kMaxStateFileBytes = 128 * 1024;

// Steps of the standby card's cycle (xfer_state of the status block).
enum XferStep : std::uint8_t {
  RD_PTP_XFER_REQ_PTP0 = 0,
  RD_PTP_XFER_WAIT_PTP0 = 1,
  RD_PTP_XFER_REQ_PTP1 = 2,
  RD_PTP_XFER_READ_PTP0 = 3,
  RD_PTP_XFER_WAIT_PTP1 = 4,
  RD_PTP_XFER_READ_PTP1 = 5,
};

// Results of a transfer reply.
inline constexpr std::uint8_t kXferReady = 0;
inline constexpr std::uint8_t kXferRefused = 1;
inline constexpr std::uint8_t kXferNone = 2;

// A transfer request (reply) for the port to the peer's hsbd, when the peer is present: 0 when
// the card-communication daemon took it, else -1.
int request_ptp_xfer(Hsbd& h, std::uint8_t port);
int reply_ptp_xfer(Hsbd& h, std::uint8_t port, std::uint8_t result);

// The active card's answer to the peer's request for the port (run by the server).
void answer_ptp_xfer_request(Hsbd& h, std::uint8_t port);

// The peer card's address on the inter-card link: the IP set from the first byte of the own eth1
// address (host order), the host number 42 minus the own slot.
std::string peer_xfer_address(std::uint32_t eth1_address, int own_slot);

// Fetches the port's state file from the peer into a private folder, moves it into place once
// whole and has the local grandmaster load it: 0, or -1.
int get_ptp_state_file(Hsbd& h, std::uint8_t port);

class PtpStateXfer {
 public:
  explicit PtpStateXfer(Hsbd& h) : h_(h) {}

  // One second of the thread, without its sleep.
  void second();
  // hsbd_ptp_state_xfer: a second at a time until the daemon stops.
  void run();

  std::uint8_t failures(std::uint8_t port) const { return failures_[port]; }
  bool event_raised(std::uint8_t port) const { return raised_[port]; }

 private:
  void step();
  bool takes_part(std::uint8_t port) const;
  void request(std::uint8_t port);
  void evaluate(std::uint8_t port);
  void set_event(std::uint8_t port, bool raise);
  void count_down(std::uint8_t next);

  Hsbd& h_;
  int countdown_ = 3;
  std::array<std::uint8_t, 2> failures_{};
  std::array<bool, 2> raised_{};
};

}  // namespace hsbd
