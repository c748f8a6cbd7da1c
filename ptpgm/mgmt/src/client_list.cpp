// The client-list snapshot and the client alarms.
#include "ptpgm/client_list.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log.h"
#include "ptpgm/alarms.h"
#include "ptpgm/api.h"
#include "ptpgm/engine_env.h"
#include "ptpgm/housekeeping.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"

namespace ptpgm {

namespace {

constexpr std::uint8_t kUnicast = 0;
constexpr std::uint16_t kReadyMax = 4;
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
    const char c = i < n ? static_cast<char>(text[i]) : '.';
    if (c >= '0' && c <= '9') {
      part = part * 10 + static_cast<std::uint32_t>(c - '0');
      if (++digits > 3 || part > 255) {
        break;
      }
    } else if (c == '.' && digits > 0) {
      address = (address << 8) | part;
      part = 0;
      digits = 0;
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

ClientList::ClientList(PTP2_ApiState& api) : api_(api) { Semaphore_create(&ready_, 0, kReadyMax); }

ClientList::~ClientList() { (void)Semaphore_destroy(&ready_); }

void ClientList::init() {
  count_ = 0;
  pending_ = 0;
  startMode_ = PTP2_ClockItf_T_getAddressingMode();
}

void ClientList::destroy() {
  count_ = 0;
  pending_ = 0;
  (void)Semaphore_post(&ready_);
}

void ClientList::setLock(std::uint8_t flag) {
  if (flag == 0 || pending_.load() != 0 || PTP2_Api_isRunning(&api_) == 0) {
    return;
  }
  pending_ = 1;
  PTP2_EnvEvent_T event;
  PTP2_EnvEvent_T_init(&event, PTP2_EV_CLIENT_LIST);
  if (PTP2_Api_postEvent(&api_, &event, 0) == 0) {
    // Nothing will build: the count request must not wait for a post that never comes.
    pending_ = 0;
    return;
  }
  wakeDispatcher(api_.shell);
}

void ClientList::build(PTP2_Env_T* env) {
  count_ = 0;
  if (pending_.load() == 0 || env == nullptr || env->unicastPort == nullptr) {
    (void)Semaphore_post(&ready_);
    return;
  }
  const bool unicast = startMode_ == kUnicast;
  PTP2_UnicastPort_T* port = env->unicastPort;
  PTP2_ListNode_T* it = nullptr;
  PTP2_List_T_iterBegin(&port->nodes, &it);
  while (!PTP2_List_T_iterEnd(&port->nodes, it) && count_ < kMaxRecords) {
    const auto* node = reinterpret_cast<const PTP2_UnicastNode_T*>(PTP2_List_T_iterGet(&port->nodes, it));
    PTP2_List_T_iterNext(&port->nodes, &it);
    const PTP2_ClientRecord_T& r = node->record;
    const bool leased = r.duration[0] != 0 || r.duration[1] != 0 || r.duration[2] != 0 || r.duration[3] != 0;
    if (r.multicast != 0 || r.hybrid != 0 || (r.isStatic == 0 && !leased)) {
      continue;
    }
    PtpClientRecord& out = records_[count_];
    out = PtpClientRecord{};
    out.address = r.portAddress;
    std::memcpy(out.clockIdentity, r.clockIdentity, sizeof out.clockIdentity);
    out.vlanTag = r.vlanTag;
    out.isStatic = unicast ? r.isStatic : 0;
    out.isPaused = r.paused;
    out.announceGranted = unicast ? r.enabled[0] : 1;
    out.syncGranted = unicast ? r.enabled[1] : 1;
    out.delayRespGranted = r.enabled[2];
    out.reserved35 = r.enabled[3];
    out.announceLogInterval = unicast ? r.logInterval[0] : PTP2_ClockItf_T_getMcastAnnounceInterval();
    out.syncLogInterval = unicast ? r.logInterval[1] : PTP2_ClockItf_T_getMcastSyncInterval();
    out.delayRespLogInterval = unicast ? r.logInterval[2] : PTP2_ClockItf_T_getMcastDelayRespInterval();
    out.reserved39 = static_cast<std::uint8_t>(r.logInterval[3]);
    out.announceDuration = unicast ? r.duration[0] : kMulticastDuration;
    out.syncDuration = unicast ? r.duration[1] : kMulticastDuration;
    out.delayRespDuration = r.duration[2];
    out.reserved52 = r.duration[3];
    ++count_;
  }
  (void)Semaphore_post(&ready_);
}

std::uint32_t ClientList::takeCount() {
  if (pending_.load() == 0) {
    std::uint32_t live = 0;
    (void)PTP2_Api_getClientCount(&api_, &live);
    return live;
  }
  while (Semaphore_wait(&ready_) != 0) {
  }
  const std::uint32_t n = count_;
  pending_ = 0;
  return n;
}

void ClientList::rebuild() {
  if (pending_.load() != 0) {
    return;
  }
  setLock(1);
  (void)takeCount();
  setLock(0);
}

void ClientList::refresh(std::uint8_t force, bool staticQueued) {
  if (force != 0 || staticQueued) {
    rebuild();
  }
}

const PtpClientRecord* ClientList::entry(std::uint32_t index) const {
  if (pending_.load() != 0 || index == 0 || index > kMaxRecords) {
    return nullptr;
  }
  return &records_[index - 1];
}

const PtpClientRecord* ClientList::find(const PortAddress& key) const {
  if (pending_.load() != 0) {
    return nullptr;
  }
  std::uint32_t ipv4 = 0;
  if (key.networkProtocol == kProtoIpv4Text) {
    ipv4 = parseIpv4Address(key.address);
    if (ipv4 == 0) {
      return nullptr;
    }
  } else if (key.networkProtocol != kProtoIpv6 && key.networkProtocol != kProtoClockIdentity) {
    return nullptr;
  }
  for (std::uint32_t i = 0; i < count_; ++i) {
    const PtpClientRecord& r = records_[i];
    switch (key.networkProtocol) {
      case kProtoIpv6:
        if (std::memcmp(r.address.address, key.address, 16) == 0) {
          return &r;
        }
        break;
      case kProtoClockIdentity:
        if (std::memcmp(r.clockIdentity, key.address, 8) == 0) {
          return &r;
        }
        break;
      default:
        if (parseIpv4Address(r.address.address) == ipv4) {
          return &r;
        }
        break;
    }
  }
  return nullptr;
}

bool ClientList::contains(std::span<const std::uint8_t, 16> address) const {
  if (pending_.load() != 0) {
    return false;
  }
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (std::memcmp(records_[i].address.address, address.data(), 16) == 0) {
      return true;
    }
  }
  return false;
}

void ClientList::raiseAlarm(const std::uint8_t* clockIdentity, std::uint8_t kind) {
  if (api_.shell.standby.load() != 0 || startMode_ != kUnicast) {
    return;
  }
  AlarmSink& alarms = api_.deps.alarms;
  const std::uint32_t instance = api_.shell.alarmInstance;
  if (kind == 0) {
    if (summary_.load() != 0) {
      (void)alarms.sendEvent(kAlarmClientsChangedAtStart, instance, kAlarmRaise, 0);
    }
    return;
  }
  if (kind != 1 && kind != 2) {
    return;
  }
  const std::uint32_t seconds = housekeeping_ != nullptr ? getSecondsCounter(housekeeping_) : 0;
  if (seconds >= 1 && seconds <= kSummaryEnd) {
    summary_ = 1;
    return;
  }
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
