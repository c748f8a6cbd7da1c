// The timing engine of a simulated card on the far side of its serial port: a pseudo-terminal
// whose slave the card path "/dev/ttyS1" leads to, and the engine's side of the link protocol on
// its master.
//
// The engine answers RESET with ACK 1/1 and connects on the daemon's ACK 1/1 (S = R = 2), takes
// the daemon's data frames in sequence and acknowledges each (a repeat again), answers PING with
// an ACK and NAK by sending its outstanding frame again, and sends its own data frames one at a
// time, again after a second without their ACK. Its R is always the daemon's S or its successor.
//
// A control socket ("/tmp/.rtesim_ctl" below the card root, one command line per connection, the
// answer read to its end) lets tests and a person drive it and inject faults:
//   send PORT HEX      queue a payload for the daemon on PORT
//   received           the payloads taken from the daemon, one "PORT HEX" line each
//   status             "state CONN|DISC S s R r sent n"
//   drop-acks N        do not send the next N acknowledgements of data frames
//   delay-acks MS      hold acknowledgements of data frames for MS milliseconds (0: off)
//   corrupt-crc N      corrupt the CRC of the next N frames sent
//   nak | reset | ping send that frame now (reset also disconnects the engine)
//   silent on|off      fall silent: read and ignore everything, send nothing
//
// Behind the link it runs the engine's side of the route thread's messages: value gets (304) and
// sets (305) on port 64 are answered on port 48 from a value table (every value 0 until set;
// value 1 is the running program version), program file blocks (336) on port 96 are taken in
// order and acknowledged, and setting value 3 to 2 starts the program last taken whole, whose
// header version then becomes value 1. File blocks are not listed by "received".
//   value ID I1 I2 [V] read (its number) or set a value of the table
//   reply-status ID S  answer gets and sets of ID with status S (0: the default)
//   refuse-block N     refuse the Nth file block from now (status 0)
//   silent-blocks on|off  take file blocks without acknowledging them
//   image              "blocks B bytes N sha256 HEX version V" of the program taken last
//   notice CODE STATE INSTANCE  send a notice (256) on port 64
//   pace BYTES_PER_S   take the daemon's bytes no faster than a serial line of that rate
//                      (38400 baud: 3840; 0: at once)
// Every command answers "ok" (or its text) or "error: ...".
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "enginelink/frame.h"
#include "platform/fd.h"

namespace rtesim {

inline constexpr const char* kEngineControlPath = "/tmp/.rtesim_ctl";

class PtyEngine {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // version: the program version the engine runs at start (value 1).
  explicit PtyEngine(std::uint32_t version = 0);
  ~PtyEngine();
  PtyEngine(const PtyEngine&) = delete;
  PtyEngine& operator=(const PtyEngine&) = delete;

  // Opens the pseudo-terminal, makes the card path lead to it and binds the control socket.
  bool Open(const std::string& device = "/dev/ttyS1");
  bool Start();
  void Stop();

  // One control command (what the socket runs).
  std::string Command(const std::string& line);

 private:
  struct HeldAck {
    Bytes body;
    std::int64_t dueMs;
  };

  void Run();
  void OnBytes(const std::uint8_t* bytes, std::size_t n);
  void OnFrame(const Bytes& body);
  void OnData(std::uint8_t control, std::uint8_t port, const Bytes& payload);
  void SendBody(const Bytes& body);
  void SendSupervisory(std::uint8_t code);
  void SendAckOfData();
  void SendNextData(bool again);
  void ServeControl();
  void Timers();
  void OnEngineMessage(std::uint8_t port, const Bytes& payload);
  void OnFileBlock(const Bytes& payload);
  void Queue(std::uint8_t port, Bytes payload);
  std::string EngineCommand(const std::vector<std::string>& words);

  plat::UniqueFd master_;
  plat::UniqueFd control_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // everything below; the loop thread and in-process commands share it
  enginelink::FrameReceiver rx_;
  bool connected_ = false;
  std::uint8_t sendSeq_ = 1;
  std::uint8_t recvSeq_ = 1;
  std::deque<std::pair<std::uint8_t, Bytes>> outbox_;
  bool outstanding_ = false;
  std::int64_t resendDueMs_ = 0;
  std::vector<std::pair<std::uint8_t, Bytes>> received_;
  int sentFrames_ = 0;
  int dropAcks_ = 0;
  int delayAcksMs_ = 0;
  int corruptCrc_ = 0;
  bool silent_ = false;
  std::deque<HeldAck> heldAcks_;
  // The engine's side of the route thread.
  std::map<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>, std::uint32_t> values_;
  std::map<std::uint16_t, std::int16_t> replyStatus_;
  Bytes image_;  // the program being taken
  int imageBlocks_ = 0;
  Bytes loaded_;  // the program taken whole last
  int loadedBlocks_ = 0;
  int refuseBlock_ = 0;
  bool silentBlocks_ = false;
  // Pacing: bytes read from the port wait here until the line would have carried them.
  int paceBytesPerS_ = 0;
  double lineFreeMs_ = 0;
  std::deque<std::pair<std::int64_t, Bytes>> inbound_;
};

}  // namespace rtesim
