/*
 * Runs a link over a serial port that keeps one data frame in flight and numbers frames in each
 * direction. Received bytes become frames in pool blocks on a receive ring; ProcessFrames takes
 * them off, answers them and hands payloads to the client registered for the port. SendMessage
 * copies a payload into a send ring, and SendData sends the block at its head, which stays there
 * until OnAck accepts its acknowledgement. Tick supplies the time: it resends, pings, and drops a
 * link that stays silent. EnterDisc and EnterConn set the sequence numbers for each state and
 * report changes through the alarm.
 */
#include "enginelink/link.h"

#include <syslog.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "enginelink/debug_comm.h"
#include "enginelink/manager.h"
#include "enginelink/runtime.h"
#include "enginelink/serial.h"
#include "enginelink/thread.h"
#include "enginelink/trace.h"
#include "platform/log.h"

namespace enginelink {
namespace {

// Each pool: 100 blocks of 70 bytes, 10 of 262 and 6 of 1056.
void buildPool(CMemHeap& heap) {
  heap.AddList(100, 70);
  heap.AddList(10, 262);
  // The largest body, 4 header bytes and 1050 of payload, needs 1054 bytes and so fits these
  // blocks.
  heap.AddList(6, 1056);
}

}  // namespace

CSPtpLink::CSPtpLink(Runtime& runtime, CSPtpManager* manager, CSerialPtp* port)
    : runtime_(runtime), manager_(manager), port_(port) {
  for (CMutexThread* m : {&recvLock_, &sendLock_, &driverLock_}) {
    m->Init(CMutexThread::kErrorChecking);
    m->SetTrace(&runtime_.trace);
  }
  const int n = runtime_.linkCount.load();
  if (n < Runtime::kMaxLinks) {
    // The pointer is stored before the count goes up, so a GetLink call that sees the new count
    // also finds the link. Past kMaxLinks a link is built but not listed.
    runtime_.links[n] = this;
    runtime_.linkCount.store(n + 1);
  }
  buildPool(rxPool_);
  buildPool(txPool_);
}

CSPtpLink::~CSPtpLink() = default;

CSPtpLink* GetLink(Runtime& runtime, int index) {
  return index >= 0 && index < runtime.linkCount.load() ? runtime.links[index] : nullptr;
}

// UNKNOWN also covers a new link, which is in neither state until its first EnterDisc.
const char* CSPtpLink::StateName(int state) {
  switch (state) {
    case kDisc:
      return "DISC";
    case kConn:
      return "CONN";
    default:
      return "UNKNOWN";
  }
}

void CSPtpLink::Trace(const char* format, ...) {
  // The class name needs its namespace here because the member function Trace hides it. Longer
  // text is cut to fit the buffer.
  char text[enginelink::Trace::kDebugPrintMax];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  runtime_.trace.Text(text);
}

// State 1 raises the alarm and 0 clears it. EnterDisc and EnterConn compare alarmState_ first, so
// repeats are not sent.
void CSPtpLink::Alarm(std::uint32_t state) {
  if (runtime_.alarm != nullptr) {
    runtime_.alarm->sendEvent(kEventInternalCommErr, kLinkAlarmInstance, state, 0);
  }
}

// ---- frame side --------------------------------------------------------------------------------

int CSPtpLink::SendFrame(const std::uint8_t* body, int n) {
  if (body == nullptr || n < kMinFrameBody || n > kMaxFrameBody) {
    return 0;
  }
  std::uint8_t wire[kMaxWireFrame];
  const std::size_t size =
      EncodeEngineLinkFrame(std::span<const std::uint8_t>(body, static_cast<std::size_t>(n)), wire);
  // The frame is encoded before the lock is taken; the lock keeps the bytes of two frames from
  // mixing on the port.
  MutexHold hold(driverLock_);
  if (port_ != nullptr) {
    port_->Write(wire, static_cast<int>(size));
  }
  // The result 1 says that the body had a valid size, not that the port took it. A data frame lost
  // here is sent again by Tick.
  return 1;
}

// Returns the number of frames stored; when that is 0, it returns -1 if a frame error was counted
// during the call and 0 if not.
int CSPtpLink::ReceiveBytes(const std::uint8_t* bytes, int n) {
  const std::int32_t errorsBefore = rx_.frameErrors;
  int stored = 0;
  for (int i = 0; i < n; ++i) {
    if (rx_.Push(bytes[i]) == FrameReceiver::Step::kFrame) {
      // StoreFrame copies out of the receiver's own buffer, so it must run before the next byte is
      // pushed. Stored then tells the receiver whether the frame was kept.
      const bool ok = StoreFrame() == 1;
      rx_.Stored(ok);
      stored += ok ? 1 : 0;
    }
  }
  if (stored > 0) {
    return stored;
  }
  return rx_.frameErrors > errorsBefore ? -1 : 0;
}

int CSPtpLink::StoreFrame() {
  const int total = rx_.rxLength;  // body and CRC
  const int body = total - kFrameCrcBytes;
  // A bare supervisory frame has a body of 2 bytes but is stored as a full 4-byte header, hence
  // the minimum.
  CMemBlock* block = rxPool_.Alloc(std::max(body, kFrameHeaderBytes), 0);
  if (block == nullptr) {
    ++rx_.oomDropped;
    return 0;
  }
  if (total == kFrameHeaderBytes) {
    // A bare supervisory frame: control and code, with a zero length field.
    EncodeFrameHeader(FrameHeader{rx_.rxFrame[0], rx_.rxFrame[1], 0},
                      std::span<std::uint8_t>(block->Data(), static_cast<std::size_t>(block->Capacity())));
    block->SetLength(kFrameHeaderBytes);
  } else {
    FrameHeader h;
    // The length field must equal the total less 4 header and 2 CRC bytes: a total of 9 needs a
    // length of 3. A total of 5 gives -1, which no length matches.
    if (!DecodeFrameHeader(rx_.Frame(), h) || h.length != total - 6) {
      block->Release();
      return 0;
    }
    std::memcpy(block->Data(), rx_.rxFrame, static_cast<std::size_t>(body));
    block->SetLength(body);
  }
  const int w = rxWrite_.load(std::memory_order_relaxed);
  const int next = (w + 1) % kRingSlots;
  // One slot stays empty, so that equal indexes can mean an empty ring. When the ring is full the
  // new frame is dropped and its block goes back.
  if (next == rxRead_.load(std::memory_order_acquire)) {
    block->Release();
    return 0;
  }
  rxRing_[w] = block;
  // The index is published after the slot is filled; this release store pairs with the acquire
  // load in TakeReceived.
  rxWrite_.store(next, std::memory_order_release);
  return 1;
}

// Hands over the oldest block, or null when the ring is empty. The caller owns the block and must
// release it or pass it on.
CMemBlock* CSPtpLink::TakeReceived() {
  const int r = rxRead_.load(std::memory_order_relaxed);
  if (r == rxWrite_.load(std::memory_order_acquire)) {
    return nullptr;
  }
  CMemBlock* block = rxRing_[r];
  // The slot is cleared before the read index moves, because from then on StoreFrame may fill it
  // again.
  rxRing_[r] = nullptr;
  rxRead_.store((r + 1) % kRingSlots, std::memory_order_release);
  return block;
}

// ---- clients and sending -----------------------------------------------------------------------

int CSPtpLink::RegisterClient(std::uint8_t port, CBaseThread* thread) {
  MutexHold hold(recvLock_);
  // Finds the place that keeps clients_ in ascending port order, which FindClient's binary search
  // depends on.
  int at = 0;
  while (at < clientCount_ && clients_[at].port < port) {
    ++at;
  }
  // This check comes before the one for a full table, so a known port can get a new thread even
  // when no entry is free.
  if (at < clientCount_ && clients_[at].port == port) {
    Trace("Duplicate client for port %d\n", port);
    clients_[at].thread = thread;
    return 1;
  }
  if (clientCount_ >= kMaxClients) {
    return 0;
  }
  // Entries move from the end, so none is overwritten before it has been copied. Adding port 48 to
  // 33 and 64 moves 64 to entry 2 and uses entry 1.
  for (int i = clientCount_; i > at; --i) {
    clients_[i] = clients_[i - 1];
  }
  clients_[at] = Client{port, thread};
  ++clientCount_;
  return 1;
}

CBaseThread* CSPtpLink::FindClient(std::uint8_t port) const {
  int lo = 0;
  int hi = clientCount_ - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    if (clients_[mid].port == port) {
      return clients_[mid].thread;
    }
    if (clients_[mid].port < port) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return nullptr;
}

// Adding kRingSlots keeps the difference from going negative after the tail wraps: with the head
// in the last slot and the tail at 1, the result is 2. A frame awaiting its ACK is counted too.
int CSPtpLink::QueuedToSend() const { return (txTail_.load() - txHead_.load() + kRingSlots) % kRingSlots; }

int CSPtpLink::SendMessage(std::uint8_t port, const std::uint8_t* data, int n) {
  if (data == nullptr || n < 1 || n > kMaxFramePayload) {
    return 0;
  }
  {
    MutexHold hold(sendLock_);
    // The state is checked under the lock that EnterConn holds while it empties the ring.
    // EnterConn sets CONN afterwards, so a message accepted for the new connection is not thrown
    // out with the old ones.
    if (state_.load() != kConn) {
      return 0;
    }
    const int tail = txTail_.load(std::memory_order_relaxed);
    const int next = (tail + 1) % kRingSlots;
    if (next == txHead_.load(std::memory_order_acquire)) {
      plat::log_msg(LOG_DEBUG, "Run out of list space. Which is impossible");
      return 0;
    }
    CMemBlock* block = txPool_.Alloc(n + kFrameHeaderBytes, 0);
    if (block == nullptr) {
      plat::log_msg(LOG_DEBUG, "Run out of sending buffer");
      return 0;
    }
    const std::span<std::uint8_t> body(block->Data(), static_cast<std::size_t>(block->Capacity()));
    // The control byte carries sequence numbers that are known when the frame goes out, so
    // SendData fills it in.
    EncodeFrameHeader(FrameHeader{0, port, static_cast<std::uint16_t>(n)}, body);  // control set when sent
    std::memcpy(block->Data() + kFrameHeaderBytes, data, static_cast<std::size_t>(n));
    block->SetLength(n + kFrameHeaderBytes);
    txRing_[tail] = block;
    // SendData reads the ring without the send lock, so the block must be in its slot before the
    // new tail is visible.
    txTail_.store(next, std::memory_order_release);
  }
  if (manager_ != nullptr) {
    // Posted once the message is in the ring, so the manager finds it there. Without a manager it
    // waits for Tick or for the next ACK.
    manager_->Post(kMsgSendQueued);
  }
  return 1;
}

// Sends the block at the head of the ring and leaves it there for a resend. With retransmit 0 it
// does nothing while an ACK is outstanding.
int CSPtpLink::SendData(int retransmit) {
  if (SendEmpty()) {
    return 0;
  }
  if (awaitingAck_.load() != 0 && retransmit == 0) {
    return 0;
  }
  CMemBlock* block = txRing_[txHead_.load()];
  if (block == nullptr) {
    Trace("Internal error1 in %s\n", "SendData");
    return 0;
  }
  // Built again on each send: a resend keeps its own number but carries the current receive
  // number.
  block->Data()[0] = DataControlByte(sendSeq_.load(), recvSeq_.load());
  SendFrame(block->Data(), block->Length());
  awaitingAck_.store(1);
  if (retransmit != 0) {
    retries_.fetch_add(1);
  } else {
    retries_.store(0);
  }
  return 1;
}

void CSPtpLink::SendSupervisory(std::uint8_t code, std::atomic<std::int32_t>& counter) {
  // A RESET uses a fixed control byte, whatever the current sequence numbers are.
  const std::uint8_t control =
      code == kCodeReset ? kResetControl : SupervisoryControlByte(sendSeq_.load(), recvSeq_.load());
  const std::uint8_t body[2] = {control, code};
  SendFrame(body, 2);
  counter.fetch_add(1);
}

void CSPtpLink::SendAck() { SendSupervisory(kCodeAck, counters_.ackSent); }
void CSPtpLink::SendNak() { SendSupervisory(kCodeNak, counters_.nakSent); }
void CSPtpLink::SendPing() { SendSupervisory(kCodePing, counters_.pingSent); }
void CSPtpLink::SendReset() { SendSupervisory(kCodeReset, counters_.resetSent); }

// ---- states ------------------------------------------------------------------------------------

void CSPtpLink::EnterDisc() {
  // Numbers 1/1 belong to the connect exchange; data starts at 2. Queued messages stay in the ring
  // until EnterConn discards them.
  sendSeq_.store(1);
  recvSeq_.store(1);
  // The exchange returns the old state, so entering DISC again resets the numbers without another
  // trace or log line.
  const int was = state_.exchange(kDisc);
  awaitingAck_.store(0);
  if (was != kDisc) {
    Trace("Enter DISC state\n");
    plat::log_msg(LOG_DEBUG, "Serial PTP disconnected");
  }
  if (alarmState_.load() != 1) {
    Alarm(1);
    alarmState_.store(1);
  }
}

void CSPtpLink::EnterConn() {
  sendSeq_.store(2);
  recvSeq_.store(2);
  awaitingAck_.store(0);
  idleTicks_.store(0);
  if (state_.load() != kConn) {
    Trace("Enter CONN state\n");
    counters_.connectCount.fetch_add(1);
    {
      // Senders append under the send lock; emptying the ring and the pool takes it too.
      MutexHold hold(sendLock_);
      txHead_.store(0);
      txTail_.store(0);
      std::fill(std::begin(txRing_), std::end(txRing_), nullptr);
      // Reset takes back the blocks as a whole, which is why the slots are cleared without
      // releasing each one.
      txPool_.Reset();
    }
    plat::log_msg(LOG_DEBUG, "Serial PTP connected");
  }
  // Set last, because SendMessage accepts messages as soon as it sees CONN.
  state_.store(kConn);
  if (alarmState_.load() != 0) {
    Alarm(0);
    alarmState_.store(0);
  }
}

// ---- received frames ---------------------------------------------------------------------------

void CSPtpLink::ProcessFrames() {
  // Each block is released once: here, or by the client that receives it.
  while (CMemBlock* block = TakeReceived()) {
    FrameHeader h;
    DecodeFrameHeader(std::span<const std::uint8_t>(block->Data(), static_cast<std::size_t>(block->Length())), h);
    const std::uint8_t c = h.control;
    // Control bits 3 to 5 hold the sender's number and bits 0 to 2 its receive number. For 0x92,
    // binary 10 010 010, both are 2.
    if (h.length != 0 && (c & kControlKindMask) == kDataControl) {
      const std::uint8_t seq = (c >> 3) & 7;
      const std::uint8_t r = recvSeq_.load();
      if (seq == r) {
        idleTicks_.store(0);
        // The number moves on before the ACK is built, so taking frame 2 is answered with receive
        // number 3. The ACK goes out even if no client has the port.
        recvSeq_.store(NextSeq(r));
        SendAck();
        counters_.payloadFrames.fetch_add(1);
        if (h.port != kEngineTextPort) {
          block->SetOffset(kPayloadOffset);
          block->SetLength(h.length);
          if (CBaseThread* client = FindClient(h.port)) {
            // The client now owns the block, with offset and length set to the payload, and must
            // release it.
            client->OnFrame(block);
          } else {
            Trace("No client find for port 0x%X\n", h.port);
            block->Release();
          }
        } else {
          // The payload has no terminator, so the length limits what is printed.
          Trace("Recv on port 255: %.*s\n", static_cast<int>(h.length),
                reinterpret_cast<const char*>(block->Data() + kPayloadOffset));
          block->Release();
        }
      } else {
        // With 3 expected, a frame numbered 2 is a repeat. Other numbers are dropped without an
        // answer.
        if (NextSeq(seq) == r) {
          SendAck();  // a repeat of the frame already taken: acknowledge it again
        }
        block->Release();
      }
    } else if (h.length != 0) {
      SendNak();
      block->Release();
    } else {
      if ((c & kControlKindMask) == kSupervisoryControl) {
        // In a supervisory frame the port byte holds the code.
        switch (h.port) {
          case kCodeNak:
            idleTicks_.store(0);
            counters_.nakReceived.fetch_add(1);
            OnNak();
            break;
          case kCodeReset:
            idleTicks_.store(0);
            counters_.resetReceived.fetch_add(1);
            OnReset();
            break;
          case kCodePing:
            idleTicks_.store(0);
            counters_.pingReceived.fetch_add(1);
            OnPing();
            break;
          case kCodeAck:
            idleTicks_.store(0);
            counters_.ackReceived.fetch_add(1);
            OnAck((c >> 3) & 7, c & 7);
            break;
          default:
            break;
        }
      }
      block->Release();
    }
  }
}

void CSPtpLink::OnAck(int s, int r) {
  const int state = state_.load();
  if (state == kDisc) {
    if (s == 1 && r == 1) {
      // The ACK must go out before EnterConn, while the numbers are still 1/1; afterwards it would
      // carry 2/2.
      SendAck();
      EnterConn();
    }
    return;
  }
  if (state != kConn) {
    return;
  }
  const std::uint8_t sendSeq = sendSeq_.load();
  // These acknowledge nothing new: the connect ACK repeated, or a receive number equal to the
  // current send number or one behind it. With send number 2, receive numbers 2 and 1 end here.
  if ((s == 1 && r == 1) || r == sendSeq || NextSeq(static_cast<std::uint8_t>(r)) == sendSeq) {
    return;
  }
  // The one number left is the successor. With send number 2 that is 3; a 4 means the two sides
  // disagree, so the link starts over.
  if (r != NextSeq(sendSeq)) {
    plat::log_msg(LOG_DEBUG, "EnterDisc-4");
    EnterDisc();
    SendReset();
    return;
  }
  if (awaitingAck_.load() == 0) {
    plat::log_msg(LOG_DEBUG, "EnterDisc-5");
    EnterDisc();
    SendReset();
    return;
  }
  // Cleared first, because SendData(0) below refuses to send while an ACK is outstanding.
  awaitingAck_.store(0);
  if (!SendEmpty()) {
    const int head = txHead_.load();
    if (CMemBlock* done = txRing_[head]) {
      done->Release();
    }
    txRing_[head] = nullptr;
    txHead_.store((head + 1) % kRingSlots);
    // The head and the send number both move on before the next frame goes out under the new
    // number.
    sendSeq_.store(static_cast<std::uint8_t>(r));
    SendData(0);
  }
}

void CSPtpLink::OnNak() {
  if (state_.load() != kConn) {
    return;
  }
  const int retries = retries_.load();
  // A NAK causes a resend while the count is at most 9; from 10 on, resending is left to Tick.
  if (retries <= 9) {
    SendData(1);
  } else if (retries > 20) {
    plat::log_msg(LOG_DEBUG, "EnterDisc-6");
    EnterDisc();
  }
}

void CSPtpLink::OnPing() {
  // After EnterDisc the numbers are 1/1, so an ACK sent then would look like the connect ACK.
  if (state_.load() == kConn) {
    SendAck();
  }
}

void CSPtpLink::OnReset() {
  plat::log_msg(LOG_DEBUG, "EnterDisc-7");
  // Entering DISC first sets the numbers to 1/1, which the ACK must carry to be the connect ACK.
  EnterDisc();
  SendAck();
}

void CSPtpLink::ReceiverError() {
  plat::log_msg(LOG_DEBUG, "Receiver Error");
  // If frames are waiting, handling them produces the answers; a NAK goes out when there is
  // nothing to process.
  if (rxRead_.load() == rxWrite_.load()) {
    SendNak();
  } else {
    ProcessFrames();
  }
}

int CSPtpLink::Tick() {
  // Counts ticks since the last accepted frame; ProcessFrames sets it back to 0.
  const int t = idleTicks_.fetch_add(1) + 1;
  if (state_.load() == kConn) {
    if (awaitingAck_.load() != 0) {
      // The first send leaves the count at 0, so 20 ticks resend the frame and the 21st drops the
      // link.
      if (retries_.load() > 19) {
        plat::log_msg(LOG_DEBUG, "EnterDisc-1");
        EnterDisc();
      } else {
        SendData(1);
      }
    } else if (!SendEmpty()) {
      SendData(0);
    } else if (t > 15) {
      // Reached at the 16th idle tick when nothing is waiting to be sent or acknowledged. This is
      // the one path that returns -1.
      plat::log_msg(LOG_DEBUG, "EnterDisc-2");
      EnterDisc();
      return -1;
    } else if (t % 3 == 2) {
      // Pings go out at idle ticks 2, 5, 8, 11 and 14.
      SendPing();
    }
    return 0;
  }
  // The idle count is not cleared by a drop, so after one at 16 the next RESET comes at 31.
  if (t % 16 == 15) {
    plat::log_msg(LOG_DEBUG, "EnterDisc-3");
    EnterDisc();
    SendReset();
  }
  return 0;
}

// ---- status ------------------------------------------------------------------------------------

void CSPtpLink::PrintStatus(CDebugComm& out, int option) {
  if (option == 1) {
    out.Printf("Link State: %s Cnt: %d\n", StateName(state_.load()), counters_.connectCount.load());
    out.Printf("FrameError: %d CRCError: %d OOM Dropped frames: %d Received Frames: %d\n", rx_.frameErrors,
               rx_.crcErrors, rx_.oomDropped, rx_.receivedFrames);
    out.Printf("Payload Frames: %d Recv bytes: %d ResetSent: %d ResetRecv: %d\n", counters_.payloadFrames.load(),
               rx_.receivedBytes, counters_.resetSent.load(), counters_.resetReceived.load());
    out.Printf("AckSent: %d AckRecv: %d NakSent: %d NakRecv: %d PingSent: %d PingRecv: %d\n", counters_.ackSent.load(),
               counters_.ackReceived.load(), counters_.nakSent.load(), counters_.nakReceived.load(),
               counters_.pingSent.load(), counters_.pingReceived.load());
    out.Printf("Error Cases: ");
    int index = rx_.errorLogIndex;
    for (int i = 0; i < 20; ++i) {
      // Steps back from the newest entry; adding the size less one avoids a negative index. With
      // 22 entries, 3 leads to 2 and 0 leads to 21.
      index = (index + FrameReceiver::kErrorLogEntries - 1) % FrameReceiver::kErrorLogEntries;
      const FrameReceiver::ErrorEntry& e = rx_.errorLog[index];
      if (e.errorCase == 0) {
        break;
      }
      out.Printf("%d(L%d) ", e.errorCase, e.length);
      if ((i + 1) % 10 == 0) {
        out.Printf("\r\n");
      }
    }
    out.Printf("\n\n");
    out.Printf("Receiver Memory Heap:\n");
    rxPool_.Dump(out);
    out.Printf("\nSender Memory Heap:\n");
    txPool_.Dump(out);
    return;
  }
  if (option == 2) {
    // Keeps RegisterClient from moving entries while they are listed.
    MutexHold hold(recvLock_);
    out.Printf("Client number: %d\n", clientCount_);
    for (int i = 0; i < clientCount_; ++i) {
      out.Printf("%d) %02X %s\n", i, clients_[i].port,
                 clients_[i].thread != nullptr ? clients_[i].thread->GetName() : "");
    }
    return;
  }
  out.Printf("1: List Serial PTP link status\n2: Client List\n");
}

}  // namespace enginelink
