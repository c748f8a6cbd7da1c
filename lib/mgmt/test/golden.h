// Golden-bytes checks shared by the PTP, NTP and SyncE client library tests.
//
// A case names one library call (a lambda that makes it and prints its out-parameters), the
// exact request bytes it must send and the reply bytes a daemon answers with, and the
// out-parameters that reply must produce. Each case is also run against no daemon and against
// the same reply with status 2: both give -1 and leave the out-parameters as they were, and
// status 2 logs the call's own failure line with its id and action.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "fake_mgmt_server/mgmt_server.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "kit/log_capture.h"
#include "kit/stepping_clock.h"
#include "platform/clock.h"

namespace golden {

// Out-parameters as text: integers in decimal (bytes as numbers), separated by blanks.
inline void put_one(std::ostringstream& os, const std::string& s) { os << s; }
inline void put_one(std::ostringstream& os, const char* s) { os << s; }
template <class T>
requires std::is_integral_v<T>
void put_one(std::ostringstream& os, T v) {
  if constexpr (std::is_signed_v<T>) {
    os << static_cast<long long>(v);
  } else {
    os << static_cast<unsigned long long>(v);
  }
}

template <class... T>
std::string text(const T&... values) {
  std::ostringstream os;
  bool first = true;
  ((os << (first ? "" : " "), put_one(os, values), first = false), ...);
  return os.str();
}

inline std::string hex(const std::uint8_t* p, std::size_t n) { return kit::hex_text({p, n}); }

// Hex text fragments joined: literal hex, ascii("...") and zeros(n).
inline std::string cat(std::initializer_list<std::string> fragments) {
  std::string out;
  for (const std::string& p : fragments) {
    out += (out.empty() ? "" : " ") + p;
  }
  return out;
}
inline std::string ascii(std::string_view s) {
  return kit::hex_text({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}
inline std::string zeros(std::size_t n) { return kit::hex_text(std::vector<std::uint8_t>(n, 0)); }

// A value with every byte 0xEE: what an out-parameter holds before a call, so that a call
// that must leave it untouched shows it did.
template <class T>
T sentinel() {
  T v;
  std::memset(&v, 0xEE, sizeof v);
  return v;
}

// A case's call of a getter f(leading..., T* out): out starts as a sentinel and is shown as text.
template <class T>
auto get(int (*f)(T*)) {
  return [f](std::string& out) {
    T v = sentinel<T>();
    int rc = f(&v);
    out = text(v);
    return rc;
  };
}
template <class T, class L>
auto get(int (*f)(L, T*), L leading) {
  return [f, leading](std::string& out) {
    T v = sentinel<T>();
    int rc = f(leading, &v);
    out = text(v);
    return rc;
  };
}

// A case's call with in-arguments only (each value converted to its parameter's type).
template <class... A, class... V>
auto put(int (*f)(A...), V... values) {
  return [=](std::string& out) {
    out.clear();
    return f(static_cast<A>(values)...);
  };
}

struct Case {
  const char* name;
  std::function<int(std::string& out)> call;
  std::string request;
  std::string reply;
  std::string out;
  bool logs_failure = true;   // logs "receive packet failed ..." of its own
  bool keeps_outputs = true;  // out-parameters untouched by every failure
};

// A fixture with a private card root, a fake daemon on `path`, captured logs and a card clock
// whose sleeps wait until the daemon has served the call in progress.
class Fixture : public ::testing::Test {
 protected:
  explicit Fixture(std::string path) : server_(std::move(path)) {}

  void SetUp() override { ASSERT_TRUE(server_.start()); }

  int run(const std::function<int(std::string&)>& call, std::string& out) {
    server_.wait_idle();
    std::size_t base = server_.served();
    clock_.on_sleep([this, base](std::int64_t) { server_.wait_served(base + 1); });
    int rc = call(out);
    clock_.on_sleep(nullptr);
    return rc;
  }

  void check(const Case& c) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> request = kit::hex_bytes(c.request);
    std::vector<std::uint8_t> reply = kit::hex_bytes(c.reply);
    ASSERT_GE(request.size(), 8u);
    ASSERT_GE(reply.size(), 8u);

    // No daemon: -1, nothing sent, out-parameters as they were before any call.
    server_.stop();
    std::string untouched;
    EXPECT_EQ(run(c.call, untouched), -1);
    ASSERT_TRUE(server_.start());

    // The golden exchange.
    server_.clear_rules();
    server_.clear_requests();
    server_.on_any(fakes::MgmtAnswer::bytes(reply));
    std::string out;
    EXPECT_EQ(run(c.call, out), 0);
    std::vector<std::vector<std::uint8_t>> sent = server_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(kit::hex_text(sent[0]), kit::hex_text(request));
    EXPECT_EQ(out, c.out);

    // The same reply with status 2.
    server_.clear_rules();
    std::vector<std::uint8_t> failed = reply;
    failed[4] = 0;
    failed[5] = 2;
    server_.on_any(fakes::MgmtAnswer::bytes(failed));
    logs_.clear();
    std::string after_failure;
    EXPECT_EQ(run(c.call, after_failure), -1);
    if (c.keeps_outputs) {
      EXPECT_EQ(after_failure, untouched);
    }
    std::string line = "receive packet failed. ID: " + std::to_string(request[1]) +
                       " Action: " + std::to_string(request[3]) + " Status: 2";
    EXPECT_EQ(logs_.contains(line), c.logs_failure) << line;
  }

  kit::ScopedCardRoot root_;
  kit::LogCapture logs_;
  kit::SteppingClock clock_;
  plat::ScopedClock scoped_clock_{clock_};
  fakes::MgmtServer server_;
};

}  // namespace golden
