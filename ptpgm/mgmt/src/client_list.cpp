// The client-list snapshot and the client alarms.
#include "ptpgm/client_list.h"

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/log.h"
#include "ptpgm/alarms.h"
#include "ptpgm/api.h"
#include "ptpgm/engine_env.h"
#include "ptpgm/housekeeping.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {

namespace {

// startMode_ starts at this value too, so the list behaves as in Unicast mode until init has read
// the real mode.
constexpr std::uint8_t kUnicast = 0;
// How often a wait for a build looks at the daemon's stop flag (card time).
constexpr int kStopLookMs = 50;
constexpr std::uint16_t kProtoIpv4Text = 1;
constexpr std::uint16_t kProtoIpv6 = 2;
constexpr std::uint16_t kProtoClockIdentity = 4;
constexpr std::uint32_t kSummaryEnd = 60;

}  // namespace

std::uint32_t parseIpv4Address(std::span<const std::uint8_t> text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] != 0) {
    ++n;
  }
  std::uint32_t address = 0;
  std::uint32_t part = 0;
  int digits = 0;
  int dots = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    // One pass beyond the text supplies a closing dot, so the fourth part is stored by the same
    // branch as the other three. Empty text meets that dot with no digits and fails.
    const char c = i < n ? static_cast<char>(text[i]) : '.';
    if (c >= '0' && c <= '9') {
      part = part * 10 + static_cast<std::uint32_t>(c - '0');
      // The digit limit also refuses padded parts such as "0001", whose value alone would pass.
      if (++digits > 3 || part > 255) {
        break;
      }
    } else if (c == '.' && digits > 0) {
      address = (address << 8) | part;
      part = 0;
      digits = 0;
      // The fourth dot counts only when it is the supplied one; "1.2.3.4." and "1.2.3.4.5" both
      // end up at the error.
      if (++dots == 4 && i == n) {
        return address;
      }
    } else {
      break;
    }
  }
  plat::log_msg(LOG_ERR, "Invalid input IP Address");
  return 0;
}

ClientList::ClientList(PTP2_ApiState& api) : api_(api) {}

ClientList::~ClientList() = default;

// The addressing mode is read once here, and build and raiseAlarm use that copy. The rebuild
// numbers go on counting, so an event left from an earlier run can't satisfy a later request.
void ClientList::init() {
  std::lock_guard<std::mutex> lock(mutex_);
  count_ = 0;
  walkPending_ = false;
  closed_ = false;
  startMode_ = PTP2_ClockItf_T_getAddressingMode();
}

void ClientList::destroy() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = 0;
    walkPending_ = false;
    closed_ = true;
  }
  // Waiters wake, find closed_ set in waitBuilt and give up, instead of sleeping out their time
  // slice.
  builtCv_.notify_all();
}

std::uint32_t ClientList::queueBuild() {
  if (closed_ || api_.shell.stopping() || PTP2_Api_isRunning(&api_) == 0) {
    return 0;
  }
  // Numbers go into the queue in the order they are handed out (both under mutex_), so the
  // build of one request also stands for every earlier one.
  PTP2_EnvEvent_T event;
  PTP2_EnvEvent_T_init(&event, PTP2_EV_CLIENT_LIST);
  // The number is committed only once the queue has taken the event. With requested_ at 4 the
  // event carries 5; if it is refused, requested_ stays 4 and nobody waits for a build that won't
  // come.
  event.value = requested_ + 1;
  if (PTP2_Api_postEvent(&api_, &event, 0) == 0) {
    return 0;
  }
  return ++requested_;
}

bool ClientList::waitBuilt(std::unique_lock<std::mutex>& lock, std::uint32_t request) {
  // The stop flag is set by a signal handler, which cannot notify: look at it between waits.
  const auto slice = std::chrono::milliseconds(plat::scaled_ms(kStopLookMs));
  for (;;) {
    // Checked before the stop conditions, so a build published just before shutdown still counts
    // as built.
    if (built_ >= request) {
      return true;
    }
    if (closed_ || api_.shell.stopping()) {
      return false;
    }
    (void)builtCv_.wait_for(lock, slice);
  }
}

