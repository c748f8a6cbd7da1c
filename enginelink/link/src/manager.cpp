/*
 * Carries the serial link on two threads. A receiver thread reads bytes from the port and feeds
 * them to the link, then posts a message; the manager thread responds by processing frames,
 * handling receiver errors or sending queued data, and ticks the link on time-outs. Both threads
 * share one port, owned by the manager and opened on its thread. The link and the receiver must be
 * handed over before the manager is started.
 */
#include "enginelink/manager.h"

#include <poll.h>

#include "enginelink/runtime.h"
#include "platform/clock.h"

namespace enginelink {

CSPtpManager::CSPtpManager(Runtime& runtime, int priority, std::unique_ptr<CSerialPtp> port)
    : CBaseThread(runtime, "sptpManager", priority), port_(std::move(port)) {
  SetBarrierPassed(0);
  SetQueueSize(kQueueSize);
  SetTimeoutSeconds(kTimeoutSeconds);
  SetEntry(MessageEntry, this);
  SetCreated();
}

CSPtpManager::~CSPtpManager() = default;

// Takes ownership of both; each is built with the manager's pointer, so the manager has to exist
// first.
void CSPtpManager::SetParts(std::unique_ptr<CSPtpLink> link, std::unique_ptr<CSPtpReceiver> receiver) {
  link_ = std::move(link);
  receiver_ = std::move(receiver);
}

void CSPtpManager::HandleMessage(const ThreadMessage& message) {
  if (!link_) {
    return;
  }
  switch (message.word[0]) {
    case kMsgFramesReady: {
      MutexHold hold(link_->RecvLock());
      link_->ProcessFrames();
      break;
    }
    case kMsgReceiverError: {
      MutexHold hold(link_->RecvLock());
      link_->ReceiverError();
      break;
    }
    case kMsgSendQueued: {
      MutexHold hold(link_->SendLock());
      link_->SendData(0);
      break;
    }
    default:
      break;  // the batch-end message included
  }
}

void CSPtpManager::OnTimeout() {
  CBaseThread::OnTimeout();  // counted, as every thread's time-outs are
  if (link_) {
    link_->Tick();
  }
}

int CSPtpManager::Start() {
  // The receiver may run before the port is open; its loop waits for that. Only the manager's own
  // start result is returned.
  if (receiver_) {
    receiver_->Start();
  }
  return CBaseThread::Start();
}

int CSPtpManager::ThreadMain() {
  if (port_) {
    port_->Open();
  }
  CBaseThread::ThreadMain();
  WaitForAllThreads();
  return 0;
}

void CSPtpManager::Debug(const DebugToken* tokens, int tokenCount, CDebugComm& out) {
  const int option = tokens != nullptr && tokenCount > 1 ? tokens[1].value : 0;
  if (option >= 1 && option <= 10 && link_) {
    link_->PrintStatus(out, option);
    return;
  }
  out.Printf("%d: 1..10 print Serial PTP info\n", option);
}

CSPtpReceiver::CSPtpReceiver(Runtime& runtime, int priority, CSerialPtp* port, CSPtpManager* manager, CSPtpLink* link)
    : CBaseThread(runtime, "sptpReceiver", priority), port_(port), manager_(manager), link_(link) {
  SetBarrierPassed(0);
  SetCreated();
}

CSPtpReceiver::~CSPtpReceiver() = default;

int CSPtpReceiver::ThreadMain() {
  CBaseThread::ThreadMain();
  WaitForAllThreads();
  std::uint8_t buffer[kReadMax];
  while (!GetRuntime().Stopping()) {
    if (!port_->IsOpen()) {
      // Nothing to read until the manager opens the port: wait a read time-out, do not spin.
      ::poll(nullptr, 0, plat::scaled_ms(port_->ReadTimeoutMs()));
      continue;
    }
    // A minimum of 1 returns as soon as bytes arrive; a time-out gives 0 and leads back to the
    // Stopping check.
    const int n = port_->Read(buffer, kReadMax, 1);
    if (n <= 0) {
      continue;
    }
    const int frames = link_->ReceiveBytes(buffer, n);
    // A result of 3 gives one post, just as 1 does; 0 posts nothing.
    if (frames >= 1) {
      manager_->Post(kMsgFramesReady);
    } else if (frames == -1) {
      manager_->Post(kMsgReceiverError);
    }
  }
  return 0;
}

std::unique_ptr<CSPtpManager> CreateSerialLink(Runtime& runtime, const char* device, int priority) {
  auto port = std::make_unique<CSerialPtp>(device);
  port->SetBaudRate(38400);
  // Taken before the move empties port; it stays valid as long as the manager keeps the port.
  CSerialPtp* raw = port.get();
  // With priority 60 the manager gets 59 and the receiver 60.
  auto manager = std::make_unique<CSPtpManager>(runtime, priority - 1, std::move(port));
  auto link = std::make_unique<CSPtpLink>(runtime, manager.get(), raw);
  auto receiver = std::make_unique<CSPtpReceiver>(runtime, priority, raw, manager.get(), link.get());
  manager->SetParts(std::move(link), std::move(receiver));
  return manager;
}

}  // namespace enginelink
