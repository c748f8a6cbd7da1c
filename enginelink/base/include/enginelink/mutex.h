// The daemon's lock: a named POSIX mutex. Every lock of enginelinkd is one of these, initialised
// error-checking, so that a thread locking a mutex it already holds is told (and logged) instead
// of hanging for ever.
#pragma once

#include <pthread.h>

namespace enginelink {

class Trace;

class CMutexThread {
 public:
  static constexpr int kNameMax = 32;
  static constexpr int kUninitialised = -100;
  static constexpr int kRecursive = 1;      // PTHREAD_MUTEX_RECURSIVE
  static constexpr int kErrorChecking = 2;  // PTHREAD_MUTEX_ERRORCHECK

  // An unnamed mutex is called "MUTEX%03d" after a process-wide counter.
  explicit CMutexThread(const char* name = nullptr);
  virtual ~CMutexThread();  // leaves the POSIX mutex as it is
  CMutexThread(const CMutexThread&) = delete;
  CMutexThread& operator=(const CMutexThread&) = delete;

  void SetName(const char* name);  // at most 32 characters; null changes nothing
  // 1 or 2: a mutex of that POSIX type; anything else a plain mutex (kind 0). The POSIX result.
  int Init(int kind);
  // Always 1. Locking a mutex the calling thread holds logs "Mutex %s deadlock" and goes on as if
  // it had locked.
  int Lock();
  int Unlock();

  const char* GetName() const { return name_; }
  int GetKind() const { return kind_; }
  // Where the deadlock line is also traced (the daemon's trace output); null: nowhere.
  void SetTrace(Trace* trace) { trace_ = trace; }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  int kind_ = kUninitialised;
  char name_[kNameMax + 1] = {};
  Trace* trace_ = nullptr;
};

// Holds a CMutexThread for a scope.
class MutexHold {
 public:
  explicit MutexHold(CMutexThread& m) : m_(m) { m_.Lock(); }
  ~MutexHold() { m_.Unlock(); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  CMutexThread& m_;
};

}  // namespace enginelink
