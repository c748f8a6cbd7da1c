/*
 * Moves ESMC frames between the two ports and the quality state. Startup opens a socket for each
 * port and then starts one receiver thread, which waits on the active ports, checks each frame and
 * passes the SSM of accepted ones on. Transmission runs on the caller's thread and sends the SSM
 * already selected for each port. Both directions share the portReceiveActive and socketOpen
 * flags, and stopping joins the thread before the sockets are closed.
 */
#include "synce/port_itf.h"

#include <cstdio>

#include "platform/clock.h"

namespace synce {

namespace {

// Also bounds the stop: the receiver looks at receiverStop between waits, so esmcPortStop may
// block for about this long.
constexpr int kReceiveWaitMs = 1000;
constexpr int kReceivePauseMs = 5;
constexpr int kBetweenPortsMs = 5;

// Closes just the ports marked open and clears the mark, so it suits a half-finished start and a
// repeated stop alike.
void closePorts(SsmdState& s) {
  for (int port = 0; port < kPortCount; ++port) {
    if (s.socketOpen[port]) {
      s.env.link.close(port);
      s.socketOpen[port] = false;
    }
  }
}

// A text has at most one conversion, which the caller fills with the verdict's value. Verdicts
// without a text, such as kAccepted, give nullptr.
const char* verdictTrace(EsmcVerdict v) {
  switch (v) {
    case EsmcVerdict::kNotEsmc:
      return "PORTITF: Error not a synchronous ethernet packet";
    case EsmcVerdict::kOwnMac:
      return "PORTITF: Received synchronous ethernet packet from our own MAC. Drop it!";
    case EsmcVerdict::kWrongEtherType:
      return "PORTITF: Received synchronous ethernet packet with wrong ethertype. EtherType: %u \n";
    case EsmcVerdict::kTooShort:
      return "PORTITF: Received synchronous ethernet packet too short. Length: %d \n";
    case EsmcVerdict::kWrongOui:
      return "PORTITF: Received synchronous ethernet packet with incorrect ITU-OUI.";
    case EsmcVerdict::kWrongSubtype:
      return "PORTITF: Received synchronous ethernet packet with incorrect subtype. Subtype: %d \n";
    case EsmcVerdict::kWrongTlvType:
      return "PORTITF: Received synchronous ethernet packet with incorrect TLV type. Type: %d \n";
    case EsmcVerdict::kWrongTlvLength:
      return "PORTITF: Received synchronous ethernet packet with incorrect TLV length. Length: %u \n";
    default:
      return nullptr;
  }
}

}  // namespace

// The flag is stored unchanged. Receiving requires exactly 1, while transmitting just requires a
// value other than 0.
int setPortReceiverActive(SsmdState& s, int port, std::int32_t flag) {
  if (port != 0 && port != 1) {
    return -1;
  }
  s.portReceiveActive[port] = flag;
  return 0;
}

int esmcPortInit(SsmdState& s) {
  bool ok = true;
  for (int port = 0; port < kPortCount && ok; ++port) {
    SsmPortRecord& p = s.quality.ports[port];
    s.portReceiveActive[port] = p.esmcEnabled != 0 ? 1 : 0;
    if (p.ifaceName.empty()) {
      std::fprintf(stderr, "PORTITF: Can't get interface name\n");
      ok = false;
      break;
    }
    // Both ports get a socket, enabled or not: request 2 may enable a port later.
    if (s.env.link.open(port, p.ifaceName) != 0) {
      ok = false;
      break;
    }
    s.socketOpen[port] = true;
  }
  if (ok) {
    // Cleared before the thread starts; left over from an earlier stop, it would end the new
    // thread at once.
    s.receiverStop = false;
    try {
      s.receiverThread = std::thread([&s] { esmcReceiverThread(s); });
    } catch (...) {
      std::fprintf(stderr, "Can't create SyncE network receiver thread, abort\n");
      ok = false;
    }
  }
  if (!ok) {
    // If port 1 fails after port 0 was opened, port 0 is closed again here.
    closePorts(s);
    std::fprintf(stderr, "Error: Port receiver thread clean up, abort\n");
    return -1;
  }
  return 0;
}

void esmcPortStop(SsmdState& s) {
  s.receiverStop = true;
  if (s.receiverThread.joinable()) {
    // Joining comes first so that the receiver is not using a socket while it is closed.
    s.receiverThread.join();
  }
  closePorts(s);
}

void esmcReceiverThread(SsmdState& s) {
  while (!s.receiverStop) {
    // Rebuilt each round, so a port enabled during a wait is listened to from the next round on.
    std::array<bool, 2> watch{};
    for (int port = 0; port < kPortCount; ++port) {
      watch[port] = s.portReceiveActive[port] == 1 && s.socketOpen[port];
    }
    std::array<bool, 2> readable{};
    if (s.env.link.wait(watch, kReceiveWaitMs, readable) > 0) {
      for (int port = 0; port < kPortCount; ++port) {
        if (watch[port] && readable[port]) {
          (void)esmcReceive(s, port);
        }
      }
    }
    plat::sleep_ms(kReceivePauseMs);
  }
}

EsmcCheck esmcReceive(SsmdState& s, int port) {
  std::array<std::uint8_t, kEsmcMaxReceive> buf{};
  const ssize_t n = s.env.link.receive(port, buf);
  if (n < 0) {
    ssmdTrace(s, "PORTITF: Error Can't receive data");
    return EsmcCheck{};
  }
  const SsmPortRecord& p = s.quality.ports[port];
  // The port's own MAC is passed along so that frames it sent itself can be recognised and
  // dropped.
  const EsmcCheck c = check_esmc_frame(std::span<const std::uint8_t>(buf).first(static_cast<std::size_t>(n)), p.mac);
  if (c.verdict == EsmcVerdict::kAccepted) {
    (void)esmcSsmReceived(s.quality, port, c.ssm, s.debugMode);
  } else if (const char* trace = verdictTrace(c.verdict); trace != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    ssmdTrace(s, trace, c.value);
#pragma GCC diagnostic pop
  }
  return c;
}

// A failure on one port makes the result -1 but does not keep the other port from sending.
int esmcTransmit(SsmdState& s, bool eventFlag) {
  int result = 0;
  for (int port = 0; port < kPortCount; ++port) {
    const SsmPortRecord& p = s.quality.ports[port];
    if (s.portReceiveActive[port] == 0 || p.sfpType != kSfpOptical) {
      continue;
    }
    EsmcFrame f;
    f.source = p.mac;
    f.event = eventFlag;
    f.ssm = p.txSsm;
    encode_esmc_frame(f, s.txFrame);
    // A partly sent frame counts as a failure, just like a closed socket.
    if (!s.socketOpen[port] || s.env.link.send(port, s.txFrame) != static_cast<ssize_t>(s.txFrame.size())) {
      result = -1;
    }
    ssmdTrace(s, "Tx ETH%d SSM: 0x%02X \n", port + 1, f.ssm);
    plat::sleep_ms(kBetweenPortsMs);
  }
  return result;
}

}  // namespace synce
