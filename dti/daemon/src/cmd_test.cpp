#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "dtisrv/testing/fixture.h"
#include "platform/codec.h"
#include "platform/paths.h"
#include "platform/sha256.h"

namespace dtisrv {
namespace {

using testing::DtisrvFixture;

class CmdTest : public DtisrvFixture {
 protected:
  int run(std::uint32_t test, std::vector<std::string> args, const std::string& input = "") {
    input_ = input;
    in_ = fmemopen(input_.data(), input_.size() + 1, "r");
    env_.in = in_;
    cfg_.test = test;
    cfg_.foreground = 1;
    const int r = srv_.dti_cmd(args);
    std::fclose(in_);
    return r;
  }
  // An image of n bytes, with its digest file beside it when asked.
  void image(const std::string& path, std::size_t n, bool digest, bool wrong = false) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) {
      b[i] = static_cast<std::uint8_t>(i * 7);
    }
    std::ofstream(plat::card_path(path), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(n));
    if (digest) {
      if (wrong) {
        b[0] ^= 1;
      }
      std::ofstream(plat::card_path(path + ".sha256")) << plat::digest_hex(plat::Sha256::of(b)) << "  image\n";
    }
  }
  std::string input_;
  std::FILE* in_ = nullptr;
};

// Test 5 downloads a checked image without looking at the download state; the daemon start
// (not forced) stops at a loaded image; an image without its digest never reaches the driver.
TEST_F(CmdTest, ImageDownload) {
  image("/tmp/dti.bin", 1000, true);
  model_->set_dti_download_state(1);
  ASSERT_EQ(run(5, {"/tmp/dti.bin"}), 1);
  const plat::fpga::DtiDownload d = model_->dti_download();
  EXPECT_EQ(d.length, 1000u);
  EXPECT_EQ(d.word1, 2u);
  EXPECT_EQ(d.word2, 30u);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 1000; ++i) {
    sum += static_cast<std::uint8_t>(i * 7);
  }
  EXPECT_EQ(d.checksum, sum);
  EXPECT_EQ(model_->request_count(103), 0u);
  EXPECT_NE(output().find("DTI FPGA download ended /tmp/dti.bin\n"), std::string::npos);  // in the foreground

  cfg_.foreground = 0;

  const struct {
    const char* name;
    std::size_t size;
    bool digest, wrong, force;
    std::uint32_t state;
    const char* line;
  } refused[] = {
      {"loaded, not forced", 1000, true, false, false, 1, "FPGA_DTI_DOWNLOAD_STATE=1"},
      {"no digest", 1000, false, false, true, 0,
       "DTI FPGA file /tmp/other.bin refused: no matching SHA-256 digest in /tmp/other.bin.sha256"},
      {"wrong digest", 1000, true, true, true, 0,
       "DTI FPGA file /tmp/other.bin refused: no matching SHA-256 digest in /tmp/other.bin.sha256"},
      {"empty", 0, false, false, true, 0, "DTI FPGA file /tmp/other.bin refused: size 0 outside 1..16777216"},
  };
  for (const auto& r : refused) {
    model_->reset_counts();
    std::remove(plat::card_path("/tmp/other.bin.sha256").c_str());
    image("/tmp/other.bin", r.size, r.digest, r.wrong);
    model_->set_dti_download_state(r.state);
    cfg_.fpgafile = "/tmp/other.bin";
    EXPECT_EQ(srv_.dti_download_fpga(r.force), 0) << r.name;
    EXPECT_EQ(model_->request_count(100), 0u) << r.name;
    EXPECT_TRUE(log_.contains(r.line)) << r.name;
  }
  cfg_.fpgafile.clear();
  EXPECT_EQ(srv_.dti_download_fpga(false), 0);
  EXPECT_TRUE(log_.contains("dti_download_fpga fpgafile () error"));
}

// Test 8 reads commands from standard input: "r 10" reads DTI register 0x10, "w" writes one.
TEST_F(CmdTest, RegisterAccess) {
  model_->set_dti_register(0x10, 0xAB);
  ASSERT_EQ(run(8, {}, "r 10\nw 20 5\nx\n"), 1);
  const std::string out = output();
  EXPECT_NE(out.find("Select from following:\n"), std::string::npos);
  EXPECT_NE(out.find("FPGA READ: offset=0x10, value=0xAB\n"), std::string::npos) << out;
  EXPECT_NE(out.find("FPGA WRITE: offset=0x20, value=0x05\n"), std::string::npos) << out;
  EXPECT_EQ(model_->dti_register(0x20), 5u);
  std::size_t reads = 0;
  for (std::size_t at = out.find("FPGA READ"); at != std::string::npos; at = out.find("FPGA READ", at + 1)) {
    ++reads;
  }
  EXPECT_EQ(reads, 1u);
}

// Test 4 with 3 and 0 prints three get-all rounds without sleeping; without numbers it says
// how to call it.
TEST_F(CmdTest, GetAllLoopAndArguments) {
  ASSERT_EQ(run(4, {"3", "0"}), 1);
  EXPECT_NE(output().find("loop=3, delay=0\n"), std::string::npos);
  EXPECT_EQ(model_->request_count(108), 6u);                        // two ports per round
  EXPECT_EQ(count_lines("dti_output_dump_getall (40) bytes"), 0u);  // printed, not logged
  ASSERT_EQ(run(4, {"3"}), 1);
  EXPECT_NE(output().find("missing loop counter/delay, syntax: dtisrv -4 loopcount delayinseconds\n"),
            std::string::npos);
  ASSERT_EQ(run(6, {}), 1);
  EXPECT_NE(output().find("missing debugflag, syntax: dtisrv -6 hexdbgflag\n"), std::string::npos);
  EXPECT_EQ(cfg_.fd, -1);  // the test closes the device
}

// Test 1 once: the fixed test values in both ports' blocks; test 7 once: both inputs printed.
TEST_F(CmdTest, SetAllAndInputPrintouts) {
  model_->set_manual_tick(false);
  ASSERT_EQ(run(1, {}), 1);
  std::uint8_t b[kOutputSetAllSize];
  model_->dti_setall(1, b);
  OutputSetAll s;
  ASSERT_TRUE(decode_output_setall(b, s));
  EXPECT_EQ(s.gpssec, 320170u);
  EXPECT_EQ(s.devtype & 0xF8, 0x68);
  PathInfo p;
  EXPECT_EQ(dti_input_parse_path(std::span(s.path).first(s.pathlength), p), 1);
  EXPECT_EQ(p.rootPortNumber, 23u);
  EXPECT_EQ(p.myPortNumber, 45u);
  EXPECT_EQ(p.hopCount, 78u);
  EXPECT_EQ(p.rootPriority, 125);

  model_->set_dti_loopback(true);
  ASSERT_EQ(run(7, {}), 1);
  const std::string out = output();
  EXPECT_NE(out.find("Input port #0:\ntimesettingmode=0x3\ntodvalid=0x1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nInput port #1:\n"), std::string::npos);
  EXPECT_NE(out.find("rootipv4=192.168.250.11 (0xc0a8fa0b)\nrootport=23\n"), std::string::npos);
}

}  // namespace
}  // namespace dtisrv