void ClientList::setLock(std::uint8_t flag) {
  if (flag == 0) {
    return;
  }
  std::uint32_t request = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (walkPending_) {
      return;
    }
    request = queueBuild();
    if (request == 0) {
      // Nothing will build: the count request answers the live count instead of waiting.
      return;
    }
    walkPending_ = true;
    walkRequest_ = request;
  }
  // Woken after mutex_ is released, since the dispatcher needs that mutex to publish.
  wakeDispatcher(api_.shell);
}

// The walk fills walk_ without the lock, so readers are held up only for the copy. Without an
// environment or unicast port it publishes an empty list, which still releases the waiters.
void ClientList::build(PTP2_Env_T* env, std::uint32_t request) {
  std::uint32_t n = 0;
  if (env != nullptr && env->unicastPort != nullptr) {
    const bool unicast = startMode_.load() == kUnicast;
    PTP2_UnicastPort_T* port = env->unicastPort;
    PTP2_ListNode_T* it = nullptr;
    PTP2_List_T_iterBegin(&port->nodes, &it);
    while (!PTP2_List_T_iterEnd(&port->nodes, it) && n < kMaxRecords) {
      const auto* node = reinterpret_cast<const PTP2_UnicastNode_T*>(PTP2_List_T_iterGet(&port->nodes, it));
      // Advance before filtering: the continue below would otherwise visit the same node forever.
      PTP2_List_T_iterNext(&port->nodes, &it);
      const PTP2_ClientRecord_T& r = node->record;
      const bool leased = r.duration[0] != 0 || r.duration[1] != 0 || r.duration[2] != 0 || r.duration[3] != 0;
      // A static client is listed even without a lease; another needs at least one non-zero
      // duration, so 0, 300, 0, 0 is enough. Multicast and hybrid nodes are left out in either
      // case.
      if (r.multicast != 0 || r.hybrid != 0 || (r.isStatic == 0 && !leased)) {
        continue;
      }
      PtpClientRecord& out = walk_[n];
      // The slot still holds a client from an earlier build, so it is cleared before being filled.
      out = PtpClientRecord{};
      out.address = r.portAddress;
      std::memcpy(out.clockIdentity, r.clockIdentity, sizeof out.clockIdentity);
      out.vlanTag = r.vlanTag;
      out.isStatic = unicast ? r.isStatic : 0;
      out.isPaused = r.paused;
      out.announceGranted = unicast ? r.enabled[0] : 1;
      // The packet engine answers a reflector node's Delay_Req itself, with Sync and Delay_Resp.
      const bool reflector = isReflectorNode(node->build);
      out.syncGranted = unicast && !reflector ? r.enabled[1] : 1;
      out.delayRespGranted = reflector ? 1 : r.enabled[2];
      out.reserved35 = r.enabled[3];
      out.announceLogInterval = unicast ? r.logInterval[0] : PTP2_ClockItf_T_getMcastAnnounceInterval();
      out.syncLogInterval = unicast ? r.logInterval[1] : PTP2_ClockItf_T_getMcastSyncInterval();
      out.delayRespLogInterval = unicast ? r.logInterval[2] : PTP2_ClockItf_T_getMcastDelayRespInterval();
      out.reserved39 = static_cast<std::uint8_t>(r.logInterval[3]);
      out.announceDuration = unicast ? r.duration[0] : kMulticastDuration;
      out.syncDuration = unicast ? r.duration[1] : kMulticastDuration;
      out.delayRespDuration = r.duration[2];
      out.reserved52 = r.duration[3];
      ++n;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::copy_n(walk_.begin(), n, records_.begin());
    count_ = n;
    // built_ only moves forward and never beyond a number handed out. With built_ 5 and requested_
    // 7, request 6 is accepted, while 4 or 9 publishes its records but leaves built_ alone.
    if (request > built_ && request <= requested_) {
      built_ = request;
    }
  }
  builtCv_.notify_all();
}

std::uint32_t ClientList::takeCount() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (walkPending_) {
      (void)waitBuilt(lock, walkRequest_);
      // Cleared even when the wait ended without a build, so that lookups and the next setLock
      // work again.
      walkPending_ = false;
      return count_;
    }
  }
  std::uint32_t live = 0;
  (void)PTP2_Api_getClientCount(&api_, &live);
  return live;
}

void ClientList::rebuild() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint32_t request = queueBuild();
  if (request == 0) {
    return;
  }
  // The build may finish before the lock is retaken. No wake-up is lost, because waitBuilt looks
  // at built_ before it sleeps. Calling this on the dispatcher thread would block it on its own
  // build.
  lock.unlock();
  wakeDispatcher(api_.shell);
  lock.lock();
  (void)waitBuilt(lock, request);
}

