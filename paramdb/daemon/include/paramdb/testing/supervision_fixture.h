// Fixture of the supervision, peer-synchronisation and start-up tests: a private card root with
// the FPGA model, fresh stores and daemon state, a virtual clock whose sleeps return at once, and
// the daemons, the timing engine, the card link and the alarm library replaced by recorders whose
// results a test picks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kit/card_root.h"
#include "paramdb/callbacks.h"
#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/env.h"
#include "paramdb/packet.h"
#include "paramdb/server.h"
#include "paramdb/supervision_services.h"
#include "platform/clock.h"
#include "platform/fpga.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace sup_test {

// One call to a daemon, the engine, the card link or the alarm library.
struct Call {
  std::string what;  // "ptp_mode", "ntp_limit", "se_pql", "dti_loop", "rte_set", "forward", "alarm" ...
  // First and second argument of the recorded call: instance, port, card, engine id or alarm id in
  // a, the value in b. For a call with one argument that argument is in a and b stays 0.
  std::int64_t a = 0;
  std::int64_t b = 0;
  std::vector<std::uint8_t> bytes;  // forwarded payload
};

// One mutex guards all members, because calls may arrive from other threads than the test's. It is
// not recursive, so a function that holds it must not call record, of or clear.
struct Recorder {
  std::mutex mutex;
  std::vector<Call> calls;
  std::map<std::string, int> fail;  // what -> calls still to fail (-1: for ever)
  // Keyed by engine id, index1 and index2; rte_get reads it and a successful rte_set writes it.
  std::map<std::tuple<int, int, int>, std::uint32_t> engine;
  std::map<int, int> engine_fail;  // engine id -> reads still to fail (-1: for ever)
  // Handed to the caller through forward's result pointer; forward's own return value stays 0
  // whatever this holds.
  int forward_result_byte = 0;
  // Run after a forward is recorded (a test answers a GET on the reply socket here).
  std::function<void(std::uint8_t card, const paramdb::ParamPacket&)> on_forward;

  // The call is stored before its result is chosen, so refused calls count too. With
  // fail["ptp_mode"] = 2 the first two calls return -1, the third returns 0, and all three are in
  // calls.
  int record(const std::string& what, std::int64_t a, std::int64_t b = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({what, a, b, {}});
    auto it = fail.find(what);
    if (it != fail.end() && it->second != 0) {
      // A negative count is left alone and so never runs out; a positive one falls to 0, which
      // means success again.
      if (it->second > 0) {
        --it->second;
      }
      return -1;
    }
    return 0;
  }
  // Returns copies in call order, so the test can walk them without the lock while more calls are
  // recorded.
  std::vector<Call> of(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Call> out;
    for (const Call& c : calls) {
      if (c.what == what) {
        out.push_back(c);
      }
    }
    return out;
  }
  std::size_t count(const std::string& what) { return of(what).size(); }
  // Drops only the recorded calls: pending failures, engine values and the forward hook stay in
  // force, so a test can start counting afresh halfway.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
  }
};

// Shared by the whole process because the DaemonIo entries are plain function pointers and cannot
// carry a fixture object. Its content outlives a test, hence the reset in SetUp.
inline Recorder& rec() {
  static Recorder r;
  return r;
}

// The forwarded ParamPackets to a card, decoded.
inline std::vector<paramdb::ParamPacket> forwarded(std::uint8_t card) {
  std::vector<paramdb::ParamPacket> out;
  for (const Call& c : rec().of("forward")) {
    paramdb::ParamPacket p;
    // Payloads that do not decode as a ParamPacket are passed over here, though they remain in the
    // recorder's calls.
    if (c.a == card && paramdb::decode_param_packet(c.bytes, p) == paramdb::ParamDecode::kOk) {
      out.push_back(p);
    }
  }
  return out;
}
inline std::size_t forwarded_ids(std::uint8_t card, std::uint16_t id) {
  std::size_t n = 0;
  for (const auto& p : forwarded(card)) {
    n += p.id == id ? 1 : 0;
  }
  return n;
}

