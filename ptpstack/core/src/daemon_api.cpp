#include "ptpstack/daemon_api.h"

#include <atomic>

namespace ptp2 {
namespace {

DaemonApi default_api;
std::atomic<DaemonApi*> installed{nullptr};

}  // namespace

void setDaemonApi(DaemonApi* api) { installed.store(api, std::memory_order_release); }

DaemonApi& daemonApi() {
  DaemonApi* api = installed.load(std::memory_order_acquire);
  return api != nullptr ? *api : default_api;
}

}  // namespace ptp2

void PTP2_EnvEvent_T_init(PTP2_EnvEvent_T* event, std::uint32_t type) {
  event->eventType = type;
  event->id = 0;
  event->value = 0;
  event->reserved = 0;
  PTP2_Message_init(&event->message);
}

int PTP2_Api_isRunning() { return ptp2::daemonApi().isRunning(); }
int PTP2_Api_isTickEnabled() { return ptp2::daemonApi().isTickEnabled(); }
int PTP2_Api_postEvent(const PTP2_EnvEvent_T* event, std::uint8_t droppable) {
  return ptp2::daemonApi().postEvent(event, droppable);
}
int PTP2_Api_refreshTimeProperties(std::int16_t flag) { return ptp2::daemonApi().refreshTimeProperties(flag); }
int PTP2_Api_getPriority1(std::uint8_t* out) { return ptp2::daemonApi().getPriority1(out); }
int PTP2_Api_getPriority2(std::uint8_t* out) { return ptp2::daemonApi().getPriority2(out); }
int PTP2_Api_getDomain(std::uint8_t* out) { return ptp2::daemonApi().getDomain(out); }
std::int32_t PTP2_Api_getSyncCorrectionValue() { return ptp2::daemonApi().getSyncCorrectionValue(); }
std::int32_t PTP2_Api_getDelayCorrectionValue() { return ptp2::daemonApi().getDelayCorrectionValue(); }
int getIfaceCount(std::uint16_t* count) { return ptp2::daemonApi().getIfaceCount(count); }
int getIfaceName(std::uint16_t index, std::span<char> name) { return ptp2::daemonApi().getIfaceName(index, name); }
int getIfaceIpAddr(std::uint16_t index, std::span<std::uint8_t, 16> addr) {
  return ptp2::daemonApi().getIfaceIpAddr(index, addr);
}
int getIfaceVlan(std::uint16_t index, std::uint16_t* vlanId, std::uint16_t* priority) {
  return ptp2::daemonApi().getIfaceVlan(index, vlanId, priority);
}
const char* ptpIfaceName() { return ptp2::daemonApi().ptpIfaceName(); }
int reflectorMode() { return ptp2::daemonApi().reflectorMode(); }
int debugMode() { return ptp2::daemonApi().debugMode(); }
