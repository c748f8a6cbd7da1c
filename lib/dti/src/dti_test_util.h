// Helpers shared by the DTI library's tests: a private card root and a log recorder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/paths.h"

namespace dtitest {

using Bytes = std::vector<std::uint8_t>;

// "00000002 01 00 0000" -> bytes (spaces ignored).
inline Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
      digits.push_back(c);
    }
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

class LogCapture {
 public:
  LogCapture() {
    plat::set_log_sink([this](int prio, std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(prio, std::string(text));
    });
  }
  ~LogCapture() { plat::set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      out.push_back(l.second);
    }
    return out;
  }
  std::vector<int> priorities() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    for (const auto& l : lines_) {
      out.push_back(l.first);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

// Each test runs under its own card root with a /tmp folder.
class CardRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dtiXXXXXX";
    root_ = mkdtemp(tmpl);
    plat::set_card_root(root_);
    plat::make_dirs(plat::card_path("/tmp"));
  }
  void TearDown() override {
    plat::set_card_root("");
    std::filesystem::remove_all(root_);
  }

  std::string root_;
};

}  // namespace dtitest
