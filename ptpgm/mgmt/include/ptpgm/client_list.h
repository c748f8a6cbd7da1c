// The client-list snapshot and the client alarms.
//
// The snapshot lists every client with a lease or configured (pseudo-nodes are not listed), at
// most kMaxRecords; a reflector node shows Sync and Delay_Resp granted whatever its grants, since
// the packet engine serves it both.
//
// Only the dispatcher may walk the unicast port's node list, so the management requests answer
// from a snapshot. Every rebuild queues event 26 carrying a number of its own; the dispatcher
// walks the list into a buffer of its own and then publishes the records, the count and the
// number it built under the snapshot's lock, so a reader always sees one whole build. Rebuilds
// from several threads (the management thread and the re-read after a role change) each wait
// for a build of their own request or a later one, never for another one's.
//
// The report walk: a lock request (setLock 1) queues a rebuild and holds it pending until the
// count request (takeCount) has waited for it and taken its count; meanwhile the walk's lookups
// (entry, find) answer nothing. contains answers from the last whole build at any time.
// Every wait for a build also ends when the daemon stops: the dispatcher no longer builds then.
//
// The client alarms: 80 when a client is added, 79 when one is dropped (with its clock
// identity), and once at second 60 the summary 83 when clients came or went during the first
// minute; nothing on the standby card or outside the Unicast addressing mode.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "korv_ptp.h"
#include "ptpgm/address.h"

struct PTP2_ApiState;
struct PTP2_Env_T;

namespace ptpgm {

struct HousekeepingState;

class ClientList {
 public:
  // The records the snapshot holds and hands out (indexes 1..kMaxRecords).
  static constexpr std::uint32_t kMaxRecords = BuildTraits::kClientBound;
  // Lease durations shown for the Announce and Sync streams outside the Unicast mode.
  static constexpr std::uint32_t kMulticastDuration = 946080000;

  explicit ClientList(PTP2_ApiState& api);
  ClientList(const ClientList&) = delete;
  ClientList& operator=(const ClientList&) = delete;
  ~ClientList();

  // The seconds counter the alarms read (the timer thread's housekeeping).
  void attachHousekeeping(const HousekeepingState* housekeeping) { housekeeping_ = housekeeping; }

  // Management thread: at server start, and at its end (which releases every waiting rebuild).
  void init();
  void destroy();

  // 1 queues the report walk's rebuild (engine running, none pending); 0 does nothing.
  void setLock(std::uint8_t flag);
  // Dispatcher: event 26 with the rebuild number it carries.
  void build(PTP2_Env_T* env, std::uint32_t request);
  // The count of the walk's pending rebuild (waiting for it), else the live client count.
  std::uint32_t takeCount();
  // Queues a rebuild and waits until the dispatcher has built it (or the daemon stops).
  void rebuild();
  // force, or the start-up queued a static client: rebuild.
  void refresh(std::uint8_t force, bool staticQueued);

  // 1-based copies; nothing while the walk's rebuild is pending or outside 1..kMaxRecords.
  std::optional<PtpClientRecord> entry(std::uint32_t index) const;
  // By networkProtocol: 2 IPv6 address, 4 clock identity (first 8 address bytes), 1 dotted
  // IPv4 text. Nothing while the walk's rebuild is pending or when nothing matches.
  std::optional<PtpClientRecord> find(const PortAddress& key) const;
  bool contains(ConstAddressSpan address) const;
  // The walk's rebuild is queued and its count not yet taken.
  bool pending() const;

  // kind 1 ADD, 2 DROP, 0 the summary check at second 60.
  void raiseAlarm(const std::uint8_t* clockIdentity, std::uint8_t kind);

 private:
  using Records = std::array<PtpClientRecord, kMaxRecords>;

  // Queues event 26 with a new rebuild number (caller holds mutex_): the number, 0 when the
  // engine does not run or the queue refused it (nothing will be built).
  std::uint32_t queueBuild();
  // Waits until rebuild `request` (or a later one) is built, the list is destroyed or the daemon
  // stops (caller holds mutex_ in lock). True when it was built.
  bool waitBuilt(std::unique_lock<std::mutex>& lock, std::uint32_t request);

  PTP2_ApiState& api_;
  const HousekeepingState* housekeeping_ = nullptr;
  // The dispatcher's own buffer, filled before a build is published.
  Records walk_{};

  mutable std::mutex mutex_;
  std::condition_variable builtCv_;
  // Under mutex_: the published snapshot. Records past count_ keep what a longer build left.
  Records records_{};
  std::uint32_t count_ = 0;
  std::uint32_t requested_ = 0;  // the last rebuild number handed out
  std::uint32_t built_ = 0;      // the last rebuild number published
  bool walkPending_ = false;     // the report walk's rebuild, until its count is taken
  std::uint32_t walkRequest_ = 0;
  bool closed_ = false;  // destroyed: no wait for a build

  std::atomic<std::uint8_t> startMode_{0};
  std::atomic<std::uint8_t> summary_{0};
};

// Dotted IPv4 text (at most the 16 bytes given) -> address; 0 for anything else.
std::uint32_t parseIpv4Address(std::span<const std::uint8_t> text);

}  // namespace ptpgm
