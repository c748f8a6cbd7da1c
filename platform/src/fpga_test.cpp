#include "platform/fpga.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <time.h>

#include <cstdlib>

#include "kit/card_root.h"
#include "platform/paths.h"

namespace plat::fpga {
namespace {

class FpgaModelTest : public ::testing::Test {
 protected:
  kit::ScopedCardRoot root_{kit::Folders::kNone};
};

TEST_F(FpgaModelTest, PowerOnDefaultsAndStatusWord) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  std::uint32_t status = 0xFFFFFFFF;
  ASSERT_EQ(request(fd, kStatusWord, &status), 0);
  EXPECT_EQ(status, 0u);
  Model::attach()->set_status_bits(kStatusActive | kStatusSlotIoc2, true);
  ASSERT_EQ(request(fd, kStatusWord, &status), 0);
  EXPECT_EQ(status, kStatusActive | kStatusSlotIoc2);
  close_device(fd);
}

TEST_F(FpgaModelTest, CommandWordTogglesPageAndClearsLatencyBit) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  for (std::uint32_t base : kEngineBase) {
    RegAccess w{base, (1u << 30) | (1u << 27) | (1u << 22)};
    ASSERT_EQ(request(fd, kWriteWord, &w), 0);
    RegAccess r{base, 0};
    ASSERT_EQ(request(fd, kReadWord, &r), 0);
    EXPECT_EQ(r.value, (1u << 30) | (1u << 26));
    w.value = (1u << 27);
    ASSERT_EQ(request(fd, kWriteWord, &w), 0);
    ASSERT_EQ(request(fd, kReadWord, &r), 0);
    EXPECT_EQ(r.value, 1u << 26);  // the page flips from what the write carried
  }
  // The response count belongs to the engine: a driver write leaves it as the engine set it.
  Model::attach()->set_engine_word(kEngineBase[1] + kResponseCountOffset, 0xFFF12345);
  RegAccess count{kEngineBase[1] + kResponseCountOffset, 0};
  ASSERT_EQ(request(fd, kWriteWord, &count), 0);
  ASSERT_EQ(request(fd, kReadWord, &count), 0);
  EXPECT_EQ(count.value, 0xFFF12345u);
  RegAccess other{0x40000, 0x12345678};
  ASSERT_EQ(request(fd, kWriteWord, &other), 0);
  EXPECT_EQ(Model::attach()->engine_word(0x40000), 0x12345678u);
  RegAccess bad{kWindowBytes, 0};
  EXPECT_EQ(request(fd, kReadWord, &bad), -1);
  close_device(fd);
}

TEST_F(FpgaModelTest, FailureInjectionAndCounters) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  Model* m = Model::attach();
  m->reset_counts();
  m->fail_request(kStatusWord, 1);
  std::uint32_t status;
  EXPECT_EQ(request(fd, kStatusWord, &status), -1);
  EXPECT_EQ(request(fd, kStatusWord, &status), 0);
  EXPECT_EQ(m->request_count(kStatusWord), 2u);
  m->fail_address(0x10);
  RegAccess r{0x10, 0};
  EXPECT_EQ(request(fd, kReadWord, &r), -1);
  m->fail_address(~0u);
  EXPECT_EQ(request(fd, kReadWord, &r), 0);
  close_device(fd);
}

