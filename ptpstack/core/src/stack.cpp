/*
 * Keeps the process-wide pointers to the daemon API, clock and port that the stack works with. A
 * StackBinding puts its objects in place when constructed and puts the earlier ones back when
 * destroyed, so bindings must end in reverse order. Nothing here owns the objects; they must
 * outlive their binding.
 */
#include "ptpstack/stack.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "ptpstack/daemon_api.h"

namespace ptp2 {
namespace {

// Written by a binding (before the stack's threads start, after they end), read by every thread.
std::atomic<DaemonApi*> bound_api{nullptr};
std::atomic<ClockItf*> bound_clock{nullptr};
std::atomic<net::PortItf*> bound_port{nullptr};

// Answers for a stack without a daemon; it keeps no state.
DaemonApi no_daemon;

// Returns the bound object, or prints what is missing and aborts, so callers never handle null.
template <class T>
T& bound_or_end(const std::atomic<T*>& slot, const char* what) {
  T* object = slot.load(std::memory_order_acquire);
  if (object == nullptr) {
    std::fprintf(stderr, "PTP stack: no %s bound\n", what);
    std::abort();
  }
  return *object;
}

void bind(const StackObjects& objects) {
  bound_api.store(objects.api, std::memory_order_release);
  bound_clock.store(objects.clock, std::memory_order_release);
  bound_port.store(objects.port, std::memory_order_release);
}

}  // namespace

StackObjects boundObjects() {
  return StackObjects{bound_api.load(std::memory_order_acquire), bound_clock.load(std::memory_order_acquire),
                      bound_port.load(std::memory_order_acquire)};
}

StackBinding::StackBinding(const StackObjects& objects) : previous_(boundObjects()) {
  // Starting from the current set lets a binding replace just the clock, say, while a null entry
  // keeps the outer object.
  StackObjects next = previous_;
  if (objects.api != nullptr) {
    next.api = objects.api;
  }
  if (objects.clock != nullptr) {
    next.clock = objects.clock;
  }
  if (objects.port != nullptr) {
    next.port = objects.port;
  }
  bind(next);
}

StackBinding::~StackBinding() { bind(previous_); }

DaemonApi& boundDaemonApi() {
  DaemonApi* api = bound_api.load(std::memory_order_acquire);
  // Unlike the clock and the port, a missing daemon is allowed.
  return api != nullptr ? *api : no_daemon;
}

ClockItf& boundClockItf() { return bound_or_end(bound_clock, "clock interface"); }

net::PortItf& boundPortItf() { return bound_or_end(bound_port, "port interface"); }

}  // namespace ptp2
