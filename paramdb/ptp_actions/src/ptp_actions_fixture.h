// Fixture of the PTP action tests: a fresh database under a private card root with its start-up
// load over, the actions bound with a recording environment (restarts, client ceiling, timescale
// choice, alarms), and fake grandmasters on instances 2, 3 and 255 that answer every request OK
// and record it. Requests read back as "ID PAYLOAD" ("7 4D 00" for priority 1 set to 77).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fake_mgmt_server/mgmt_server.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "paramdb/callbacks.h"
#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/ptp_actions.h"
#include "platform/codec.h"

namespace paramdb::testing {

using fakes::MgmtAnswer;
using fakes::MgmtServer;
using Sent = std::vector<std::string>;

struct AlarmCall {
  std::uint32_t id, instance, state, value;
  bool operator==(const AlarmCall&) const = default;
};

// A node's address as the library sends it: protocol 1, the text's length, the text zero-padded.
inline std::string address_hex(const std::string& text) {
  std::vector<std::uint8_t> b = {0x00, 0x01, 0x00, static_cast<std::uint8_t>(text.size())};
  b.insert(b.end(), text.begin(), text.end());
  b.resize(20, 0);
  return kit::hex_text(b);
}

class PtpActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    db_.state.startup_loading = 0;
    PtpActionsEnv env;
    env.srvr_restart = [this](std::uint16_t card, std::uint16_t port) {
      restarts_.emplace_back(card, port);
      return 0;
    };
    env.set_client_ceiling = [this](std::uint32_t c) { return std::exchange(ceiling_, c); };
    env.port_ip_version = [this](int port) { return ip_version_[port & 1]; };
    env.extended_mode = [this] { return extended_; };
    env.auto_timescale = [this](std::uint8_t flag) {
      auto_timescale_.push_back(flag);
      return auto_timescale_result_;
    };
    env.send_event = [this](std::uint32_t id, std::uint32_t instance, std::uint32_t state, std::uint32_t value) {
      alarms_.push_back({id, instance, state, value});
      return 0;
    };
    ASSERT_EQ(register_ptp_actions(db_, env), 0);
    for (MgmtServer* s : servers()) {
      s->on_any(MgmtAnswer::ok());
      ASSERT_TRUE(s->start());
    }
  }
  void TearDown() override {
    for (MgmtServer* s : servers()) {
      s->stop();
    }
  }
  std::vector<MgmtServer*> servers() { return {&gm2_, &gm3_, &gm255_}; }

  template <class T>
  void set(std::uint16_t id, std::uint16_t c, std::uint16_t p, std::uint16_t r, T v) {
    T* e = param_element_as<T>(db_, id, c, p, r);
    ASSERT_NE(e, nullptr) << id;
    *e = v;
  }
  template <class T>
  T get(std::uint16_t id, std::uint16_t c, std::uint16_t p, std::uint16_t r = 0) {
    const T* e = param_element_as<T>(db_, id, c, p, r);
    EXPECT_NE(e, nullptr) << id;
    return e != nullptr ? *e : T{};
  }
  void set_text(std::uint16_t id, std::uint16_t c, std::uint16_t p, std::uint16_t r, const std::string& v) {
    const ParamDescriptor* row = find_param(id);
    ASSERT_NE(row, nullptr);
    char* e = static_cast<char*>(param_element(db_, *row, c, p, r));
    ASSERT_NE(e, nullptr);
    std::memset(e, 0, param_element_size(*row));
    std::memcpy(e, v.data(), v.size());
  }
  std::string text(std::uint16_t id, std::uint16_t c, std::uint16_t p, std::uint16_t r = 0) {
    return format_param_text(db_, *find_param(id), c, p, r);
  }

  // Runs the row's bound action as the dispatcher does.
  int act(std::uint16_t id, std::uint16_t c, std::uint16_t p, std::uint16_t r, const void* value) {
    const ParamDescriptor* row = find_param(id);
    EXPECT_NE(row, nullptr) << id;
    return db_.callbacks.action(*row)(c, p, r, value);
  }
  template <class T>
  int act_value(std::uint16_t id, std::uint16_t c, std::uint16_t p, std::uint16_t r, T v) {
    return act(id, c, p, r, &v);
  }
  int get_text(std::uint16_t id, std::uint16_t c, std::uint16_t p, std::uint16_t r, std::string& out) {
    char buf[kParamGetterOutSize] = {};
    const int rc = db_.callbacks.getter(*find_param(id))(c, p, r, buf);
    out = buf;
    return rc;
  }

  // Every request a server received, as "ID PAYLOAD" (the payload by the header's length).
  static Sent sent(MgmtServer& s) {
    s.wait_idle();
    Sent out;
    for (const auto& req : s.requests()) {
      plat::BeReader r(req);
      std::uint16_t id = 0;
      std::uint16_t len = 0;
      if (!r.u16(id) || !r.skip(4) || !r.u16(len)) {
        out.push_back("short");
        continue;
      }
      const std::size_t n = std::min<std::size_t>(len, req.size() - 8);
      out.push_back(std::to_string(id) + " " + kit::hex_text(std::span(req).subspan(8, n)));
    }
    return out;
  }
  // The requests of every server, each prefixed by the instance ("2: 7 4D 00").
  Sent sent_all() {
    Sent out;
    for (auto [name, s] : {std::pair{"2", &gm2_}, std::pair{"3", &gm3_}, std::pair{"255", &gm255_}}) {
      for (const std::string& r : sent(*s)) {
        out.push_back(std::string(name) + ": " + r);
      }
    }
    return out;
  }
  void clear_sent() {
    for (MgmtServer* s : servers()) {
      s->wait_idle();
      s->clear_requests();
    }
  }
  // Make every request of one server fail (status 2) from now on.
  static void fail(MgmtServer& s) {
    s.clear_rules();
    s.on_any(MgmtAnswer::with_status(2));
  }

  kit::ScopedCardRoot root_;
  Database db_;
  MgmtServer gm2_{"/tmp/.gmbase2"};
  MgmtServer gm3_{"/tmp/.gmbase3"};
  MgmtServer gm255_{"/tmp/.gmbase255"};

  std::vector<std::pair<std::uint16_t, std::uint16_t>> restarts_;
  std::uint32_t ceiling_ = 500;
  int ip_version_[2] = {0, 0};
  int extended_ = 0;
  std::vector<int> auto_timescale_;
  int auto_timescale_result_ = 0;
  std::vector<AlarmCall> alarms_;
};

}  // namespace paramdb::testing
