#include "dtisrv/shell.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dtisrv/testing/fixture.h"
#include "platform/paths.h"

namespace dtisrv {
namespace {

using testing::DtisrvFixture;

class ShellTest : public DtisrvFixture {
 protected:
  int start(std::vector<std::string> args) {
    args.insert(args.begin(), "dtisrv");
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    shell_ = std::make_unique<Shell>(env_);
    return shell_->start(static_cast<int>(args.size()), argv.data());
  }
  std::unique_ptr<Shell> shell_;
};

// The command line: what each start does before the daemon run, and its exit status (-1: the
// daemon run follows).
TEST_F(ShellTest, CommandLineTable) {
  std::ofstream(plat::card_path(kNoRunFile)) << "";
  const struct {
    std::vector<std::string> args;
    int status;
    std::uint32_t debug;
    const char* out;   // a text of standard output
    const char* line;  // a log line, or nullptr
    bool downloads;    // the image download ran (and then the no-run file ended the start)
  } cases[] = {
      {{"x"}, 1, 0, "Error, invalid DTI command option\n", "Error, invalid DTI command option", false},
      {{}, 1, 0, "", "/tmp/dtisrv_notrun exists", true},
      {{"-d", "0"}, 1, 0, "Running in debug mode 0x0 ... \n", "/tmp/dtisrv_notrun exists", true},
      {{"-d", "10"}, -1, 0x10, "Running in debug mode 0x10 ... \n", "targettype=ioc", false},
      {{"-h"}, 1, 0, "-8: DTI FPGA read/write\n", nullptr, false},
      {{"-q"}, 1, 0, "DTI daemon command line options:\n", nullptr, false},
  };
  for (const auto& c : cases) {
    log_.take();
    std::fflush(out_);
    const std::size_t before = out_len_;
    EXPECT_EQ(start(c.args), c.status) << c.args.size();
    const std::string out = output().substr(before);
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    if (c.line != nullptr) {
      EXPECT_TRUE(log_.contains(c.line)) << c.line;
    }
    EXPECT_EQ(log_.contains("dti_download_fpga v1.2"), c.downloads) << c.args.size();
    EXPECT_EQ(shell_->cfg()->debug.load(), c.debug);
  }
  EXPECT_EQ(start({"-f"}), 1);  // the no-run file
  EXPECT_EQ(shell_->skeleton_args(), (std::vector<std::string>{"dtisrv", "-f"}));
}

TEST_F(ShellTest, HelpTextAndRunningCheck) {
  env_.build_date = "Dec 14 2026";
  EXPECT_EQ(start({"-h"}), 1);
  const std::string out = output();
  EXPECT_EQ(out.rfind("\nDTI daemon command line options:\nBuild date: Dec 14 2026\n\n", 0), 0u) << out;
  EXPECT_NE(out.find("Target: ioc\n\nDTI FPGA device: /dev/fpga_pci\n\n\n-d: debug mode"), std::string::npos);
  EXPECT_NE(out.find("-5: download DTI FPGA file, syntax: dtisrv -5 [fpgafile]\n\n-6:"), std::string::npos);

  // Another dtisrv answers request 25: this one ends.
  env_.daemon_status = [](std::uint32_t* st) {
    *st = 1;
    return 0;
  };
  EXPECT_EQ(start({"-d", "1"}), 1);
  EXPECT_TRUE(log_.contains("dtisrv daemon is already running!!!"));

  // In slot IOC2 the card's address is 192.168.250.22.
  model_->set_status_bits(plat::fpga::kStatusSlotIoc2, true);
  env_.daemon_status = [](std::uint32_t* st) {
    *st = 0;
    return -1;
  };
  EXPECT_EQ(start({"-d", "1"}), -1);
  EXPECT_EQ(shell_->cfg()->ipv4, 0xC0A8FA16u);
  EXPECT_EQ(shell_->skeleton_args(), (std::vector<std::string>{"dtisrv"}));
}

}  // namespace
}  // namespace dtisrv