// Two processes of one card see the same words; another root sees its own model.
TEST_F(FpgaModelTest, ProcessesOfOneRootShareTheModel) {
  Model::attach()->set_engine_word(0x20000, 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open_device();
    RegAccess w{0x20000, 0xCAFEF00D};
    _exit(fd >= 0 && request(fd, kWriteWord, &w) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Model::attach()->engine_word(0x20000), 0xCAFEF00Du);

  kit::ScopedCardRoot other(kit::Folders::kNone);
  EXPECT_EQ(Model::attach()->engine_word(0x20000), 0u);
}

// Requests that store what the card's daemons write, and the getters that read it back.
TEST_F(FpgaModelTest, SimpleRequestsReachTheModel) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  Model* m = Model::attach();
  struct LedCase {
    unsigned req;
    std::uint8_t value;
  };
  for (LedCase c : {LedCase{kLedTest, 1}, LedCase{kLed11, 3}, LedCase{kLed12, 3}, LedCase{kLed13, 1},
                    LedCase{kLed14, 2}, LedCase{kLed15, 3}, LedCase{kLed40, 1}, LedCase{kLed13Second, 1}}) {
    std::uint8_t v = c.value;
    ASSERT_EQ(request(fd, c.req, &v), 0) << c.req;
    EXPECT_EQ(m->led(c.req), c.value) << c.req;
  }
  std::uint32_t leap = 37 - 19;
  ASSERT_EQ(request(fd, kLeapWrite, &leap), 0);
  leap = 0;
  ASSERT_EQ(request(fd, kLeapRead, &leap), 0);
  EXPECT_EQ(leap, 18u);

  std::uint32_t time_status = 0;
  ASSERT_EQ(request(fd, kTimeStatus, &time_status), 0);
  EXPECT_EQ(time_status, 0x20u);  // power on: UTC offset valid
  m->set_time_status(0x21);
  ASSERT_EQ(request(fd, kTimeStatus, &time_status), 0);
  EXPECT_EQ(time_status, 0x21u);

  m->set_upgrade_word(0x3F);
  std::uint32_t up = 0;
  ASSERT_EQ(request(fd, kUpgradeWordRead, &up), 0);
  EXPECT_EQ(up, 0x3Fu);
  up = 0x47;
  ASSERT_EQ(request(fd, kUpgradeWordWrite, &up), 0);
  EXPECT_EQ(m->upgrade_word(), 0x47u);

  std::uint32_t zero = 0;
  ASSERT_EQ(request(fd, kPreReboot, &zero), 0);
  EXPECT_EQ(m->pre_reboot_count(), 1u);
  EXPECT_EQ(request(fd, 63, &zero), -1);  // no such request
  EXPECT_EQ(request(fd, kStatusWord, nullptr), -1);
  close_device(fd);
}

// Request 28 is the system clock moved by the model's offset, in either direction.
TEST_F(FpgaModelTest, TimeOfDayFollowsTheOffset) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  Model* m = Model::attach();
  for (std::int64_t offset : {std::int64_t{0}, std::int64_t{3600} * 1000000000 + 250000000,
                              -std::int64_t{86400} * 1000000000}) {
    m->set_tod_offset_ns(offset);
    EXPECT_EQ(m->tod_offset_ns(), offset);
    timespec before{};
    timespec after{};
    TimeOfDay t{};
    clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_EQ(request(fd, kTimeOfDay, &t), 0);
    clock_gettime(CLOCK_REALTIME, &after);
    std::int64_t got = std::int64_t{t.seconds} * 1000000000 + t.nanoseconds;
    EXPECT_LT(t.nanoseconds, 1000000000u);
    EXPECT_GE(got, before.tv_sec * std::int64_t{1000000000} + before.tv_nsec + offset);
    EXPECT_LE(got, after.tv_sec * std::int64_t{1000000000} + after.tv_nsec + offset);
  }
  close_device(fd);
}

// The model file holds engine words as the card's memory does: most significant byte first.
TEST_F(FpgaModelTest, EngineWordsAreBigEndianInTheFile) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  RegAccess w{kEngineBase[1] + 0x40000, 0x11223344};
  ASSERT_EQ(request(fd, kWriteWord, &w), 0);
  close_device(fd);
  int raw = ::open(card_path(kDevicePath).c_str(), O_RDONLY);
  ASSERT_GE(raw, 0);
  std::uint8_t b[4] = {};
  ASSERT_EQ(pread(raw, b, 4, 0x2000 + kEngineBase[1] + 0x40000), 4);
  ::close(raw);
  EXPECT_EQ(b[0], 0x11);
  EXPECT_EQ(b[1], 0x22);
  EXPECT_EQ(b[2], 0x33);
  EXPECT_EQ(b[3], 0x44);
}

// A descriptor keeps the device it was opened on; one opened without open_device() works too.
TEST_F(FpgaModelTest, DescriptorKeepsItsModel) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  Model::attach()->set_status_word(kStatusPeerPresent);
  int plain = ::open(card_path(kDevicePath).c_str(), O_RDWR);
  ASSERT_GE(plain, 0);
  std::uint32_t status = 0;
  ASSERT_EQ(request(plain, kStatusWord, &status), 0);
  EXPECT_EQ(status, kStatusPeerPresent);
  ::close(plain);

  kit::ScopedCardRoot other(kit::Folders::kNone);
  Model::attach()->set_status_word(kStatusImcAbsent);
  status = 0;
  ASSERT_EQ(request(fd, kStatusWord, &status), 0);
  EXPECT_EQ(status, kStatusPeerPresent);
  close_device(fd);
}

TEST(FpgaDevice, AbsentOnACardWithoutItsDriver) {
  set_card_root("");
  if (access("/dev/fpga_pci", F_OK) == 0) {
    GTEST_SKIP() << "this machine has the driver";
  }
  EXPECT_EQ(open_device(), -1);
}

}  // namespace
}  // namespace plat::fpga
