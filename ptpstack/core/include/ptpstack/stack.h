// The objects of one daemon's PTP stack, and the one binding through which the stack's plain
// functions reach them.
//
// The stack's operations keep their plain names and signatures (PTP2_Api_postEvent,
// PTP2_ClockItf_T_getDscp, PTP2_PortItf_T_send ...): they carry no handle. A daemon's main
// creates its daemon hooks, clock interface and port interface, and binds them here once, for
// the life of its run; every plain function then works on those objects. Tests create fresh
// objects per case and bind them for the case's scope, so nothing is left to reset.
//
// A binding names the objects it provides; the members it leaves null keep what an enclosing
// binding provides. Bind before the stack's threads start and unbind after they end.
#pragma once

namespace ptp2 {

class DaemonApi;
class ClockItf;
namespace net {
class PortItf;
}

struct StackObjects {
  DaemonApi* api = nullptr;
  ClockItf* clock = nullptr;
  net::PortItf* port = nullptr;
};

// Binds the objects for its scope and restores the previous binding at its end.
class StackBinding {
 public:
  explicit StackBinding(const StackObjects& objects);
  ~StackBinding();
  StackBinding(const StackBinding&) = delete;
  StackBinding& operator=(const StackBinding&) = delete;

 private:
  StackObjects previous_;
};

// The bound objects. Without a bound daemon the defaults of DaemonApi answer (environment not
// running, no interfaces); the clock and port interfaces must be bound before use (the process
// ends with a message otherwise).
StackObjects boundObjects();
DaemonApi& boundDaemonApi();
ClockItf& boundClockItf();
net::PortItf& boundPortItf();

}  // namespace ptp2
