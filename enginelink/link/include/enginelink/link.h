// The link to the timing engine: a small reliable protocol over the serial frames. A connect
// handshake, 3-bit send and receive sequence numbers, exactly one unacknowledged data frame at a
// time, acknowledgements, negative acknowledgements, keep-alive pings, resets, retransmission on
// the manager's one-second tick, and a disconnected state that keeps offering a reset. Each data
// frame carries a port; client threads register for ports and get the payloads sent to them.
//
// Threads: the receiver thread feeds ReceiveBytes (frame side, receive ring's write end); the
// manager thread does everything else; any thread may SendMessage. Locks, when nested, are taken
// in this order: receive lock, send lock, driver lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "enginelink/frame.h"
#include "enginelink/mem_pool.h"
#include "enginelink/mutex.h"

namespace enginelink {

class CBaseThread;
class CDebugComm;
class CSerialPtp;
class CSPtpManager;
struct Runtime;

// Manager messages.
inline constexpr std::uint32_t kMsgFramesReady = 4625;    // frames wait in the receive ring
inline constexpr std::uint32_t kMsgReceiverError = 4626;  // frame errors, nothing stored
inline constexpr std::uint32_t kMsgSendQueued = 4627;     // a message waits in the send ring

// Alarm 19 (EVENT_INTERNAL_COMM_ERR) instance 0: raised while the link is down.
inline constexpr std::uint32_t kEventInternalCommErr = 19;
inline constexpr std::uint32_t kLinkAlarmInstance = 0;

// The port whose payloads are the engine's free text.
inline constexpr std::uint8_t kEngineTextPort = 255;

class CSPtpLink {
 public:
  static constexpr int kRingSlots = 240;
  static constexpr int kMaxClients = 20;
  static constexpr int kPayloadOffset = 4;

  enum State : std::int32_t { kUnknown = 0, kDisc = 1, kConn = 2 };

  struct Counters {
    std::atomic<std::int32_t> payloadFrames{0};
    std::atomic<std::int32_t> connectCount{0};
    std::atomic<std::int32_t> resetSent{0};
    std::atomic<std::int32_t> resetReceived{0};
    std::atomic<std::int32_t> ackReceived{0};
    std::atomic<std::int32_t> nakReceived{0};
    std::atomic<std::int32_t> pingReceived{0};
    std::atomic<std::int32_t> ackSent{0};
    std::atomic<std::int32_t> nakSent{0};
    std::atomic<std::int32_t> pingSent{0};
  };

  // Registers the link in the runtime's link registry (at most 2) and builds both pools.
  CSPtpLink(Runtime& runtime, CSPtpManager* manager, CSerialPtp* port);
  virtual ~CSPtpLink();
  CSPtpLink(const CSPtpLink&) = delete;
  CSPtpLink& operator=(const CSPtpLink&) = delete;

  static std::uint8_t NextSeq(std::uint8_t s) { return s == 7 ? 4 : static_cast<std::uint8_t>(s + 1); }
  static const char* StateName(int state);

  // ---- frame side ----
  // Sends one frame (body of 2 to 1054 bytes) under the driver lock: 1, or 0 when refused.
  int SendFrame(const std::uint8_t* body, int n);
  // The frames stored by this call; when none, -1 if frame errors were counted, else 0.
  int ReceiveBytes(const std::uint8_t* bytes, int n);
  int StoreFrame();
  // The oldest stored frame (the manager's ProcessFrames takes them so), or null.
  CMemBlock* TakeReceived();

  // ---- protocol ----
  int RegisterClient(std::uint8_t port, CBaseThread* thread);
  CBaseThread* FindClient(std::uint8_t port) const;
  // Queues a payload for the engine: 1, or 0 (not connected, bad size, no room).
  int SendMessage(std::uint8_t port, const std::uint8_t* data, int n);
  int SendData(int retransmit);
  void SendAck();
  void SendNak();
  void SendPing();
  void SendReset();
  void EnterDisc();
  void EnterConn();
  void ProcessFrames();
  void OnAck(int s, int r);
  void OnNak();
  void OnPing();
  void OnReset();
  void ReceiverError();
  int Tick();
  int GetState() const { return state_.load(); }
  void PrintStatus(CDebugComm& out, int option);

  CMutexThread& RecvLock() { return recvLock_; }
  CMutexThread& SendLock() { return sendLock_; }
  CMutexThread& DriverLock() { return driverLock_; }
  CSerialPtp* Port() const { return port_; }
  CSPtpManager* Manager() const { return manager_; }
  void SetManager(CSPtpManager* manager) { manager_ = manager; }

  // What tests and the console read.
  const FrameReceiver& Receiver() const { return rx_; }
  const Counters& Count() const { return counters_; }
  std::uint8_t SendSeq() const { return sendSeq_.load(); }
  std::uint8_t RecvSeq() const { return recvSeq_.load(); }
  int IdleTicks() const { return idleTicks_.load(); }
  int Retries() const { return retries_.load(); }
  bool AwaitingAck() const { return awaitingAck_.load() != 0; }
  int ClientCount() const { return clientCount_; }
  int AlarmState() const { return alarmState_.load(); }
  CMemHeap& RxPool() { return rxPool_; }
  CMemHeap& TxPool() { return txPool_; }
  int QueuedToSend() const;

 private:
  bool SendEmpty() const { return txHead_.load() == txTail_.load(); }
  void SendSupervisory(std::uint8_t code, std::atomic<std::int32_t>& counter);
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Alarm(std::uint32_t state);

  Runtime& runtime_;
  CMutexThread recvLock_{"LockSPtpLinkRecv"};
  CMutexThread sendLock_{"LockSPtpLinkSend"};
  CMutexThread driverLock_{"LockSPtpLinkDriver"};
  CSPtpManager* manager_;
  std::atomic<std::int32_t> state_{kUnknown};
  std::atomic<std::int32_t> alarmState_{-100};
  CSerialPtp* port_;
  CMemHeap rxPool_;
  CMemHeap txPool_;
  CMemBlock* rxRing_[kRingSlots] = {};
  std::atomic<std::int32_t> rxRead_{0};
  std::atomic<std::int32_t> rxWrite_{0};
  CMemBlock* txRing_[kRingSlots] = {};
  std::atomic<std::int32_t> txHead_{0};
  std::atomic<std::int32_t> txTail_{0};
  std::atomic<std::int32_t> awaitingAck_{0};
  std::atomic<std::int32_t> retries_{0};
  std::atomic<std::int32_t> idleTicks_{7};
  FrameReceiver rx_;
  Counters counters_;
  std::atomic<std::uint8_t> sendSeq_{1};
  std::atomic<std::uint8_t> recvSeq_{1};
  struct Client {
    std::uint8_t port = 0;
    CBaseThread* thread = nullptr;
  };
  Client clients_[kMaxClients];
  int clientCount_ = 0;
};

// The link at index (in construction order) of the runtime, or null.
CSPtpLink* GetLink(Runtime& runtime, int index);

}  // namespace enginelink
