/*
 * Forwards the C-style daemon calls to whichever daemon object is bound at the moment of the call.
 * Each forwarder looks the object up anew and keeps nothing, so a binding installed later takes
 * effect with the next call, and arguments and results pass through unchanged. Event set-up is the
 * one function that does not need the bound object.
 */
#include "ptpstack/daemon_api.h"

// An event object can be reused after this call: its old id, value and reserved contents do not
// survive, and the message is reset by its own init.
void PTP2_EnvEvent_T_init(PTP2_EnvEvent_T* event, std::uint32_t type) {
  event->eventType = type;
  event->id = 0;
  event->value = 0;
  event->reserved = 0;
  PTP2_Message_init(&event->message);
}

int PTP2_Api_isRunning() { return ptp2::boundDaemonApi().isRunning(); }
int PTP2_Api_isTickEnabled() { return ptp2::boundDaemonApi().isTickEnabled(); }
int PTP2_Api_postEvent(const PTP2_EnvEvent_T* event, std::uint8_t droppable) {
  return ptp2::boundDaemonApi().postEvent(event, droppable);
}
int PTP2_Api_refreshTimeProperties(std::int16_t flag) { return ptp2::boundDaemonApi().refreshTimeProperties(flag); }
int PTP2_Api_getPriority1(std::uint8_t* out) { return ptp2::boundDaemonApi().getPriority1(out); }
int PTP2_Api_getPriority2(std::uint8_t* out) { return ptp2::boundDaemonApi().getPriority2(out); }
int PTP2_Api_getDomain(std::uint8_t* out) { return ptp2::boundDaemonApi().getDomain(out); }
std::int32_t PTP2_Api_getSyncCorrectionValue() { return ptp2::boundDaemonApi().getSyncCorrectionValue(); }
std::int32_t PTP2_Api_getDelayCorrectionValue() { return ptp2::boundDaemonApi().getDelayCorrectionValue(); }
int getIfaceCount(std::uint16_t* count) { return ptp2::boundDaemonApi().getIfaceCount(count); }
int getIfaceName(std::uint16_t index, std::span<char> name) { return ptp2::boundDaemonApi().getIfaceName(index, name); }
int getIfaceIpAddr(std::uint16_t index, std::span<std::uint8_t, 16> addr) {
  return ptp2::boundDaemonApi().getIfaceIpAddr(index, addr);
}
int getIfaceVlan(std::uint16_t index, std::uint16_t* vlanId, std::uint16_t* priority) {
  return ptp2::boundDaemonApi().getIfaceVlan(index, vlanId, priority);
}
int getIfaceIpv4Addr(std::uint16_t index, std::span<char> text) {
  return ptp2::boundDaemonApi().getIfaceIpv4Addr(index, text);
}
const char* ptpIfaceName() { return ptp2::boundDaemonApi().ptpIfaceName(); }
int reflectorMode() { return ptp2::boundDaemonApi().reflectorMode(); }
int debugMode() { return ptp2::boundDaemonApi().debugMode(); }
