// The frame analyser on arbitrary received frames, on both paths, in every addressing mode and
// with and without the hardware-signalling profile. Each frame lies in a heap block of exactly
// its received length, so any read past what arrived is caught; every frame must come back
// freed, whether it was discarded or handed on.
//
// Input: one selector byte (bit 0: multicast path; bits 1-2: addressing mode; bit 3: profile
// 99; bit 4: transport-compatibility mode 2; bit 5: IPv4 sender), then the frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ptpgm/unicast_port.h"
#include "ptpstack/data_sets.h"

namespace {

class FuzzEnv : public ptpgm::UnicastEnv {
 public:
  PTP2_DefaultDS_T ds{};
  PTP2_CurrentDS_T current{};
  PTP2_ParentDS_T parent{};
  PTP2_TimePropertiesDS_T timeProperties{};
  std::uint8_t mode = 0;
  std::uint8_t profileIndex = 0;

  PTP2_DefaultDS_T* defaultDs() override { return &ds; }
  PTP2_CurrentDS_T* currentDs() override { return &current; }
  PTP2_ParentDS_T* parentDs() override { return &parent; }
  PTP2_TimePropertiesDS_T* timePropertiesDs() override { return &timeProperties; }
  std::uint8_t addressingMode() override { return mode; }
  std::uint8_t profile() override { return profileIndex; }
};

}  // namespace

// The analyser's error lines go to standard output whatever the debug mask; keep them out of
// the fuzzer's way.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    return 0;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint8_t selector = data[0];
  FuzzEnv env;
  env.mode = static_cast<std::uint8_t>(((selector >> 1) & 3) % 3);
  env.profileIndex = (selector & 0x08) != 0 ? 99 : 0;
  const std::uint8_t own[8] = {0, 0x15, 0x12, 0xFF, 0xFE, 0x15, 0x88, 0x01};
  std::memcpy(env.ds.clockIdentity, own, sizeof(own));
  PTP2_UnicastPort_T* port = PTP2_UnicastPort_T_new(&env, 1);
  if (port == nullptr) {
    return 0;
  }
  port->transportCompatMode = (selector & 0x10) != 0 ? 2 : 1;
  // The own-identity pseudo-node, so that a multicast Announce reaches its message layer.
  PortAddress group{2, 16, {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x81}};
  PTP2_UnicastPort_T_addNode(port, own, &group, 1, 1, 0, 0);

  const std::size_t length = size - 1;
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(length == 0 ? 1 : length));
  if (length != 0) {
    std::memcpy(buffer, data + 1, length);
  }
  PTP2_Message msg{};
  PTP2_Message_set(&msg, buffer, static_cast<std::uint32_t>(length), 0, (selector & 0x20) != 0 ? 1 : 2, 0);
  msg.address.addressLength = 16;
  msg.address.address[0] = 0xFD;
  if ((selector & 1) != 0) {
    PTP2_UnicastPort_T_receiveMulticast(port, &msg, 0);
  } else {
    PTP2_UnicastPort_T_receiveUnicast(port, &msg, 1);
  }
  if (msg.buffer != nullptr) {
    std::abort();  // a frame that nobody freed
  }
  PTP2_UnicastPort_T_free(port);
  return 0;
}
