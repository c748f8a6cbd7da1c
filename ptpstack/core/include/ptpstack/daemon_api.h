// What the PTP stack calls in the daemon that runs it: whether the protocol environment runs,
// its tick switch, its event queue, the time-properties refresh, a few default data-set values,
// the Sync and Delay_Resp corrections, and its interface table.
//
// The stack calls the plain functions below (PTP2_Api_postEvent, getIfaceName ...); each one
// forwards to the DaemonApi of the stack's binding (ptpstack/stack.h). The daemon's main binds its
// own implementation; tests bind a double (ptpstack/testing/fake_daemon_api.h). With none bound,
// the defaults of the DaemonApi base class answer: environment not running, ticks off, events
// refused, no interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "ptpstack/message.h"
#include "ptpstack/stack.h"

// One event of the daemon's environment queue (copied by value into and out of the queue).
struct PTP2_EnvEvent_T {
  std::uint32_t eventType;  // 0: frame on interface 0; 42: frame on the other interfaces; ...
  PTP2_Message message;     // the frame, a command text or a management payload
  std::uint32_t id;         // interface index of a received frame
  std::uint32_t value;      // the event's argument
  std::uint32_t reserved;
};

inline constexpr std::uint32_t PTP2_ENV_EVENT_FRAME = 0;
inline constexpr std::uint32_t PTP2_ENV_EVENT_UNICAST_FRAME = 42;
inline constexpr std::uint32_t PTP2_ENV_EVENT_REFRESH_TIME_PROPERTIES = 9;

// Interface table entries 0 (the PTP interface), 1 (the base interface), then the VLANs; the
// number of entries is a constant of the daemon's build.
inline constexpr std::size_t PTP2_IFACE_NAME_MIN = 16;

// Sets eventType, clears id, value and reserved, and clears the message descriptor.
void PTP2_EnvEvent_T_init(PTP2_EnvEvent_T* event, std::uint32_t type);

namespace ptp2 {

class DaemonApi {
 public:
  virtual ~DaemonApi() = default;
  // 1 when the environment is initialised and the PTP port enabled.
  virtual int isRunning() { return 0; }
  // 0 while the daemon holds its engine idle.
  virtual int isTickEnabled() { return 0; }
  // 1 when queued; 0 when refused (the message buffer then stays with the caller).
  virtual int postEvent(const PTP2_EnvEvent_T* /*event*/, std::uint8_t /*droppable*/) { return 0; }
  // Posts the refresh of the time-properties data set and the templates; 1 posted, 0 not running.
  virtual int refreshTimeProperties(std::int16_t /*flag*/) { return 0; }
  // Default data-set values: 1 and the value written when running and out is not null.
  virtual int getPriority1(std::uint8_t* /*out*/) { return 0; }
  virtual int getPriority2(std::uint8_t* /*out*/) { return 0; }
  virtual int getDomain(std::uint8_t* /*out*/) { return 0; }
  virtual std::int32_t getSyncCorrectionValue() { return 0; }
  virtual std::int32_t getDelayCorrectionValue() { return 0; }
  // The interface table. Each returns 0, or -1 for an index past the daemon's table (or an entry
  // that is not configured, as each operation says).
  virtual int getIfaceCount(std::uint16_t* count) {
    *count = 0;
    return 0;
  }
  virtual int getIfaceName(std::uint16_t /*index*/, std::span<char> /*name*/) { return -1; }
  virtual int getIfaceIpAddr(std::uint16_t /*index*/, std::span<std::uint8_t, 16> /*addr*/) { return -1; }
  virtual int getIfaceVlan(std::uint16_t /*index*/, std::uint16_t* /*vlanId*/, std::uint16_t* /*priority*/) {
    return -1;
  }
  // An IPv4 build's table holds its addresses as dotted texts: the NUL-terminated text of an
  // entry in use (at most 15 characters), else -1.
  virtual int getIfaceIpv4Addr(std::uint16_t /*index*/, std::span<char> /*text*/) { return -1; }
  // The name of the interface that carries PTP ("" until the daemon records it).
  virtual const char* ptpIfaceName() { return ""; }
  virtual int reflectorMode() { return 0; }
  // The daemon's -d switch.
  virtual int debugMode() { return 0; }
};

// A test's stack for one scope: binds the daemon implementation and, where no clock interface is
// bound yet, a fresh one of its own (of the stack tests' build, ptpstack/testing/test_clock.h).
class ScopedDaemonApi {
 public:
  explicit ScopedDaemonApi(DaemonApi& api);
  ~ScopedDaemonApi();
  ScopedDaemonApi(const ScopedDaemonApi&) = delete;
  ScopedDaemonApi& operator=(const ScopedDaemonApi&) = delete;

 private:
  std::unique_ptr<ClockItf> clock_;
  StackBinding binding_;
};

}  // namespace ptp2

int PTP2_Api_isRunning();
int PTP2_Api_isTickEnabled();
int PTP2_Api_postEvent(const PTP2_EnvEvent_T* event, std::uint8_t droppable);
int PTP2_Api_refreshTimeProperties(std::int16_t flag);
int PTP2_Api_getPriority1(std::uint8_t* out);
int PTP2_Api_getPriority2(std::uint8_t* out);
int PTP2_Api_getDomain(std::uint8_t* out);
std::int32_t PTP2_Api_getSyncCorrectionValue();
std::int32_t PTP2_Api_getDelayCorrectionValue();
int getIfaceCount(std::uint16_t* count);
// Copies the NUL-terminated name of an entry into name (at least 16 characters).
int getIfaceName(std::uint16_t index, std::span<char> name);
int getIfaceIpAddr(std::uint16_t index, std::span<std::uint8_t, 16> addr);
int getIfaceVlan(std::uint16_t index, std::uint16_t* vlanId, std::uint16_t* priority);
// Copies the dotted address text of an IPv4 build's entry into text (at least 16 characters).
int getIfaceIpv4Addr(std::uint16_t index, std::span<char> text);
const char* ptpIfaceName();
int reflectorMode();
int debugMode();
