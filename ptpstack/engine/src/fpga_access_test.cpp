/*
 * Checks register access, command bits, area copies, engine switching and address parsing against
 * a register model. Cases preset words in the model, call one operation and compare the resulting
 * words, the return value and the logged messages. Failures are injected either by refusing the
 * next requests of one kind or by refusing one address, which fixes the exact point where an
 * operation breaks off. The switch cases fill engine 0 with address-dependent words and look for
 * them at engine 1. One case routes requests through its own function to place a second thread
 * inside a read-modify-write.
 */
#include "ptpengine/fpga_access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "engine_test_support.h"
#include "ptpengine/filters.h"

namespace ptpengine::test {
namespace {

using AccessTest = EngineTest;

// The expected areas are offsets within an engine, so one table serves both bases: filters at
// 0x8000 are expected at 0x88000 for engine 1.
TEST_F(AccessTest, AddressMapOfEachEngine) {
  struct Area {
    EngineArea PacketEngineMap::*member;
    std::uint32_t start;
    std::uint32_t end;
  };
  const Area golden[] = {
      {&PacketEngineMap::command, 0x0, 0x4},
      {&PacketEngineMap::responseLimit, 0x2C, 0x30},
      {&PacketEngineMap::filters, 0x8000, 0x8400},
      {&PacketEngineMap::templatePage0, 0x10000, 0x11000},
      {&PacketEngineMap::templatePage1, 0x18000, 0x19000},
      {&PacketEngineMap::protocol, 0x20000, 0x20800},
      {&PacketEngineMap::scheduler, 0x30000, 0x34000},
      {&PacketEngineMap::transCapture, 0x38000, 0x38080},
      {&PacketEngineMap::clientRam, 0x40000, 0x4A000},
      {&PacketEngineMap::extClientRam, 0x50000, 0x5A000},
      {&PacketEngineMap::hashKeys, 0x60000, 0x60040},
      {&PacketEngineMap::hashTable, 0x62000, 0x64000},
      {&PacketEngineMap::hashRecords, 0x68000, 0x70000},
  };
  const struct {
    std::uint16_t engine;
    // Index 1 alone has the base 0x80000; 2 and 0xFFFF fall back to engine 0's memory.
    std::uint32_t base;
  } engines[] = {{0, 0x00000}, {1, 0x80000}, {2, 0x00000}, {0xFFFF, 0x00000}};
  for (const auto& e : engines) {
    SCOPED_TRACE(e.engine);
    ASSERT_EQ(fpgaOpen(e.engine), 0);
    // The index is reported as it was given, without reducing 2 or 0xFFFF to 0.
    EXPECT_EQ(fpgaEngine(), e.engine);
    const PacketEngineMap map = fpgaMap();
    for (const Area& a : golden) {
      EXPECT_EQ((map.*a.member).start, e.base + a.start);
      EXPECT_EQ((map.*a.member).end, e.base + a.end);
    }
    EXPECT_EQ(map.responseCount, e.base + 0x30);
  }
  // Engine 1 as the edge cases name it.
  const PacketEngineMap one = packetEngineMap(1);
  EXPECT_EQ(one.command.start, 0x80000u);
  EXPECT_EQ(one.filters.start, 0x88000u);
  EXPECT_EQ(one.templatePage1.start, 0x98000u);
  EXPECT_EQ(one.hashRecords.start, 0xE8000u);
  EXPECT_EQ(one.hashRecords.end, 0xF0000u);
}

// Writing through engine 1 must leave engine 0's command word alone. The limit of 100 lands as 101
// at 0x80000 + 0x2C because of the added percent.
TEST_F(AccessTest, RegistersReachTheEngineOpened) {
  ASSERT_EQ(fpgaOpen(1), 0);
  ASSERT_EQ(fpgaTransmitCommand(1), 0);
  EXPECT_EQ(word(0x80000), kCmdTransmit);
  EXPECT_EQ(word(0x00000), 0u);
  ASSERT_EQ(fpgaProgramResponseLimitCommand(100), 0);
  EXPECT_EQ(word(0x8002C), 101u);
}

TEST_F(AccessTest, FailedOpenLeavesTheDriverClosedAndIsRetried) {
  // A card root whose "dev" is a plain file: the device cannot be created there.
  const std::string bad = root_ + "/noopen";
  std::filesystem::create_directories(bad);
  std::ofstream(bad + "/dev") << "x";
  plat::set_card_root(bad);
  // The retry logic runs only while no device is open, so this starts over with a fresh driver.
  newDriver();

  EXPECT_EQ(fpgaOpen(1), -1);
  EXPECT_EQ(errors(), std::vector<std::string>{"open fpga failed"});
  EXPECT_EQ(fpgaEngine(), 1);  // recorded all the same
  std::uint32_t out = 0x1234;
  // With no device open the request fails, and the output keeps the value it had.
  EXPECT_EQ(readReg(0x80000, &out), -1);
  EXPECT_EQ(out, 0x1234u);

  // Once the blocking file is gone, the same call succeeds, because the failed attempt left no
  // handle behind.
  std::filesystem::remove(bad + "/dev");
  EXPECT_EQ(fpgaOpen(1), 0);
  EXPECT_EQ(readReg(0x80000, &out), 0);
}

// Each armed failure covers one request, so the read and the write are broken separately. A failed
// read keeps the output and a failed write keeps the register.
TEST_F(AccessTest, RegisterRequestFailuresAreLogged) {
  std::uint32_t out = 0xCAFE;
  model_->fail_request(kFpgaReadRequest, 1);
  EXPECT_EQ(readReg(0x40000, &out), -1);
  EXPECT_EQ(out, 0xCAFEu);
  model_->fail_request(kFpgaWriteRequest, 1);
  EXPECT_EQ(writeReg(0x40000, 7), -1);
  EXPECT_EQ(word(0x40000), 0u);
  EXPECT_EQ(errors(), (std::vector<std::string>{"readReg - ioctl error", "writeReg - ioctl error"}));
}

// Every command-bit operation changes its own bit and keeps the others; a failed read writes
// nothing and a failed write leaves the word as it was, each with its own message.
TEST_F(AccessTest, CommandBitOperations) {
  struct Case {
    const char* name;
    std::function<std::int32_t(std::uint8_t)> op;  // argument ignored by the set-only bits
    // Given as literal masks, so a changed constant in the code under test would show here.
    std::uint32_t mask;
    // True for the bits that the driver offers no way to clear; the switch-off half is skipped for
    // them.
    bool setOnly;
    const char* message;
  };
  const Case cases[] = {
      {"reset", fpgaResetCommand, 0x80000000, false, "fpga reset command failed"},
      {"transmit", fpgaTransmitCommand, 0x40000000, false, "fpga transmit command failed"},
      {"receive", fpgaReceiveCommand, 0x20000000, false, "fpga receive command failed"},
      {"dithering", fpgaSetDitheringCommand, 0x10000000, false, "fpga set dithering command failed"},
      {"toggle", [](std::uint8_t) { return fpgaToggleCommand(); }, 0x08000000, true, "fpga toggle command failed"},
      {"active page", [](std::uint8_t on) { return fpgaSetActivePageCommand(on); }, 0x04000000, false,
       "fpga set active page command failed"},
      {"ntp timebase", fpgaNtpTimebaseCommand, 0x00800000, false, "fpga ntp timebase command failed"},
      {"latency", [](std::uint8_t) { return fpgaLoadLatencyCompensationCommand(); }, 0x00400000, true,
       "fpga Loading latency compensation command failed"},
      {"ext address", fpgaExtAddressCommand, 0x00080000, false, "fpga ext address command failed"},
      {"trans cap reset", fpgaTransCapResetCommand, 0x00040000, false, "fpga trans cap reset command failed"},
  };
  // Show the words as written: no page flip or latency clear by the model.
  model_->set_command_word_behaviour(false, false);
  // All clear, all set and a mixed pattern, so that both dropped and added neighbour bits are
  // noticed.
  const std::uint32_t others[] = {0x00000000, 0xFFFFFFFF, 0x5A5A5A5A};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint32_t pattern : others) {
      // The bit under test starts out clear, so the first call has to set it.
      setWord(0, pattern & ~c.mask);
      ASSERT_EQ(c.op(1), 0);
      EXPECT_EQ(word(0), pattern | c.mask);
      if (!c.setOnly) {
        ASSERT_EQ(c.op(0), 0);
        EXPECT_EQ(word(0), pattern & ~c.mask);
      }
    }

