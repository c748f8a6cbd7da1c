/*
 * Copies each port's PTP state file from the active card to the standby one. On the standby, run
 * calls second once a second, and step moves kXferState through request, wait and read states for
 * the two ports; evaluate then looks at the reply PeerServer stored and fetches the file with
 * tftp. On the active card, answer_ptp_xfer_request asks the grandmaster to write the file or
 * replies at once that there is none. Repeated failures raise an event per port, and later
 * successes lower the count until it clears.
 */
#include "redundancy/ptp_xfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/paths.h"
#include "redundancy/peer.h"
#include "redundancy/statemachine.h"
#include "redundancy_event.h"

namespace hsbd {
namespace {

using detail::kRedundancyEvent;
constexpr std::uint32_t kFirstPortEvent = 2;  // + port
constexpr std::uint8_t kFailureLimit = 4;
constexpr int kWaitSeconds = 3;
constexpr int kSecondMs = 1000;

int send_xfer(Hsbd& h, PeerType type, std::uint8_t port, std::uint8_t result) {
  if (h.block.byte(kPeerExists) == 0) {
    return -1;
  }
  PeerMessage msg{.type = static_cast<std::uint16_t>(type), .port = port, .result = result};
  int status = 0;
  std::uint8_t flag = 0;
  if (!send_to_peer(h, msg, status, flag)) {
    log_line("Failed sending ptp transfer request (status %d, flag %d)", status, flag);
    return -1;
  }
  return 0;
}

std::uint16_t port_instance(const Hsbd& h, std::uint8_t port) {
  return h.block.byte(kBonding) != 0 ? kBondedInstance : static_cast<std::uint16_t>(port + 2);
}

// The private folder a fetch lands in, removed with whatever is left in it.
class FetchFolder {
 public:
  FetchFolder() {
    std::string pattern = plat::card_path("/tmp/.hsbd_xfer.XXXXXX");
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) {
      dir_ = buf.data();
    }
  }
  // After a successful rename the file is gone, so unlink fails without effect and rmdir removes
  // the empty folder.
  ~FetchFolder() {
    if (!dir_.empty()) {
      (void)::unlink(file().c_str());
      (void)::rmdir(dir_.c_str());
    }
  }
  FetchFolder(const FetchFolder&) = delete;
  FetchFolder& operator=(const FetchFolder&) = delete;

  bool ok() const { return !dir_.empty(); }
  std::string file() const { return dir_ + "/state"; }

 private:
  std::string dir_;
};

}  // namespace

int request_ptp_xfer(Hsbd& h, std::uint8_t port) { return send_xfer(h, PeerType::kXferRequest, port, 0); }

int reply_ptp_xfer(Hsbd& h, std::uint8_t port, std::uint8_t result) {
  return send_xfer(h, PeerType::kXferReply, port, result);
}

void answer_ptp_xfer_request(Hsbd& h, std::uint8_t port) {
  StatusBlock& b = h.block;
  // Cleared before the grandmaster is asked, so a ready mark from an earlier request can't pass
  // for this one.
  b.set_byte(kPtpStateReady + port, 0);
  const std::uint8_t state = b.byte(kState);
  if (state != RD_ACT_WARMUP && state != RD_ACT_READY) {
    reply_ptp_xfer(h, port, kXferNone);
  } else {
    const bool bonded = b.byte(kBonding) != 0;
    const std::uint16_t instance = port_instance(h, port);
    // A bonded pair counts as configured whatever the port's own enable byte says.
    const bool configured = bonded || b.byte(kInterfaceEnable + port) != 0;
    bool enabled = false;
    if (configured && b.byte(kPtpUp + port) != 0) {
      std::uint8_t answer = 0;
      enabled = h.env.ptp_xfer.port_enabled(instance, answer) == 0 && answer != 0;
    }
    if (configured && enabled) {
      // The grandmaster writes the file; the monitor replies once it says the file is ready.
      const int rc = h.env.ptp_xfer.active_event(instance, kStateFilePath[port]);
      if (rc != 0) {
        reply_ptp_xfer(h, port, kXferRefused);
        log_line("PTP_activeCardRedundancyEvent failed (%d)", rc);
      }
    } else {
      reply_ptp_xfer(h, port, kXferNone);
    }
  }
  b.add(kXferReceived + 4 * port);
}

