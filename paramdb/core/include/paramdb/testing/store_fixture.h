// Fixture of the store and validator tests: a fresh database, a stubbed eth0 address, and the
// validate-compare-write walk that a SET takes through the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "paramdb/database.h"
#include "paramdb/descriptor.h"
#include "paramdb/validators.h"

namespace paramdb::testing {

inline constexpr std::uint32_t kEth0Net172 = 0xAC10FA15;  // 172.16.250.21: the 172 chassis network
// The unspecified IPv6 address as the store writes it: 32 hex digits.
inline const std::string kZ(32, '0');

class StoreTest : public ::testing::Test {
 protected:
  // The eth0 address the validators see; a test may change it.
  std::uint32_t eth0_ = kEth0Net172;
  Database db_{DatabaseEnv{[this] { return eth0_; }}};

  static const ParamDescriptor& row(std::uint16_t id) {
    const ParamDescriptor* r = find_param(id);
    EXPECT_NE(r, nullptr) << id;
    return *r;
  }

  // Validation result of a text; parsed receives the parsed value.
  int validate(std::uint16_t id, ParamIndex at, const std::string& text, void*& parsed, std::vector<char>& buf) {
    buf.assign(text.begin(), text.end());
    buf.push_back('\0');
    parsed = buf.data();
    const ParamDescriptor& r = row(id);
    return r.check != nullptr ? r.check(db_, r, at, buf.data(), &parsed) : 0;
  }

  static constexpr int kRefused = -100;

  // A SET's walk without the action: validate (kRefused when refused), compare, and store when
  // the compare says changed. Returns the compare result.
  int set(std::uint16_t id, std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, const std::string& text) {
    std::vector<char> buf;
    void* parsed = nullptr;
    if (validate(id, {i1, i2, i3}, text, parsed, buf) != 0) {
      return kRefused;
    }
    int r = check_database(db_, row(id), i1, i2, i3, parsed);
    if (r == kDbChanged) {
      write_param_value(db_, row(id), i1, i2, i3, parsed);
    }
    return r;
  }

  std::string get(std::uint16_t id, std::uint16_t i1 = 0, std::uint16_t i2 = 0, std::uint16_t i3 = 0) {
    return format_param_text(db_, row(id), i1, i2, i3);
  }
};

}  // namespace paramdb::testing