    setWord(0, 0x12345678 & ~c.mask);
    clearErrors();
    model_->reset_counts();
    // With the read refused there is no word to modify, so no write may follow.
    model_->fail_request(kFpgaReadRequest, 1);
    EXPECT_EQ(c.op(1), -1);
    EXPECT_EQ(writes(), 0u);
    EXPECT_EQ(word(0), 0x12345678 & ~c.mask);
    EXPECT_EQ(errors(), (std::vector<std::string>{"readReg - ioctl error", c.message}));

    clearErrors();
    // The read succeeds and the write is refused, which leaves the register as it was and changes
    // the first logged message.
    model_->fail_request(kFpgaWriteRequest, 1);
    EXPECT_EQ(c.op(1), -1);
    EXPECT_EQ(word(0), 0x12345678 & ~c.mask);
    EXPECT_EQ(errors(), (std::vector<std::string>{"writeReg - ioctl error", c.message}));
  }
}

TEST_F(AccessTest, ActivePageIsSetOnlyByPageOne) {
  const struct {
    std::uint32_t page;
    std::uint32_t expected;
  } cases[] = {{1, 1}, {0, 0}, {2, 0}, {0xFFFFFFFF, 0}};
  for (const auto& c : cases) {
    // Starts from the page opposite to the expected one, so an operation that did nothing would
    // fail: expecting 1 begins with the page bit clear, expecting 0 with it set.
    setWord(0, kCmdTransmit | kCmdActivePage * (1 - c.expected));
    ASSERT_EQ(fpgaSetActivePageCommand(c.page), 0);
    std::uint32_t page = 7;
    ASSERT_EQ(fpgaGetActivePageCommand(&page), 0);
    EXPECT_EQ(page, c.expected) << c.page;
    EXPECT_EQ(word(0) & kCmdTransmit, kCmdTransmit);
  }
}