namespace io {
inline int ptp_mode(std::uint16_t i, std::uint32_t v) { return rec().record("ptp_mode", i, v); }
inline int ptp_source(std::uint16_t i, std::uint32_t v) { return rec().record("ptp_source", i, v); }
inline int ptp_pql(std::uint16_t i, std::uint8_t v) { return rec().record("ptp_pql", i, v); }
inline int ptp_tq(std::uint16_t i, std::uint8_t v) { return rec().record("ptp_tq", i, v); }
inline int ptp_redund(std::uint16_t i, std::uint16_t v) { return rec().record("ptp_redund", i, v); }
inline int ptp_speed(std::uint16_t i, std::uint32_t v) { return rec().record("ptp_speed", i, v); }
inline int ntp_mode(std::uint16_t i, std::uint32_t v) { return rec().record("ntp_mode", i, v); }
inline int ntp_source(std::uint16_t i, std::uint32_t v) { return rec().record("ntp_source", i, v); }
inline int ntp_limit(std::uint16_t i, std::uint32_t v) { return rec().record("ntp_limit", i, v); }
inline int ntp_port(std::uint16_t i, std::uint16_t v) { return rec().record("ntp_port", i, v); }
inline int se_mode(std::uint32_t v) { return rec().record("se_mode", v); }
inline int se_source(std::uint32_t v) { return rec().record("se_source", v); }
inline int se_pql(std::uint8_t v) { return rec().record("se_pql", v); }
inline int se_sfp(std::uint16_t p, std::uint32_t v) { return rec().record("se_sfp", p, v); }
inline int dti_loop(int v) { return rec().record("dti_loop", v); }
inline int rte_get(std::int16_t id, std::int16_t i1, std::int16_t i2, std::uint32_t* value) {
  Recorder& r = rec();
  // Both indexes are packed into b: index1 2 and index2 3 give 2 * 16 + 3 = 35. The result is
  // ignored, since failing reads are chosen per engine id through engine_fail. This must come
  // before the lock below, as record takes the same mutex.
  r.record("rte_get", id, i1 * 16 + i2);
  std::lock_guard<std::mutex> lock(r.mutex);
  auto f = r.engine_fail.find(id);
  if (f != r.engine_fail.end() && f->second != 0) {
    if (f->second > 0) {
      --f->second;
    }
    return -1000000;
  }
  *value = r.engine[{id, i1, i2}];
  // An element that no test has set reads as 0, because the map lookup creates it.
  return 0;
}
inline int rte_set(std::int16_t id, std::int16_t i1, std::int16_t i2, std::uint32_t value) {
  // Indexes and value share b: index1 1, index2 2 and value 7 give 18 * 100000 + 7 = 1800007. The
  // parts can be told apart only while the value is below 100000 and index2 below 16.
  int res = rec().record("rte_set", id, (i1 * 16 + i2) * 100000 + value);
  // A refused write leaves the engine copy as it was, so a later read still shows the old value.
  if (res == 0) {
    std::lock_guard<std::mutex> lock(rec().mutex);
    rec().engine[{id, i1, i2}] = value;
  }
  return res;
}
inline int forward(std::uint8_t card, std::uint8_t daemon, const void* payload, int length, std::uint8_t* result) {
  Recorder& r = rec();
  std::function<void(std::uint8_t, const paramdb::ParamPacket&)> hook;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    Call c{"forward", card, daemon, {}};
    // The bytes are copied, as the caller's buffer need not live beyond the call.
    c.bytes.assign(static_cast<const std::uint8_t*>(payload), static_cast<const std::uint8_t*>(payload) + length);
    r.calls.push_back(c);
    // The hook is copied under the lock and run after its release, so it may itself query the
    // recorder without a deadlock.
    hook = r.on_forward;
    *result = static_cast<std::uint8_t>(r.forward_result_byte);
  }
  if (hook) {
    paramdb::ParamPacket p;
    if (paramdb::decode_param_packet(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(payload),
                                                                   static_cast<std::size_t>(length)),
                                     p) == paramdb::ParamDecode::kOk) {
      hook(card, p);
    }
  }
  return 0;
}
// Instance and value are dropped; a test sees the alarm id in a and the state in b.
inline int alarm(std::uint32_t id, std::uint32_t, std::uint32_t state, std::uint32_t) {
  return rec().record("alarm", id, state);
}
inline int timescale(std::uint8_t flag) { return rec().record("clk_auto_timescale", flag); }
}  // namespace io

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(card_root_.ok());
    std::filesystem::create_directories(root_ + "/dev");
    std::filesystem::create_directories(root_ + "/pst");
    plat::set_clock(&clock_);
    paramdb::DaemonIo& d = env_.io;
    // The entries are matched by position, so they must follow the declaration order of DaemonIo.
    // Many share a signature, and swapping two of those would still compile and record under the
    // wrong name.
    d = paramdb::DaemonIo{io::ptp_mode,  io::ptp_source, io::ptp_pql,    io::ptp_tq,    io::ptp_redund,
                          io::ptp_speed, io::ntp_mode,   io::ntp_source, io::ntp_limit, io::ntp_port,
                          io::se_mode,   io::se_source,  io::se_pql,     io::se_sfp,    io::dti_loop,
                          io::rte_get,   io::rte_set,    io::forward,    io::alarm,     io::timescale};
    {
      std::lock_guard<std::mutex> lock(rec().mutex);
      rec().calls.clear();
      rec().fail.clear();
      rec().engine.clear();
      rec().engine_fail.clear();
      rec().forward_result_byte = 0;
      rec().on_forward = nullptr;
    }
    model_ = plat::fpga::Model::attach();
    ASSERT_NE(model_, nullptr);
    const int fd = plat::fpga::open_device();
    ASSERT_GE(fd, 0);
    // The steps under test find the device through this descriptor, and TearDown closes it from
    // the same place.
    db_.state.fpga_fd = fd;
    // Peer present, management card present, this card standby in IOC1; links up.
    model_->set_status_word(plat::fpga::kStatusPeerPresent);
    set_link("eth0", true);
    set_link("eth1", true);
    // The sink captures this fixture, so TearDown has to remove it before log_ and its mutex are
    // destroyed.
    plat::set_log_sink([this](int, std::string_view text) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.emplace_back(text);
    });
  }

  void TearDown() override {
    plat::set_log_sink(nullptr);
    plat::fpga::close_device(db_.state.fpga_fd.load());
    // The clock is a member of the fixture; the global pointer must not outlive it.
    plat::set_clock(nullptr);
  }

  // The link state as the kernel shows it ("/sys/class/net/<if>/carrier").
  void set_link(const std::string& ifname, bool up) {
    const std::string dir = root_ + "/sys/class/net/" + ifname;
    std::filesystem::create_directories(dir);
    // Opening for writing truncates the file, so a second call replaces the earlier state.
    FILE* f = std::fopen((dir + "/carrier").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(up ? "1\n" : "0\n", f);
    std::fclose(f);
  }

  // Compares the whole text; part of a message does not match.
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    for (const auto& l : log_) {
      if (l == text) {
        return true;
      }
    }
    return false;
  }
  std::size_t log_count(const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::size_t n = 0;
    for (const auto& l : log_) {
      n += l == text ? 1 : 0;
    }
    return n;
  }

  template <class T>
  void set_row(std::uint16_t id, T v, std::uint16_t i1 = 0, std::uint16_t i2 = 0, std::uint16_t i3 = 0) {
    // Writes straight into the element's storage. T must be the row's element type, and a failed
    // lookup ends only this helper, not the calling test.
    T* p = paramdb::param_element_as<T>(db_, id, i1, i2, i3);
    ASSERT_NE(p, nullptr) << id;
    *p = v;
  }
  template <class T>
  T row(std::uint16_t id, std::uint16_t i1 = 0, std::uint16_t i2 = 0, std::uint16_t i3 = 0) {
    T* p = paramdb::param_element_as<T>(db_, id, i1, i2, i3);
    // A fatal assertion needs a void function, so a missing element is reported as a failure and
    // T{} is returned.
    EXPECT_NE(p, nullptr) << id;
    return p != nullptr ? *p : T{};
  }

  // The database of the card under test.
  paramdb::Database db_;
  kit::ScopedCardRoot card_root_;
  // Initialised from card_root_, so it must stay declared after it.
  const std::string root_ = card_root_.path();
  // The outside world the steps under test see: recorders of every call (io), default port services.
  paramdb::ParamdEnv env_;
  plat::VirtualClock clock_{true};
  plat::fpga::Model* model_ = nullptr;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace sup_test
