#include "platform/fpga.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.h"

namespace plat::fpga {
namespace {

class FpgaModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fpgatestXXXXXX";
    root_ = mkdtemp(tmpl);
    set_card_root(root_);
  }
  void TearDown() override { set_card_root(""); }
  std::string root_;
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

  char tmpl[] = "/tmp/fpgatestXXXXXX";
  set_card_root(mkdtemp(tmpl));
  EXPECT_EQ(Model::attach()->engine_word(0x20000), 0u);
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