// Both values are first read as 1, which shows that a set bit is reduced to 1 and not returned as
// its mask.
TEST_F(AccessTest, GettersLeaveTheirOutputWhenTheReadFails) {
  setWord(0, kCmdDithering | kCmdActivePage);
  std::uint8_t dithering = 9;
  std::uint32_t page = 9;
  ASSERT_EQ(fpgaGetDitheringCommand(&dithering), 0);
  ASSERT_EQ(fpgaGetActivePageCommand(&page), 0);
  EXPECT_EQ(dithering, 1);
  EXPECT_EQ(page, 1u);
  setWord(0, kCmdTransmit);
  ASSERT_EQ(fpgaGetDitheringCommand(&dithering), 0);
  EXPECT_EQ(dithering, 0);

  dithering = 9;
  page = 9;
  // Two failures are armed, one for each getter below.
  model_->fail_request(kFpgaReadRequest, 2);
  EXPECT_EQ(fpgaGetDitheringCommand(&dithering), -1);
  EXPECT_EQ(fpgaGetActivePageCommand(&page), -1);
  EXPECT_EQ(dithering, 9);
  EXPECT_EQ(page, 9u);
  EXPECT_EQ(errors(), (std::vector<std::string>{"readReg - ioctl error", "fpga get dithering command failed",
                                                "readReg - ioctl error", "fpga get active page command failed"}));
}

