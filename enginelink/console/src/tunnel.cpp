/*
 * Carries text between a datagram client and the engine over the link. The thread registers for
 * the engine's tunnel port, then takes datagrams one by one, remembers the sender as the current
 * client and queues the text as an engine message. Frames from the engine come in through OnFrame
 * and HandleEngineText, which prints their text on the same socket. Both directions use the
 * client's path, so clientLock_ guards it; an empty path means that no session is open.
 */
#include "enginelink/tunnel.h"

#include <strings.h>

#include <array>
#include <cstring>

#include "enginelink/engine_msg.h"
#include "enginelink/link.h"
#include "enginelink/mem_pool.h"
#include "enginelink/runtime.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/paths.h"

namespace enginelink {

CTunnelThread::CTunnelThread(Runtime& runtime, const char* serverPath, CSPtpLink* link)
    : CBaseThread(runtime, "TUNNEL", 1), comm_(plat::card_path(serverPath).c_str()), link_(link) {
  clientLock_.Init(CMutexThread::kErrorChecking);
  SetBarrierPassed(0);
  SetCreated();
}

CTunnelThread::~CTunnelThread() = default;

int CTunnelThread::BindServer() { return comm_.BindWithMode(0600); }

std::string CTunnelThread::Client() const {
  MutexHold hold(clientLock_);
  return client_;
}

int CTunnelThread::ThreadMain() {
  BindServer();
  CBaseThread::ThreadMain();
  WaitForAllThreads();
  if (link_ != nullptr) {
    link_->RegisterClient(kPortTunnelFromEngine, this);
  }
  std::array<std::uint8_t, kDatagramMax> buffer{};
  char sender[CLocalUdp::kMaxPath + 1];
  while (!GetRuntime().Stopping()) {
    // A longer datagram is cut to its first 100 bytes.
    const int n = comm_.RecvFrom(buffer.data(), kDatagramMax, sender, plat::scaled_ms(kReceiveWaitMs));
    if (n == 0) {
      continue;
    }
    if (n < 0) {
      plat::sleep_ms(1000);
      continue;
    }
    {
      // The sender is stored before its text is handled, so that a "quit" clears the path just
      // stored; the other order would reopen the session.
      MutexHold hold(clientLock_);
      client_ = sender;
    }
    HandleDatagram(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  return 0;
}

void CTunnelThread::HandleDatagram(std::span<const std::uint8_t> text) {
  if (text.size() >= 4 && strncasecmp(reinterpret_cast<const char*>(text.data()), "quit", 4) == 0) {
    MutexHold hold(clientLock_);
    client_.clear();
    return;
  }
  if (text.empty()) {
    return;
  }
  CountMessage();
  const std::span<const std::uint8_t> cut = text.first(std::min<std::size_t>(text.size(), kDatagramMax));
  std::array<std::uint8_t, kHeaderToEngine + kDatagramMax> message{};
  plat::BeWriter w(message);
  // The header is 2 + 4 bytes, so a lone line end goes out as 02 80 00 00 00 01 0a.
  w.u16(kMsgTunnelText).u32(1).bytes(cut);
  if (link_ != nullptr) {
    link_->SendMessage(kPortTunnelToEngine, message.data(), static_cast<int>(w.size()));  // lost while down
  }
}

int CTunnelThread::HandleEngineText(std::span<const std::uint8_t> payload) {
  int result = 1;
  if (payload.size() > static_cast<std::size_t>(kEngineMessageMax)) {
    result = -1;
  } else if (PayloadType(payload) != kMsgTunnelText) {
    result = -2;
  }
  if (result < 0) {
    DebugPrint("Invalid debug tunnel message %d\n", result);
    return result;
  }
  // Without a session, or with a header alone, the message still counts as accepted (1) but
  // nothing is printed.
  if (Client().empty() || payload.size() <= static_cast<std::size_t>(kTextFromEngineOffset)) {
    return result;
  }
  char text[kEngineMessageMax + 1];
  const std::size_t n = payload.size() - kTextFromEngineOffset;
  std::memcpy(text, payload.data() + kTextFromEngineOffset, n);
  text[n] = '\0';
  comm_.Printf("%s", text);
  return result;
}

int CTunnelThread::OnFrame(CMemBlock* block) {
  const std::span<const std::uint8_t> payload(block->Data() + block->Offset(),
                                              static_cast<std::size_t>(block->Length()));
  const int result = HandleEngineText(payload);
  // The payload points into the block, so the release has to follow its last use, and it happens
  // for refused messages too.
  block->Release();
  return result == 1 ? 1 : 0;
}

}  // namespace enginelink