// The first octet of the eth1 address picks the network, with the 192.168 one for anything other
// than 10 or 172. The host part is 42 less the own slot, which names the other card: slot 0 gets
// 42 and slot 1 gets 41.
std::string peer_xfer_address(std::uint32_t eth1_address, int own_slot) {
  const unsigned first = eth1_address >> 24;
  const char* set = first == 10 ? "10.0.250." : first == 172 ? "172.16.250." : "192.168.250.";
  return set + std::to_string(42 - own_slot);
}

// Returns 0 only when a whole file has been fetched, moved into place and accepted by the standby
// grandmaster; evaluate counts -1 as one failure.
int get_ptp_state_file(Hsbd& h, std::uint8_t port) {
  std::uint32_t own = 0;
  if (h.env.ports.ipv4_address("eth1", own) != 0) {
    return -1;
  }
  const char* path = kStateFilePath[port];
  FetchFolder folder;
  if (!folder.ok()) {
    log_line("get_ptp_state_file: no folder for %s", path);
    return -1;
  }
  // The file comes from the peer's address alone, into the private folder, never larger than a
  // state file can be.
  plat::CommandSpec cmd;
  cmd.argv = {"tftp", peer_xfer_address(own, h.own_slot), "-m", "binary", "-c", "get", path, folder.file()};
  cmd.file_size_limit = kMaxStateFileBytes;
  const plat::CommandResult res = plat::run_command(cmd);
  const std::string text = plat::command_text(cmd.argv);
  if (!res.ok()) {
    log_line("%s failed, status= %d", text.c_str(), res.exit_code);
    h.debug_print("%s failed, status= %d\n", text.c_str(), res.exit_code);
    return -1;
  }
  // tftp says nothing when the whole file came; a refused or timed-out transfer it reports on
  // its output, and it may still end with status 0 leaving an empty or partial file.
  if (!res.output.empty()) {
    const std::string said = res.output.substr(0, res.output.find('\n'));
    log_line("%s failed, status= %d: %s", text.c_str(), res.exit_code, said.c_str());
    h.debug_print("%s failed, status= %d: %s\n", text.c_str(), res.exit_code, said.c_str());
    return -1;
  }
  struct stat st {};
  // lstat doesn't follow a link, so a link is refused as not regular. A size equal to the limit is
  // refused too, because a transfer stopped by file_size_limit can end exactly there.
  if (::lstat(folder.file().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
      static_cast<std::size_t>(st.st_size) >= kMaxStateFileBytes) {
    log_line("%s fetched no state file (%lld bytes)", text.c_str(), static_cast<long long>(st.st_size));
    return -1;
  }
  // The fetch folder lies in /tmp like the target, as rename can't cross file systems. It swaps
  // the finished file in at once and replaces a link at the target rather than following it.
  if (::rename(folder.file().c_str(), plat::card_path(path).c_str()) != 0) {
    log_line("get_ptp_state_file: %s not moved into place", path);
    return -1;
  }
  const bool bonded_port0 = h.block.byte(kBonding) != 0 && port == 0;
  const std::uint16_t instance = bonded_port0 ? kBondedInstance : static_cast<std::uint16_t>(port + 2);
  const int rc = h.env.ptp_xfer.standby_event(instance, bonded_port0 ? kStateFilePath[0] : path);
  if (rc != 0) {
    log_line("PTP_standbyCardRedundancyEvent, gmbase=%d, failed (%d)", port, rc);
    return -1;
  }
  return 0;
}

// A bonded pair is transferred once, through port 0, so port 1 stays out while bonding is on.
bool PtpStateXfer::takes_part(std::uint8_t port) const {
  const StatusBlock& b = h_.block;
  const bool bonded = b.byte(kBonding) != 0;
  if (b.byte(kPtpUp + port) == 0) {
    return false;
  }
  if (port == 0) {
    return bonded || b.byte(kInterfaceEnable) != 0;
  }
  return !bonded && b.byte(kInterfaceEnable + 1) != 0;
}

void PtpStateXfer::set_event(std::uint8_t port, bool raise) {
  if (raised_[port] == raise) {
    return;
  }
  // raised_ changes only after a send that succeeded, so a failed one is tried again at the next
  // call.
  if (h_.env.alarms.sendEvent(kRedundancyEvent, kFirstPortEvent + port, raise ? 1 : 0, 0) == 0) {
    raised_[port] = raise;
  }
}

void PtpStateXfer::request(std::uint8_t port) {
  // Must come before the send: the server stores the reply, which could arrive before
  // request_ptp_xfer returns, and a later clear would lose it.
  h_.reply_received[port].store(0);
  if (request_ptp_xfer(h_, port) == 0) {
    h_.block.add(kXferRequests + 4 * port);
  } else if (port == 1) {
    log_line("RD_PTP_XFER_REQ_PTP1, request_ptp_xfer(1), failed");
  }
}

// failures_ runs from 0 to 4: a failure adds one, a success takes one away. Three failures, a
// success and two more failures reach 4 and raise the event; four successes then bring it to 0 and
// clear it.
void PtpStateXfer::evaluate(std::uint8_t port) {
  StatusBlock& b = h_.block;
  const std::uint8_t next = port == 0 ? RD_PTP_XFER_WAIT_PTP1 : RD_PTP_XFER_REQ_PTP0;
  if (!takes_part(port)) {
    set_event(port, false);
    b.set_byte(kXferState, next);
    return;
  }
  const std::uint8_t received = h_.reply_received[port].load();
  const std::uint8_t result = h_.reply_result[port].load();
  if (received != 0 && result == kXferNone) {
    // The active card has nothing to give yet: neither a success nor a failure.
  } else if (received != 0 && result == kXferReady && get_ptp_state_file(h_, port) == 0) {
    b.add(kXferDone + 4 * port);
    if (failures_[port] > 0) {
      --failures_[port];
    }
    if (failures_[port] == 0) {
      set_event(port, false);
    }
  } else {
    h_.debug_print("RD_PTP_XFER_READ_PTP%u: recv= %d flag= %d\n", port, received, result);
    b.add(kXferFailed + 4 * port);
    if (failures_[port] < kFailureLimit) {
      ++failures_[port];
    }
    if (failures_[port] > kFailureLimit - 1) {
      set_event(port, true);
    }
  }
  // Gives port 1 the same five seconds between request and read as port 0. A port 0 that takes no
  // part returns earlier and leaves countdown_ at 0, so WAIT_PTP1 passes in one step.
  countdown_ = kWaitSeconds;
  b.set_byte(kXferState, next);
}

void PtpStateXfer::count_down(std::uint8_t next) {
  if (countdown_ > 0) {
    --countdown_;
  }
  if (countdown_ == 0) {
    h_.block.set_byte(kXferState, next);
  }
}

// Handles one state per call. With both ports in use, port 0 is requested at second 0 and read at
// 5, port 1 at 4 and 9, and the cycle starts over at 10.
void PtpStateXfer::step() {
  StatusBlock& b = h_.block;
  switch (b.byte(kXferState)) {
    case RD_PTP_XFER_REQ_PTP0:
      if (takes_part(0)) {
        request(0);
      }
      countdown_ = kWaitSeconds;
      b.set_byte(kXferState, RD_PTP_XFER_WAIT_PTP0);
      break;
    case RD_PTP_XFER_WAIT_PTP0:
      count_down(RD_PTP_XFER_REQ_PTP1);
      break;
    case RD_PTP_XFER_REQ_PTP1:
      if (takes_part(1)) {
        request(1);
      }
      b.set_byte(kXferState, RD_PTP_XFER_READ_PTP0);
      break;
    case RD_PTP_XFER_READ_PTP0:
      evaluate(0);
      break;
    case RD_PTP_XFER_WAIT_PTP1:
      count_down(RD_PTP_XFER_READ_PTP1);
      break;
    case RD_PTP_XFER_READ_PTP1:
      evaluate(1);
      break;
    default:
      b.set_byte(kXferState, RD_PTP_XFER_REQ_PTP0);
      break;
  }
}

void PtpStateXfer::second() {
  StatusBlock& b = h_.block;
  const std::uint8_t state = b.byte(kState);
  if ((state == RD_STBY || state == RD_STBY_READY) && b.byte(kRedundancy) != 0 && b.byte(kPeerExists) != 0) {
    if (::access(plat::card_path(kDebugEnablePath).c_str(), F_OK) == 0) {
      log_line("hsbd_ptp_state_xfer: run");
    }
    // A pending push holds kXferState and countdown_ as they are, and the cycle goes on from
    // there.
    if (h_.push_pending.load() == 0) {
      step();
    }
    return;
  }
  // Reached each second while the card isn't a standby with redundancy on and a peer present;
  // set_event returns early once an event is clear, so the clear isn't sent again.
  b.set_byte(kXferState, RD_PTP_XFER_REQ_PTP0);
  set_event(0, false);
  set_event(1, false);
}

void PtpStateXfer::run() {
  log_line("hsbd_ptp_state_xfer: started");
  h_.block.set_byte(kXferState, RD_PTP_XFER_REQ_PTP0);
  while (!h_.stopping.load()) {
    second();
    plat::sleep_ms(kSecondMs);
  }
}

}  // namespace hsbd
