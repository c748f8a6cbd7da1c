// Small helpers for in-process tests of programs and libraries: a private card root, a
// capture of logged lines, a card clock whose sleeps return at once and can call back into the
// test, and bytes written as hex text.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace fakes {

// "00 0A 00 01" -> bytes (anything between the hex digits is ignored).
inline std::vector<std::uint8_t> hex_bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
      continue;
    }
    int v = std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>((high << 4) | v));
      high = -1;
    }
  }
  return out;
}

// bytes -> "00 0A 00 01".
inline std::string hex_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += buf;
  }
  return out;
}

// A fresh card root under the system's temporary directory for the life of the object
// (with its "/tmp" made), removed afterwards.
class ScopedCardRoot {
 public:
  ScopedCardRoot() {
    char tmpl[] = "/tmp/cardXXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    path_ = dir != nullptr ? dir : "";
    plat::set_card_root(path_);
    plat::make_dirs(plat::card_path("/tmp"));
  }
  ~ScopedCardRoot() {
    plat::set_card_root("");
    std::error_code ec;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ec);
    }
  }
  ScopedCardRoot(const ScopedCardRoot&) = delete;
  ScopedCardRoot& operator=(const ScopedCardRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every line logged through the platform's log while the object lives.
class LogCapture {
 public:
  struct Line {
    int priority;
    std::string text;
  };

  LogCapture() {
    plat::set_log_sink([this](int priority, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(Line{priority, std::string(text)});
    });
  }
  ~LogCapture() { plat::set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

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
    return std::exchange(lines_, {});
  }
  bool contains(std::string_view text) const {
    for (const Line& l : lines()) {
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

// A card clock that only moves when someone sleeps: each sleep adds its length, counts, and
// then runs the test's hook with the time slept so far (to let a held answer go, say).
class SteppingClock : public plat::Clock {
 public:
  std::int64_t now_ns() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void sleep_ns(std::int64_t ns) override {
    std::function<void(std::int64_t)> hook;
    std::int64_t slept;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ += ns > 0 ? ns : 0;
      ++sleeps_;
      slept = (now_ - kStart) / 1000000;
      hook = hook_;
    }
    if (hook) {
      hook(slept);
    }
  }
  void on_sleep(std::function<void(std::int64_t slept_ms)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  int sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  std::int64_t slept_ms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (now_ - kStart) / 1000000;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = kStart;
    sleeps_ = 0;
  }

 private:
  static constexpr std::int64_t kStart = 1000000000;
  mutable std::mutex mutex_;
  std::int64_t now_ = kStart;
  int sleeps_ = 0;
  std::function<void(std::int64_t)> hook_;
};

}  // namespace fakes
