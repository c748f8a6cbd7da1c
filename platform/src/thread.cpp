/*
 * Starts threads with a name and an optional real-time priority. start_thread() passes a
 * heap-allocated Start to trampoline(), which names the thread, sets its priority and then runs
 * fn; a refused priority is logged and fn runs all the same.
 */
#include "platform/thread.h"

#include <sched.h>

#include <cstring>
#include <memory>

#include "platform/log.h"

namespace plat {
namespace {

struct Start {
  std::string name;
  int priority;
  std::function<void()> fn;
};

void* trampoline(void* arg) {
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  if (!s->name.empty()) {
    // Linux refuses names over 15 characters outright, so a longer one is cut.
    pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  }
  if (s->priority > 0) {
    set_current_priority(s->priority, s->name);
  }
  s->fn();
  return nullptr;
}

}  // namespace

bool set_current_priority(int fifo_priority, const std::string& name) {
  sched_param sp{};
  sp.sched_priority = fifo_priority;
  int policy = fifo_priority > 0 ? SCHED_FIFO : SCHED_OTHER;
  int rc = pthread_setschedparam(pthread_self(), policy, &sp);
  if (rc != 0) {
    log_msg(LOG_INFO, "%s: real-time priority %d refused (%s), running with normal scheduling",
            name.empty() ? "thread" : name.c_str(), fifo_priority, std::strerror(rc));
    return false;
  }
  return true;
}

bool start_thread(const std::string& name, int fifo_priority, std::function<void()> fn, bool detached, pthread_t* out) {
  auto* s = new Start{name, fifo_priority, std::move(fn)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (detached) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  }
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, trampoline, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // trampoline() frees the Start once it runs; with no thread created, it is still owned here.
    delete s;
    return false;
  }
  if (out != nullptr) {
    *out = tid;
  }
  return true;
}

}  // namespace plat
