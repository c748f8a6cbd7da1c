// The client-list snapshot and the client alarms.
//
// Only the dispatcher may walk the unicast port's node list, so the management thread answers
// from a snapshot: a lock request (setLock 1) queues a rebuild (event 26) and marks it pending,
// the dispatcher fills the records (build) and posts the ready semaphore, and the count request
// (takeCount) waits for that post. While a rebuild is pending every lookup answers nothing.
//
// The client alarms: 80 when a client is added, 79 when one is dropped (with its clock
// identity), and once at second 60 the summary 83 when clients came or went during the first
// minute; nothing on the standby card or outside the Unicast addressing mode.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "korv_ptp.h"
#include "ptpstack/counting_semaphore.h"

struct PTP2_ApiState;
struct PTP2_Env_T;

namespace ptpgm {

struct HousekeepingState;

class ClientList {
 public:
  // The records the snapshot holds and hands out (indexes 1..kMaxRecords).
  static constexpr std::uint32_t kMaxRecords = 1005;
  // Lease durations shown for the Announce and Sync streams outside the Unicast mode.
  static constexpr std::uint32_t kMulticastDuration = 946080000;

  explicit ClientList(PTP2_ApiState& api);
  ClientList(const ClientList&) = delete;
  ClientList& operator=(const ClientList&) = delete;
  ~ClientList();

  // The seconds counter the alarms read (the timer thread's housekeeping).
  void attachHousekeeping(const HousekeepingState* housekeeping) { housekeeping_ = housekeeping; }

  // Management thread: at server start, and at its end (which releases a waiting count).
  void init();
  void destroy();

  // 1 queues a rebuild (engine running, none pending); 0 does nothing.
  void setLock(std::uint8_t flag);
  // Dispatcher: event 26.
  void build(PTP2_Env_T* env);
  // The count of the pending rebuild (waiting for it), else the live client count.
  std::uint32_t takeCount();
  void rebuild();
  // force, or the start-up queued a static client: rebuild.
  void refresh(std::uint8_t force, bool staticQueued);

  // 1-based; nullptr while pending or outside 1..kMaxRecords.
  const PtpClientRecord* entry(std::uint32_t index) const;
  // By networkProtocol: 2 IPv6 address, 4 clock identity (first 8 address bytes), 1 dotted
  // IPv4 text. nullptr while pending or when nothing matches.
  const PtpClientRecord* find(const PortAddress& key) const;
  bool contains(std::span<const std::uint8_t, 16> address) const;
  bool pending() const { return pending_.load() != 0; }

  // kind 1 ADD, 2 DROP, 0 the summary check at second 60.
  void raiseAlarm(const std::uint8_t* clockIdentity, std::uint8_t kind);

 private:
  PTP2_ApiState& api_;
  const HousekeepingState* housekeeping_ = nullptr;
  std::array<PtpClientRecord, kMaxRecords> records_{};
  std::uint32_t count_ = 0;
  std::atomic<std::uint8_t> pending_{0};
  Semaphore ready_{};
  std::uint8_t startMode_ = 0;
  std::atomic<std::uint8_t> summary_{0};
};

// Dotted IPv4 text (at most the 16 bytes given) -> address; 0 for anything else.
std::uint32_t parseIpv4Address(std::span<const std::uint8_t> text);

}  // namespace ptpgm