void ClientList::refresh(std::uint8_t force, bool staticQueued) {
  if (force != 0 || staticQueued) {
    rebuild();
  }
}

bool ClientList::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return walkPending_;
}

std::optional<PtpClientRecord> ClientList::entry(std::uint32_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The limit is the capacity, not count_, so the caller bounds its walk by the count it took.
  if (walkPending_ || index == 0 || index > kMaxRecords) {
    return std::nullopt;
  }
  return records_[index - 1];
}

std::optional<PtpClientRecord> ClientList::find(const PortAddress& key) const {
  std::uint32_t ipv4 = 0;
  if (key.networkProtocol == kProtoIpv4Text) {
    ipv4 = parseIpv4Address(key.address);
    // Zero must not be searched for: record addresses that don't parse also yield 0 and would
    // match.
    if (ipv4 == 0) {
      return std::nullopt;
    }
  } else if (key.networkProtocol != kProtoIpv6 && key.networkProtocol != kProtoClockIdentity) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (walkPending_) {
    return std::nullopt;
  }
  for (std::uint32_t i = 0; i < count_; ++i) {
    const PtpClientRecord& r = records_[i];
    switch (key.networkProtocol) {
      case kProtoIpv6:
        if (std::memcmp(r.address.address, key.address, 16) == 0) {
          return r;
        }
        break;
      case kProtoClockIdentity:
        if (std::memcmp(r.clockIdentity, key.address, 8) == 0) {
          return r;
        }
        break;
      default:
        if (parseIpv4Address(r.address.address) == ipv4) {
          return r;
        }
        break;
    }
  }
  return std::nullopt;
}

bool ClientList::contains(ConstAddressSpan address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::uint32_t i = 0; i < count_; ++i) {
    const PortAddress& a = records_[i].address;
    AddressValue value{};
    if constexpr (BuildTraits::kNetworkProtocol == 1) {
      // The IPv4 builds' records carry the address as its dotted text.
      char text[sizeof a.address + 1] = {};
      // The buffer is one byte longer and zeroed, so text filling the whole field is still
      // terminated.
      std::memcpy(text, a.address, sizeof a.address);
      if (!Address::fromText(text, value)) {
        continue;
      }
    } else {
      std::memcpy(value.data(), a.address, Address::kBytes);
    }
    if (Address::equal(value, address)) {
      return true;
    }
  }
  return false;
}

void ClientList::raiseAlarm(const std::uint8_t* clockIdentity, std::uint8_t kind) {
  if (api_.shell.standby.load() != 0 || startMode_.load() != kUnicast) {
    return;
  }
  AlarmSink& alarms = api_.deps.alarms;
  const std::uint32_t instance = api_.shell.alarmInstance;
  if (kind == 0) {
    // summary_ is not cleared and the time is not checked here, so sending the summary once
    // depends on the caller asking once.
    if (summary_.load() != 0) {
      (void)alarms.sendEvent(kAlarmClientsChangedAtStart, instance, kAlarmRaise, 0);
    }
    return;
  }
  if (kind != 1 && kind != 2) {
    return;
  }
  const std::uint32_t seconds = housekeeping_ != nullptr ? getSecondsCounter(housekeeping_) : 0;
  // Changes in seconds 1 to 60 are only noted for the summary; at second 61 each raises its own
  // alarm. Second 0, also the reading without housekeeping, alarms at once.
  if (seconds >= 1 && seconds <= kSummaryEnd) {
    summary_ = 1;
    return;
  }
  // Without a clock identity the alarm carries eight zero bytes.
  std::uint8_t id[8] = {};
  if (clockIdentity != nullptr) {
    std::memcpy(id, clockIdentity, sizeof id);
  }
  const std::uint32_t alarm = kind == 1 ? kAlarmClientAdded : kAlarmClientDropped;
  if (alarms.sendEventWithData(alarm, instance, kAlarmRaise, id) < 0) {
    const char* text = kind == 1 ? "PTP: Error sending client ADD event" : "PTP: Error sending client DROP event";
    plat::log_msg(LOG_ERR, "%s", text);
    if (api_.shell.debug != 0) {
      std::printf("%s\n", text);
    }
  }
}

}  // namespace ptpgm
