// The management request server of the grandmaster: the socket "/tmp/.gmbase<N>" (N the
// Ethernet interface number: 2, 3 or 255) that libkorv_ptp talks to, one request per
// connection, and the handler of every request id.
//
// A request is one 418-byte packet at most: request id, action (1 set, else get), status, payload
// length (16-bit big-endian each), then the payload. The handler writes status (1 done, 2 failed,
// 3 not allowed), payload length and payload into the same buffer and the reply goes back on the
// connection; some ids (0, 47, above 66, and a few refusals) are closed without a reply. After
// the reply some handlers ask for more: the static clients queued again (result 3) or the
// dispatcher woken and given a head start (results 4 and 5).
//
// The server thread runs the platform's event loop: a connection that sends nothing before its
// deadline is closed without costing the others. While the engine's ticks are disabled (start-up,
// a state transfer in progress) connections wait in the listen backlog.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "mgmt/state_files.h"
#include "ptpgm/address.h"
#include "ptpgm/client_list.h"
#include "ptpgm/param_source.h"

struct PTP2_ApiState;

namespace ptpgm {

class StartupModule;
class DaemonLinks;

inline constexpr std::size_t kMgmtPacketMax = 418;
inline constexpr std::size_t kMgmtHeader = 8;
inline constexpr std::size_t kMgmtPayloadMax = kMgmtPacketMax - kMgmtHeader;

// The only files requests 33 and 34 may name (the state-transfer files of the two engines).
using mgmt::kStateTransferFiles;

// A thread loop counter of request 42 that lives outside the shell state: its reading (the low
// 16 bits) and its reset, which the server does when it starts.
struct LoopCounter {
  std::function<std::uint16_t()> read;
  std::function<void()> clear;
};

// What the handlers reach besides the engine control interface and the clock interface. Any of
// them may be null (tests); the requests that need a missing one fail with status 2.
struct MgmtLinks {
  // The start-up module with its interface table.
  StartupModule* startup = nullptr;
  ParamSource* params = nullptr;
  DaemonLinks* links = nullptr;
  // The MAC-learning counters of request 55 (ICMPv6 echo replies, Signaling frames, cache hits,
  // misses, full events), and request 42's counters of the client MAC thread's passes and of the
  // frames the port receive thread handed on (0 while unbound).
  std::function<void(std::uint32_t out[5])> macCounters;
  LoopCounter clientMacLoops;
  LoopCounter receiveLoops;
};

// Request 15's command line: the clock identity's bytes in hexadecimal without zero padding, the
// address's text and the VLAN id (its low 13 bits).
std::string addClientCommand(const std::array<std::uint8_t, 8>& clockIdentity, ConstAddressSpan address,
                             std::uint16_t vlan);

class MgmtServer {
 public:
  // A connection that sends no request within this card time is closed.
  static constexpr int kConnectionDeadlineMs = 2000;

  MgmtServer(PTP2_ApiState& api, ClientList& clients, MgmtLinks links = {});
  MgmtServer(const MgmtServer&) = delete;
  MgmtServer& operator=(const MgmtServer&) = delete;

  // "/tmp/.gmbase<N>" (a card path).
  std::string socketPath() const;

  // The management thread: serves until the shell's stop flag is set.
  void run();
  // Shutdown: connects to the own socket and sends the 8 zero bytes of request 0. 0 or -1;
  // 0 at once when the server has already left its loop.
  int wake();

  // One received request (received bytes at the front of buf): the handler's result code
  // (0 no reply, 1 reply, 3..5 reply and a post-action). The reply is in buf.
  int handle(std::span<std::uint8_t, kMgmtPacketMax> buf, std::size_t received);
  // The post-action of a result code, after the connection was closed.
  void postAction(int result);
  // Zeroes the thread loop counters of request 42 (the two reserved words are always 0).
  void resetThreadCounters();

  PTP2_ApiState& api() { return api_; }
  ClientList& clients() { return clients_; }
  MgmtLinks& links() { return links_; }

 private:
  void serve(int conn);
  // The client re-read after a role change to active (post-action 3) runs on a thread of its own
  // while the server runs (see run()).
  void refreshLoop();
  void queueRefresh();

  PTP2_ApiState& api_;
  ClientList& clients_;
  MgmtLinks links_;
  std::atomic<bool> serving_{false};
  std::mutex refreshMutex_;
  std::condition_variable refreshCv_;
  int refreshRequests_ = 0;
  bool refreshStop_ = false;
  bool refresherRunning_ = false;
  std::uint8_t buffer_[kMgmtPacketMax] = {};
};

}  // namespace ptpgm
