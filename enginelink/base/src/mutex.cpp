/*
 * Wraps a pthread mutex with a name, so that a thread locking it twice is reported by name instead
 * of hanging. The report comes with the error-checking kind only, which Init must set before the
 * first Lock. It goes to the system log and, after SetTrace, to the trace output too.
 */
#include "enginelink/mutex.h"

#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "enginelink/trace.h"
#include "platform/log.h"

namespace enginelink {
namespace {

std::atomic<int> unnamed_count{0};

}  // namespace

CMutexThread::CMutexThread(const char* name) {
  if (name != nullptr) {
    SetName(name);
  } else {
    std::snprintf(name_, sizeof(name_), "MUTEX%03d", unnamed_count.fetch_add(1));
  }
}

CMutexThread::~CMutexThread() = default;

void CMutexThread::SetName(const char* name) {
  if (name == nullptr) {
    return;
  }
  std::strncpy(name_, name, kNameMax);
  name_[kNameMax] = '\0';
}

int CMutexThread::Init(int kind) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (kind == kRecursive) {
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    kind_ = kind;
  } else if (kind == kErrorChecking) {
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    kind_ = kind;
  } else {
    kind_ = 0;
  }
  const int rc = pthread_mutex_init(&mutex_, kind_ == 0 ? nullptr : &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

int CMutexThread::Lock() {
  // The failed second lock adds no hold: the caller still holds the mutex once and goes on, and a
  // single Unlock frees it.
  if (pthread_mutex_lock(&mutex_) == EDEADLK) {
    plat::log_msg(LOG_ERR, "Mutex %s deadlock", name_);
    if (trace_ != nullptr) {
      trace_->DebugPrint("Mutex %s deadlock\n", name_);
    }
  }
  return 1;
}

int CMutexThread::Unlock() { return pthread_mutex_unlock(&mutex_); }

}  // namespace enginelink