TEST_F(AccessTest, SwitchActivePage) {
  // Mode 0 selects the other page itself.
  setWord(0, kCmdActivePage | kCmdReceive);
  ASSERT_EQ(fpgaSwitchActivePageCommand(0), 0);
  EXPECT_EQ(word(0), kCmdReceive);
  // A second call in the same mode returns to the starting page, with the receive bit kept
  // throughout.
  ASSERT_EQ(fpgaSwitchActivePageCommand(0), 0);
  EXPECT_EQ(word(0), kCmdActivePage | kCmdReceive);

  // Any other mode sets the toggle bit and the engine flips the page.
  ASSERT_EQ(fpgaSwitchActivePageCommand(1), 0);
  // The page bit was set before, so the flip clears it. The toggle bit does not show because the
  // model takes it back.
  EXPECT_EQ(word(0), kCmdReceive);
  // With the model's page flip off, the toggle bit stays visible. Mode 5 then shows that a nonzero
  // mode other than 1 takes the same path.
  model_->set_command_word_behaviour(false, true);
  ASSERT_EQ(fpgaSwitchActivePageCommand(5), 0);
  EXPECT_EQ(word(0), kCmdReceive | kCmdToggle);

  setWord(0, kCmdActivePage);
  // The page read fails, so the current page is unknown and the word must stay as it is.
  model_->fail_request(kFpgaReadRequest, 1);
  EXPECT_EQ(fpgaSwitchActivePageCommand(0), -1);
  EXPECT_EQ(word(0), kCmdActivePage);
  EXPECT_EQ(errors().back(), "fpga switch active page command failed");
  clearErrors();
  model_->fail_request(kFpgaWriteRequest, 1);
  EXPECT_EQ(fpgaSwitchActivePageCommand(1), -1);
  // Three levels log in turn, from the register access up to the page switch.
  EXPECT_EQ(errors(), (std::vector<std::string>{"writeReg - ioctl error", "fpga toggle command failed",
                                                "fpga switch active page command failed"}));
}

// The percent is taken in whole numbers, so 99 gains nothing, 100 gains 1 and 199 still gains 1.
TEST_F(AccessTest, ResponseLimitHasOnePercentHeadroom) {
  const struct {
    std::uint32_t limit;
    std::uint32_t written;
  } cases[] = {{0, 0}, {1, 1}, {99, 99}, {100, 101}, {199, 200}, {1000, 1010}, {60000, 60600}};
  for (const auto& c : cases) {
    ASSERT_EQ(fpgaProgramResponseLimitCommand(c.limit), 0);
    EXPECT_EQ(word(0x2C), c.written) << c.limit;
  }
  model_->fail_request(kFpgaWriteRequest, 1);
  EXPECT_EQ(fpgaProgramResponseLimitCommand(5), -1);
  EXPECT_EQ(errors().back(), "fpga program response limit command failed");
}

TEST_F(AccessTest, ResponseCountKeepsTwentyBits) {
  std::uint32_t count = 0;
  // The upper 12 bits are all ones here, so 0xFFF12345 must come back as 0x12345.
  setWord(0x30, 0xFFF12345);
  ASSERT_EQ(fpgaReadResponseCountCommand(&count), 0);
  EXPECT_EQ(count, 0x12345u);

  // A stale 77 must not survive a failed read; the count is set to 0 instead.
  count = 77;
  model_->fail_request(kFpgaReadRequest, 1);
  EXPECT_EQ(fpgaReadResponseCountCommand(&count), -1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(errors().back(), "fpga reading response count command failed");
}

// The end address is exclusive: 0x20 bytes are eight words.
TEST_F(AccessTest, CopyAreaStopsAtTheFirstFailure) {
  for (std::uint32_t i = 0; i < 8; ++i) {
    setWord(0x40000 + 4 * i, 0xA0000000 + i);
  }
  ASSERT_EQ(fpgaCopyArea(0x50000, 0x50020, 0x40000), 0);
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(word(0x50000 + 4 * i), 0xA0000000 + i);
  }

  // Breaks the copy on its source side. Words 0 to 3 have been copied by then and words 4 to 7 of
  // the target stay 0.
  model_->fail_address(0x40010);  // the fifth source word
  EXPECT_EQ(fpgaCopyArea(0x58000, 0x58020, 0x40000), -1);
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(word(0x58000 + 4 * i), i < 4 ? 0xA0000000 + i : 0u) << i;
  }
}

// Fills every area of engine 0 with a pattern of its own addresses.
void fillEngine0(plat::fpga::Model* m) {
  // The command word is not among the areas below; cases set it themselves, because its bits steer
  // the switch.
  const PacketEngineMap map = packetEngineMap(0);
  const EngineArea areas[] = {map.responseLimit, map.filters,   map.templatePage0, map.templatePage1,
                              map.protocol,      map.scheduler, map.transCapture,  map.clientRam,
                              map.extClientRam,  map.hashKeys,  map.hashTable,     map.hashRecords};
  for (const EngineArea& a : areas) {
    for (std::uint32_t addr = a.start; addr < a.end; addr += 4) {
      // Mixing in the address gives each word a different value, so data copied to a shifted place
      // does not match: address 0x8004 holds 0x5EED8004.
      m->set_engine_word(addr, 0x5EED0000u ^ addr);
    }
  }
}

