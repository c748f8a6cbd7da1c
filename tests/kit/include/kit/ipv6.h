// IPv6 addresses written as text in tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace kit {

// The 16 bytes of an IPv6 address text ("fd00::1"); a text that is no address fails the test.
inline std::array<std::uint8_t, 16> ipv6_address(const char* text) {
  std::array<std::uint8_t, 16> a{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

}  // namespace kit
