// A card for the module tests: the fake environment, a status block in private memory with guard
// bytes around it, and the daemon object over both.
#pragma once

#include <array>
#include <cstdint>

#include "redundancy/hsbd.h"
#include "redundancy/testing/fake_env.h"

namespace hsbd {

using testing::Calls;

struct TestCard {
  static constexpr std::size_t kGuard = 64;
  static constexpr std::uint8_t kGuardByte = 0xA5;

  TestCard() {
    memory.fill(kGuardByte);
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      memory[kGuard + i] = 0;
    }
  }
  bool guards_intact() const {
    for (std::size_t i = 0; i < kGuard; ++i) {
      if (memory[i] != kGuardByte || memory[kGuard + kBlockSize + i] != kGuardByte) {
        return false;
      }
    }
    return true;
  }

  testing::FakeEnv fake;
  HsbdEnv env = fake.env();
  std::array<std::uint8_t, kBlockSize + 2 * kGuard> memory{};
  Hsbd h{env, memory.data() + kGuard};
  StatusBlock& b = h.block;
};

}  // namespace hsbd
