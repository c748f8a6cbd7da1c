// Every line logged through the platform's log while the object lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace kit {

class LogCapture {
 public:
  struct Line {
    int priority;
    std::string text;
  };

  LogCapture() {
    plat::set_log_sink([this](int priority, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The text is copied because a string_view doesn't own its characters. Lines may come from
      // several threads, hence the lock.
      lines_.push_back(Line{priority, std::string(text)});
    });
  }
  // Clears the sink instead of putting an earlier one back, so captures don't nest.
  ~LogCapture() { plat::set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock. The readers below walk such a copy and must not hold
  // mutex_ when they call this, as it isn't recursive.
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Line& l : lines()) {
      out.push_back(l.text);
    }
    return out;
  }
  std::vector<int> priorities() const {
    std::vector<int> out;
    for (const Line& l : lines()) {
      out.push_back(l.priority);
    }
    return out;
  }
  // The lines so far, which are then forgotten.
  std::vector<Line> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reads and empties under one lock, so no line logged in between is lost, as could happen with
    // lines() followed by clear().
    return std::exchange(lines_, {});
  }
  bool contains(std::string_view text) const {
    for (const Line& l : lines()) {
      // Matches a whole line, not a part of one.
      if (l.text == text) {
        return true;
      }
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace kit