TEST_F(AccessTest, EngineSwitchMovesEverythingButTheExtendedClientRam) {
  // Run with the old engine transmitting and silent, as the new one has to transmit in both cases.
  for (bool transmitting : {true, false}) {
    SCOPED_TRACE(transmitting);
    // Clears what the previous round left, above all on engine 1, whose extended client RAM is
    // later expected to be 0.
    model_->reset();
    newDriver();
    ASSERT_EQ(fpgaOpen(0), 0);
    fillEngine0(model_);
    const std::uint32_t old =
        kCmdReceive | kCmdDithering | kCmdActivePage | kCmdExtAddress | (transmitting ? kCmdTransmit : 0);
    setWord(0, old);

    ASSERT_EQ(fpgaSetActiveEngine(1), 0);
    EXPECT_EQ(fpgaEngine(), 1);
    EXPECT_EQ(fpgaMap().command.start, 0x80000u);

    const PacketEngineMap from = packetEngineMap(0);
    const PacketEngineMap to = packetEngineMap(1);
    // Filters are left out because their blocker words change during the switch; they get a loop
    // of their own below.
    const EngineArea PacketEngineMap::*copied[] = {&PacketEngineMap::responseLimit, &PacketEngineMap::templatePage0,
                                                   &PacketEngineMap::templatePage1, &PacketEngineMap::protocol,
                                                   &PacketEngineMap::scheduler,     &PacketEngineMap::transCapture,
                                                   &PacketEngineMap::clientRam,     &PacketEngineMap::hashKeys,
                                                   &PacketEngineMap::hashTable,     &PacketEngineMap::hashRecords};
    for (auto area : copied) {
      for (std::uint32_t a = (from.*area).start; a < (from.*area).end; a += 4) {
        // Takes the address out of the old engine's base and puts it on the new one, while the
        // expected pattern keeps the old address.
        ASSERT_EQ(word(a - from.base + to.base), 0x5EED0000u ^ a) << std::hex << a;
      }
    }
    // Filters moved too, with the UDP blockers off on the new engine and on on the old one.
    for (std::uint32_t a = from.filters.start; a < from.filters.end; a += 4) {
      const std::uint32_t slot = (a - from.filters.start) / 128;
      // The blockers are switched by the first word of slots 3 and 4, so just those two words
      // differ from the pattern.
      const bool blockerWord = (slot == 3 || slot == 4) && (a - from.filters.start) % 128 == 0;
      if (blockerWord) {
        // The switch raises the blockers on the old engine and does not lower them there.
        EXPECT_EQ(word(a), kFilterEnable);
        EXPECT_EQ(word(a + to.base), 0u);
      } else {
        ASSERT_EQ(word(a + to.base), 0x5EED0000u ^ a) << std::hex << a;
      }
    }
    // Still 0 although engine 0's extended client RAM was filled, so the switch did not copy it.
    for (std::uint32_t a = to.extClientRam.start; a < to.extClientRam.end; a += 4) {
      ASSERT_EQ(word(a), 0u) << std::hex << a;
    }
    // The new engine runs with the old one's settings and transmits; the old one is silent.
    EXPECT_EQ(word(to.command.start), old | kCmdTransmit);
    EXPECT_EQ(word(from.command.start), old & ~kCmdTransmit);
  }
}

TEST_F(AccessTest, SwitchToTheEngineDrivenDoesNothing) {
  ASSERT_EQ(fpgaOpen(1), 0);
  // Counting starts after the first open and covers both attempts below.
  model_->reset_counts();
  EXPECT_EQ(fpgaSetActiveEngine(1), 0);
  // Index 2 names engine 0 as well: nothing to move between engine 0 and itself.
  ASSERT_EQ(fpgaOpen(2), 0);
  // The current index is 2 and the target 0. They differ as numbers but share a base, and copying
  // would run an area onto itself.
  EXPECT_EQ(fpgaSetActiveEngine(0), 0);
  EXPECT_EQ(reads() + writes(), 0u);
}

