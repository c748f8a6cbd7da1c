// A dtisrv over the FPGA model of a private card root, for the daemon's tests: the real device
// entries, a parameter table instead of the parameter daemon, standard output into a buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "dtisrv/daemon.h"
#include "dtisrv/env.h"
#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "platform/fpga.h"

namespace dtisrv::testing {

// Parameters as the parameter daemon would answer them; ids not in the table fail with status 2.
class FakeParams {
 public:
  using Key = std::tuple<int, int>;  // id, first index
  void set(int id, int ind1, std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[{id, ind1}] = std::move(value);
  }
  // Fail the next `times` reads of this parameter.
  void fail(int id, int ind1, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[{id, ind1}] = times;
  }
  int reads(int id, int ind1) {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_[{id, ind1}];
  }
  int get(int id, int ind1, char* value, std::uint8_t* status) {
    std::lock_guard<std::mutex> lock(mutex_);
    reads_[{id, ind1}] += 1;
    auto f = failures_.find({id, ind1});
    if (f != failures_.end() && f->second > 0) {
      f->second -= 1;
      *status = 0;
      return -1;
    }
    auto it = values_.find({id, ind1});
    if (it == values_.end()) {
      *status = 2;
      return 0;
    }
    std::snprintf(value, 500, "%s", it->second.c_str());
    *status = 0;
    return 0;
  }

 private:
  std::mutex mutex_;
  std::map<Key, std::string> values_;
  std::map<Key, int> failures_;
  std::map<Key, int> reads_;
};

class DtisrvFixture : public ::testing::Test {
 protected:
  DtisrvFixture() {
    model_ = plat::fpga::Model::attach();
    env_ = default_env();
    out_ = open_memstream(&out_buf_, &out_len_);
    env_.out = out_;
    env_.get_param = [this](int id, int i1, int, int, char* v, std::uint8_t* st) { return params_.get(id, i1, v, st); };
    env_.daemon_status = [](std::uint32_t* st) {
      *st = 0;
      return -1;
    };
    cfg_.target = kTargetIoc;
    ::dtisrv::dti_set_default(cfg_, false);
  }
  ~DtisrvFixture() override {
    srv_.close_devices();
    std::fclose(out_);
    std::free(out_buf_);
  }
  // What the daemon wrote to its standard output so far.
  std::string output() {
    std::fflush(out_);
    return std::string(out_buf_, out_len_);
  }
  std::size_t count_lines(const std::string& needle) {
    std::size_t n = 0;
    for (const auto& l : log_.texts()) {
      n += l == needle ? 1 : 0;
    }
    return n;
  }

  kit::ScopedCardRoot root_;
  plat::fpga::Model* model_ = nullptr;
  kit::LogCapture log_;
  FakeParams params_;
  char* out_buf_ = nullptr;
  std::size_t out_len_ = 0;
  std::FILE* out_ = nullptr;
  DtisrvEnv env_;
  DtisrvCfg cfg_;
  Dtisrv srv_{cfg_, env_};
};

}  // namespace dtisrv::testing
