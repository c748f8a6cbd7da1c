/*
 * Runs the command-line tool in process and checks its exit status, its text and its effect on the
 * simulated device. The fixture puts a card root in place and attaches the model there, so what a
 * command sets can be read back from the model itself, through device requests or with another
 * command. State builds up within a test, and later checks rely on what earlier commands left
 * behind. Commands go through one helper that captures both output streams.
 */
#include "fpgasim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace {

using plat::fpga::Model;

struct Result {
  int status;
  std::string out;
  std::string err;
};

// args is taken by value and outlives the call to run, which the c_str pointers in argv need. argv
// has no closing null pointer, so argc alone marks its end.
Result fpgasim(std::vector<std::string> args) {
  std::vector<const char*> argv{"fpgasim"};
  for (const std::string& a : args) {
    argv.push_back(a.c_str());
  }
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  std::size_t out_len = 0;
  std::size_t err_len = 0;
  std::FILE* out = open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  int status = fpgasim::run(static_cast<int>(argv.size()), argv.data(), out, err);
  // Closing comes first because it flushes the text and settles the buffer pointers and lengths.
  // The buffers of open_memstream belong to the caller, so they are copied by length and then
  // freed.
  std::fclose(out);
  std::fclose(err);
  Result r{status, std::string(out_buf, out_len), std::string(err_buf, err_len)};
  std::free(out_buf);
  std::free(err_buf);
  return r;
}

class FpgasimTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use model_ without a null
  // check.
  void SetUp() override {
    model_ = Model::attach();
    ASSERT_NE(model_, nullptr);
  }
  // Must stay declared before root_, which copies its path: members are initialized in declaration
  // order.
  kit::ScopedCardRoot card_{kit::Folders::kNone};
  // Lets a test that moved to another root come back to this one.
  const std::string root_ = card_.path();
  Model* model_ = nullptr;
};

