// One object that every test of a program shares, for what a program can set up only once (the
// fakes of daemons whose client libraries read the card root on first use, under that root):
// made on first use and destroyed when the program's last test has run, through a GoogleTest
// environment's tear-down. So its card root, the root's IPC objects, its files and its threads
// go at the end of the program even when a test failed (an object that is never deleted leaves
// them all behind: the process's exit runs no destructor of it).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace kit {

template <class T>
class ProgramWide final : public ::testing::Environment {
 public:
  // The object, default-made and then given to start(T&) on first use (and again after a
  // tear-down, when GoogleTest repeats the tests with fresh environments).
  template <class Start>
  T& get(Start& start) {
    if (T* made = ready_.load()) {
      return *made;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (object_ == nullptr) {
      object_ = std::make_unique<T>();
      start(*object_);
      ready_.store(object_.get());
    }
    return *object_;
  }

  void TearDown() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.store(nullptr);
    object_.reset();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<T> object_;
  std::atomic<T*> ready_{nullptr};
};

// The program's one environment of type T; GoogleTest owns it for the rest of the process.
template <class T>
ProgramWide<T>& program_wide_env() {
  static ProgramWide<T>* const env =
      static_cast<ProgramWide<T>*>(::testing::AddGlobalTestEnvironment(new ProgramWide<T>));
  return *env;
}

// The program's object of type T; start(T&) runs once it is made (what it starts, T's
// destructor stops).
template <class T, class Start>
T& program_wide(Start start) {
  return program_wide_env<T>().get(start);
}

template <class T>
T& program_wide() {
  return program_wide<T>([](T&) {});
}

}  // namespace kit
