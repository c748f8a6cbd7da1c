// What the frame analyser's tests share: a PTP frame as a client sends it, and a fixture that
// hands it to the unicast or multicast path with the analyser's trace on and reports the result,
// the trace and the hand-off.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ptpstack/debug.h"
#include "unicast_fixture.h"

namespace ptpgm::test {

enum class Path { kUnicast, kMulticast };

// A PTP frame as a client sends it: version 2, domain 0, unicast flag, the client's identity;
// from an IPv6 sender unless the test gives another.
struct Frame {
  std::vector<std::uint8_t> bytes;
  std::uint16_t protocol = 2;
  PortAddress sender = [] {
    PortAddress a{};
    a.addressLength = 16;
    a.address[0] = 0x20;
    a.address[15] = 0x09;
    return a;
  }();

  explicit Frame(std::uint8_t type, std::size_t length = 44) : bytes(length, 0) {
    if (length < 34) {
      return;
    }
    bytes[0] = type;
    bytes[1] = 2;
    bytes[2] = static_cast<std::uint8_t>(length >> 8);
    bytes[3] = static_cast<std::uint8_t>(length);
    bytes[6] = 0x04;
    const Identity id = identity(9);
    std::memcpy(&bytes[20], id.data(), id.size());
    bytes[29] = 1;
  }
  // A received message owning a heap copy of exactly the frame's bytes.
  PTP2_Message message() const {
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(buffer, bytes.data(), bytes.size());
    PTP2_Message msg{};
    PTP2_Message_set(&msg, buffer, static_cast<std::uint32_t>(bytes.size()), bytes[0] & 0x0F, protocol, 0);
    msg.address.addressLength = sender.addressLength;
    std::memcpy(msg.address.address, sender.address, sizeof sender.address);
    return msg;
  }
};

template <class Base>
class AnalyserFixture : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    savedMask_ = PTP2_Debug_getMask();
    PTP2_Debug_setMask(PTP2_DEBUG_INFO | PTP2_DEBUG_FRAME_ANALYSER);
  }
  void TearDown() override {
    PTP2_Debug_setMask(savedMask_);
    Base::TearDown();
  }

  // Hands the frame to one path; the analyser's result, its debug output and the hand-off.
  struct Outcome {
    int result;
    std::string output;
    std::string call;
  };
  Outcome analyse(const Frame& f, Path path, std::uint16_t ifIndex = 1) {
    this->env_.calls.clear();
    PTP2_Message msg = f.message();
    ::testing::internal::CaptureStdout();
    const int result = path == Path::kUnicast ? PTP2_UnicastPort_T_receiveUnicast(this->port_, &msg, ifIndex)
                                              : PTP2_UnicastPort_T_receiveMulticast(this->port_, &msg, ifIndex);
    std::fflush(stdout);
    Outcome o{result, ::testing::internal::GetCapturedStdout(),
              this->env_.calls.empty() ? "" : this->env_.calls.front()};
    EXPECT_EQ(msg.buffer, nullptr) << "every path frees the message or hands it on";
    return o;
  }

 private:
  std::uint32_t savedMask_ = 0;
};

}  // namespace ptpgm::test