// A failed switch is not rolled back: the index stays on engine 1 and neither engine transmits.
TEST_F(AccessTest, FailedSwitchLeavesTheDriverOnTheNewEngine) {
  fillEngine0(model_);
  setWord(0, kCmdTransmit);
  const std::uint64_t epoch = fpgaContentEpoch();
  // Lies inside the hash table, which is copied after the resets are set and before transmit is
  // switched on.
  model_->fail_address(packetEngineMap(1).hashTable.start + 0x100);
  EXPECT_EQ(fpgaSetActiveEngine(1), -1);
  EXPECT_EQ(fpgaEngine(), 1);
  EXPECT_NE(fpgaContentEpoch(), epoch);  // occupancy mirrors must be rebuilt
  EXPECT_EQ(word(0x80000) & kCmdTransmit, 0u);
  // The reset bit is still set because its release is the part of the switch that was not reached.
  EXPECT_EQ(word(0x80000) & kCmdReset, kCmdReset);
  EXPECT_EQ(word(0x00000) & kCmdTransmit, 0u);
}

// A full switch brings the content along, so mirrors built on the old engine still match and the
// epoch may not move.
TEST_F(AccessTest, SuccessfulSwitchKeepsOccupancyMirrors) {
  const std::uint64_t epoch = fpgaContentEpoch();
  ASSERT_EQ(fpgaSetActiveEngine(1), 0);
  EXPECT_EQ(fpgaContentEpoch(), epoch);
  // Goes back to engine 0 by changing the index alone, so mirrors no longer describe the memory in
  // use and the epoch has to move.
  ASSERT_EQ(fpgaOpen(0), 0);  // opened without a copy
  EXPECT_NE(fpgaContentEpoch(), epoch);
}

// A change of one command bit by one thread is not lost to a change of another bit made by a
// second thread in the middle of the first one's read-modify-write.
TEST_F(AccessTest, ConcurrentBitChangesAreNotLost) {
  std::mutex m;
  std::condition_variable cv;
  bool otherDone = false;
  // Lets the trap below fire once. Without it, the second thread's own read would set it off
  // again.
  std::atomic<bool> armed{true};
  std::thread other;
  driver().routeRequests([&](int fd, unsigned req, FpgaRegAccess* access) {
    int r = plat::fpga::request(fd, req, access);
    // Address 0 is the command word of engine 0, so this catches the read half of the dithering
    // change.
    if (req == kFpgaReadRequest && access->address == 0 && armed.exchange(false)) {
      // Between this read and its write, let another thread change another bit.
      other = std::thread([&] {
        fpgaReceiveCommand(1);
        std::lock_guard<std::mutex> lock(m);
        otherDone = true;
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(m);
      // Running into the timeout is the expected course. The first thread holds the command lock
      // while it waits here, so the second cannot finish, and a wait without limit would not end.
      // If the lock were missing, the second thread would finish now and the write that follows
      // would drop its receive bit.
      cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return otherDone; });
    }
    return r;
  });
  ASSERT_EQ(fpgaSetDitheringCommand(1), 0);
  // Joined before the word is checked, as the second change goes through only after the first
  // thread releases the lock.
  other.join();
  // An empty function sends requests straight to the device again. This comes after the join
  // because the routed one refers to locals of this case.
  driver().routeRequests(nullptr);
  EXPECT_EQ(word(0), kCmdDithering | kCmdReceive);
}

// The result has the first octet in the top byte. The all-ones address is refused although it is
// well formed, since it has the same value as inet_addr's error result.
TEST_F(AccessTest, ParseIpv4Address) {
  const struct {
    const char* text;
    std::uint32_t address;
    bool error;
  } cases[] = {
      {"192.168.1.2", 0xC0A80102, false}, {"10.0.250.42", 0x0A00FA2A, false}, {"0.0.0.0", 0, false},
      {"255.255.255.255", 0, true},       {"not an address", 0, true},        {"", 0, true},
  };
  for (const auto& c : cases) {
    clearErrors();
    EXPECT_EQ(parseIpv4Address(c.text), c.address) << c.text;
    // The log tells the two kinds of 0 apart: the all-zero address is accepted without a message,
    // while bad text logs one.
    EXPECT_EQ(logged("Invalid input IP Address"), c.error) << c.text;
  }
}

}  // namespace
}  // namespace ptpengine::test