// What a set writes, a get prints back, in the form scripts read.
TEST_F(FpgasimTest, SetThenGet) {
  struct Case {
    std::vector<std::string> set;
    std::vector<std::string> get;
    std::string printed;
  };
  // The printed form belongs to the item, not to the way the number was typed: word 0x2c set to
  // decimal 101 comes back as 0x00000065, while leap and tod-offset print in decimal.
  const Case cases[] = {
      {{"set", "status", "0x288"}, {"get", "status"}, "0x00000288\n"},
      {{"set", "leap", "18"}, {"get", "leap"}, "18\n"},
      {{"set", "time-status", "0x21"}, {"get", "time-status"}, "0x00000021\n"},
      {{"set", "upgrade", "0x3f"}, {"get", "upgrade"}, "0x0000003f\n"},
      {{"set", "tod-offset", "-1500000000"}, {"get", "tod-offset"}, "-1500000000\n"},
      {{"set", "word", "1", "0x40000", "0xcafef00d"}, {"get", "word", "1", "0x40000"}, "0xcafef00d\n"},
      {{"set", "word", "0", "0x2c", "101"}, {"get", "word", "0", "0x2c"}, "0x00000065\n"},
      {{"set", "bar", "2", "0xfffc", "0x12345678"}, {"get", "bar", "2", "0xfffc"}, "0x12345678\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(fpgasim(c.set).status, 0) << c.set[1];
    Result r = fpgasim(c.get);
    EXPECT_EQ(r.status, 0) << c.get[1];
    EXPECT_EQ(r.out, c.printed) << c.get[1];
  }
  // The LED word, the FPGA version and a packet port's counters that paramd's reads take.
  for (const std::vector<std::string>& set :
       {std::vector<std::string>{"set", "led-status", "0x1c1"},
        {"set", "fpga-version", "0x34"},
        {"set", "port-counters", "1", "1", "2", "3", "4", "5", "6", "7", "8", "9"}}) {
    EXPECT_EQ(fpgasim(set).status, 0) << set[1];
  }
  EXPECT_EQ(model_->led_status(), 0x1C1u);
  EXPECT_EQ(model_->fpga_version(), 0x34u);
  // The ninth value lands at index 8 of port 1, and port 0 still reads zero there.
  EXPECT_EQ(model_->port_counter(1, 8), 9u);
  EXPECT_EQ(model_->port_counter(0, 8), 0u);
  // Refused are port 2 with a full set of nine values and port 0 with one value in place of nine.
  EXPECT_NE(fpgasim({"set", "port-counters", "2", "1", "2", "3", "4", "5", "6", "7", "8", "9"}).status, 0);
  EXPECT_NE(fpgasim({"set", "port-counters", "0", "1"}).status, 0);
  // Engine 1's words are the upper half of the window; engine 0's are untouched.
  EXPECT_EQ(model_->engine_word(0x80000 + 0x40000), 0xCAFEF00Du);
  EXPECT_EQ(model_->engine_word(0x40000), 0u);
  // 0xfffc is the last word offset below 0x10000. Bar 1 still reading zero there shows that the
  // bars do not share words.
  EXPECT_EQ(model_->bar_word(2, 0xfffc), 0x12345678u);
  EXPECT_EQ(model_->bar_word(1, 0xfffc), 0u);
  // show lists each bar's words that are not zero.
  model_->set_bar_word(0, 0x10, 0xabc);
  // Bar 0 was written through the model and bar 2 by the set command above, which leaves bar 1 to
  // show as all zero.
  const std::string shown = fpgasim({"show"}).out;
  for (const char* line :
       {"bar 0         0x0010=0x00000abc\n", "bar 1         all zero\n", "bar 2         0xfffc=0x12345678\n"}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
  }
}

TEST_F(FpgasimTest, StatusBitsByName) {
  struct Case {
    const char* name;
    std::uint32_t mask;
  };
  const Case cases[] = {
      {"active", 0x8},       {"peer-active", 0x20}, {"peer-present", 0x80},
      {"peer-ready", 0x100}, {"slot-ioc2", 0x200},  {"imc-absent", 0x10000000},
  };
  for (const Case& c : cases) {
    model_->set_status_word(0x40);  // a bit without a name stays as it is
    ASSERT_EQ(fpgasim({"bit", c.name, "on"}).status, 0) << c.name;
    // For active the word goes from 0x40 to 0x48 and back, which a command that overwrote the
    // whole word would fail.
    EXPECT_EQ(model_->status_word(), 0x40 | c.mask) << c.name;
    EXPECT_EQ(fpgasim({"bit", c.name}).out, "1\n") << c.name;
    ASSERT_EQ(fpgasim({"bit", c.name, "off"}).status, 0) << c.name;
    EXPECT_EQ(model_->status_word(), 0x40u) << c.name;
    EXPECT_EQ(fpgasim({"bit", c.name}).out, "0\n") << c.name;
  }
  // 0x288 is 0x200 + 0x80 + 0x8, so show names three bits, from the lowest up.
  model_->set_status_word(0x288);
  EXPECT_NE(fpgasim({"show"}).out.find("status        0x00000288 active peer-present slot-ioc2\n"), std::string::npos);
}

// Injected failures reach the daemons' requests; reset brings back the power-on state.
TEST_F(FpgasimTest, FailuresCountersAndReset) {
  int fd = plat::fpga::open_device();
  ASSERT_GE(fd, 0);
  // The arguments are a request number and how many times it fails: two requests return -1 and the
  // third succeeds.
  ASSERT_EQ(fpgasim({"fail", "5", "2"}).status, 0);
  std::uint32_t status = 0;
  EXPECT_EQ(plat::fpga::request(fd, plat::fpga::kStatusWord, &status), -1);
  EXPECT_EQ(plat::fpga::request(fd, plat::fpga::kStatusWord, &status), -1);
  EXPECT_EQ(plat::fpga::request(fd, plat::fpga::kStatusWord, &status), 0);
  // Failed requests count too, so two failures and one success make 3.
  EXPECT_EQ(fpgasim({"get", "count", "5"}).out, "3\n");

  // 0x80030 is word 0x30 of engine 1, whose half starts at 0x80000. This failure is tied to an
  // address and is lifted with off.
  ASSERT_EQ(fpgasim({"fail-address", "0x80030"}).status, 0);
  plat::fpga::RegAccess r{0x80030, 0};
  EXPECT_EQ(plat::fpga::request(fd, plat::fpga::kReadWord, &r), -1);
  ASSERT_EQ(fpgasim({"fail-address", "off"}).status, 0);
  EXPECT_EQ(plat::fpga::request(fd, plat::fpga::kReadWord, &r), 0);

  // With toggling off, the value written to word 0 stays as written, so bit 27 can be read back.
  ASSERT_EQ(fpgasim({"page-toggle", "off"}).status, 0);
  r = {0, 1u << 27};
  ASSERT_EQ(plat::fpga::request(fd, plat::fpga::kWriteWord, &r), 0);
  EXPECT_EQ(model_->engine_word(0), 1u << 27);

  ASSERT_EQ(fpgasim({"reset-counts"}).status, 0);
  EXPECT_EQ(fpgasim({"get", "count", "5"}).out, "0\n");
  // Together with the word written above and the page toggle switched off, these two changes give
  // reset something to undo.
  ASSERT_EQ(fpgasim({"set", "leap", "99"}).status, 0);
  ASSERT_EQ(fpgasim({"fail", "3", "-1"}).status, 0);
  ASSERT_EQ(fpgasim({"reset"}).status, 0);
  EXPECT_EQ(model_->leap_count(), 18u);
  EXPECT_EQ(model_->engine_word(0), 0u);
  EXPECT_EQ(model_->failing_times(3), 0);
  EXPECT_TRUE(model_->toggles_page());
  plat::fpga::close_device(fd);
}

// The DTI side: ticks by hand, scripted get-all blocks, the bad-magic and loopback switches and
// the last set-all block of a port as hex.
TEST_F(FpgasimTest, DtiBlocksAndTicks) {
  ASSERT_EQ(fpgasim({"tick-mode", "manual"}).status, 0);
  ASSERT_EQ(fpgasim({"tick"}).status, 0);
  EXPECT_TRUE(model_->manual_tick());
  EXPECT_EQ(model_->ticks_given(), 1u);

  // 80 hex digits are 40 bytes, so position 16 of the text is byte 8, where the request below
  // finds 0xab.
  std::string outget(80, '0');
  outget.replace(16, 2, "ab");  // client device type
  ASSERT_EQ(fpgasim({"set", "dti-outget", "1", outget}).status, 0);
  ASSERT_EQ(fpgasim({"dti-bad-magic", "out", "1", "on"}).status, 0);
  EXPECT_TRUE(model_->dti_output_bad_magic(1));
  int fd = plat::fpga::open_device();
  ASSERT_GE(fd, 0);
  // The first four bytes name the port, high byte first, here port 1. The answer is written over
  // the same buffer.
  std::uint8_t get[plat::fpga::kDtiOutputGetAllSize] = {0, 0, 0, 1};
  ASSERT_EQ(plat::fpga::request(fd, plat::fpga::kDtiOutputGetAll, get), 0);
  EXPECT_EQ(get[8], 0xab);
  EXPECT_EQ(get[39], 0);  // no magic

  std::uint8_t set[plat::fpga::kDtiOutputSetAllSize] = {};
  set[3] = 0;
  set[12] = 0x21;
  set[15] = 1;
  ASSERT_EQ(plat::fpga::request(fd, plat::fpga::kDtiOutputSetAll, set), 0);
  plat::fpga::close_device(fd);
  Result r = fpgasim({"get", "dti-setall", "0"});
  ASSERT_EQ(r.status, 0);
  // Byte 12 sits at digits 24 and 25 and byte 15 at digits 30 and 31, hence the 21 and the 01
  // within these first 16 bytes.
  EXPECT_EQ(r.out.substr(0, 32), "00000000000000000000000021000001");
  // Loopback is switched on after the set-all block was sent, yet port 0's input block shows that
  // block's device type 0x21 at byte 8, which starts at digit 16.
  ASSERT_EQ(fpgasim({"dti-loopback", "on"}).status, 0);
  r = fpgasim({"get", "dti-inget", "0"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(16, 6), "210001");  // device type, status flag, link up
  EXPECT_EQ(r.out.substr(192, 8), "439edca4");
  ASSERT_EQ(fpgasim({"set", "dti-download-state", "1"}).status, 0);
  EXPECT_EQ(model_->dti_download_state(), 1u);
  EXPECT_NE(fpgasim({"show"}).out.find("dti-loopback  on"), std::string::npos);
}

// The rows cover missing and surplus arguments, unknown names, numbers out of range or with
// trailing text, and unaligned addresses. 0x100000000 is one more than 32 bits can hold.
TEST_F(FpgasimTest, RefusesWhatItCannotDo) {
  const std::vector<std::string> bad[] = {
      {},
      {"frobnicate"},
      {"get"},
      {"get", "nothing"},
      {"get", "word", "2", "0"},        // no engine 2
      {"get", "word", "0", "0x80000"},  // beyond the engine's half of the window
      {"get", "word", "0", "0x2"},      // not a word address
      {"get", "led", "64"},
      {"set", "leap", "-1"},
      {"set", "leap", "0x100000000"},
      {"set", "status", "12abc"},
      {"set", "word", "0", "0x40000"},
      {"get", "bar", "3", "0"},
      {"get", "bar", "0", "0x10000"},   // beyond the model's window
      {"set", "bar", "1", "0x6", "1"},  // not a word offset
      {"bit", "rubidium", "on"},
      {"bit", "active", "maybe"},
      {"fail", "128", "1"},
      {"get", "dti-setall", "2"},
      {"set", "dti-outget", "0", "00"},  // not 40 bytes
      {"dti-bad-magic", "out", "2", "on"},
      {"tick-mode", "fast"},
      {"fail", "5", "-2"},
      {"fail-address", "0x3"},
      {"fail-address", "0x100000"},
      {"show", "extra"},
  };
  for (const auto& args : bad) {
    Result r = fpgasim(args);
    // The empty row has no args[0] to print, so it gets a fixed label.
    EXPECT_EQ(r.status, 1) << (args.empty() ? "(none)" : args[0]) << " " << args.size();
    EXPECT_FALSE(r.err.empty());
  }
  // The refused values -1 and 0x100000000 must leave the count alone; cut to 32 bits they would
  // have stored 0xffffffff and 0.
  EXPECT_EQ(model_->leap_count(), 18u);
}

TEST_F(FpgasimTest, RootFromTheOptionOrNone) {
  kit::TempCardRoot other_card(kit::Folders::kNone);
  const std::string& other = other_card.path();
  // The option changes the card root of the whole process and the change outlasts run, so attach
  // finds the other card's model until root_ is set again.
  ASSERT_EQ(fpgasim({"--root", other, "set", "leap", "7"}).status, 0);
  EXPECT_EQ(Model::attach()->leap_count(), 7u);
  plat::set_card_root(root_);
  EXPECT_EQ(Model::attach()->leap_count(), 18u);

  plat::set_card_root("");
  Result r = fpgasim({"show"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no card root"), std::string::npos);
}

}  // namespace
