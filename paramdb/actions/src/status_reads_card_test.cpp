// The card reads against factory files under the card root, the FPGA model, the scripted command
// runner, a GPIO register file and stand-ins of the health monitor, the timing-engine link and
// the DTI daemon.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "fakes/enginelinkd.h"
#include "fakes/fake_dtisrv.h"
#include "fakes/fake_hmon.h"
#include "kit/card_file.h"
#include "kit/card_root.h"
#include "kit/log_capture.h"
#include "kit/program_wide.h"
#include "korv_alarm.h"
#include "paramdb/callbacks.h"
#include "paramdb/descriptor.h"
#include "paramdb/status_reports.h"
#include "platform/alarm_store.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/fpga.h"
#include "platform/paths.h"

namespace paramdb {
namespace {

// The stand-ins, started once for the program under one card root and stopped after its last
// test: the client libraries keep what they opened there.
struct World {
  kit::ScopedCardRoot root;
  fakes::FakeEngineLinkd engine;
  fakes::FakeHealthMonitor hmon;
};

// Only the engine link is started here, once. The health monitor stays down until the hardware
// test starts it, which lets that test also check the read without one.
World& world() {
  return kit::program_wide<World>([](World& made) { EXPECT_TRUE(made.engine.start()); });
}

// Replaces the whole file and creates missing parent directories first. The card root is shared by
// the tests, so a file written here stays for later ones until it is removed or overwritten.
void write_file(const std::string& card_path, const std::string& text) {
  const std::string path = plat::card_path(card_path);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

void remove_file(const std::string& card_path) { std::filesystem::remove(plat::card_path(card_path)); }

// A clock whose sleeps run a hook at once (the LED read's second look).
class HookClock : public plat::Clock {
 public:
  std::function<void()> on_sleep;
  std::int64_t now_ns() override { return now_; }
  // Time moves on before the hook runs, and the call returns without waiting. With no hook set, a
  // sleep only advances the clock.
  void sleep_ns(std::int64_t ns) override {
    now_ += ns;
    if (on_sleep) {
      on_sleep();
    }
  }

 private:
  std::int64_t now_ = 0;
};

class CardReadsTest : public ::testing::Test {
 protected:
  Database db_;
  StatusReports reports_;
  plat::fpga::Model* model_ = nullptr;
  int fd_ = -1;

  // The world comes first so that the card root exists before anything else is set up. The slot
  // and the device handle are stored in the database before the reports are registered on it.
  void SetUp() override {
    world();
    db_.state.own_slot = 1;  // IOC2
    *param_element_as<std::uint8_t>(db_, 1049) = 0;
    model_ = plat::fpga::Model::attach();
    ASSERT_NE(model_, nullptr);
    model_->reset();
    fd_ = plat::fpga::open_device();
    ASSERT_GE(fd_, 0);
    db_.state.fpga_fd = fd_;
    ASSERT_EQ(register_status_reports(db_, reports_), 0);
  }
  void TearDown() override { plat::fpga::close_device(fd_); }

  // Writes the stored element directly, without going through a setter. A failed ASSERT leaves
  // only this helper, so the calling test still runs on.
  void u32(std::uint16_t id, std::uint16_t ind1, std::uint32_t v) {
    std::uint32_t* p = param_element_as<std::uint32_t>(db_, id, ind1, 0, 0);
    ASSERT_NE(p, nullptr) << id;
    *p = v;
  }
  // Folds result and text into one string: a getter returning -1 gives "<-1>", success gives its
  // output. The path argument receives the output buffer in either case. The id has to be a known
  // one, since the descriptor is dereferenced unchecked.
  std::string value(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3 = 0,
                    std::string* path = nullptr) {
    char out[kParamGetterOutSize] = {};
    const int r = run_param_getter(db_, *find_param(id), ind1, ind2, ind3, out);
    if (path != nullptr) {
      *path = out;
    }
    return r == 0 ? std::string(out) : "<" + std::to_string(r) + ">";
  }
  // For getters whose output is the name of a report file: returns the text of that file, or the
  // "<...>" failure mark unchanged.
  std::string report(std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::string* path) {
    const std::string v = value(id, ind1, ind2, 0, path);
    return v[0] == '<' ? v : kit::read_card_file(v);
  }
};

TEST_F(CardReadsTest, InventoryFromFactoryFilesBuildAndFpga) {
  write_file("/factory/.prod_num", "PN-1234 rest\n");
  write_file("/factory/.serial_num", "SN77\n");
  write_file("/factory/.clei", "CLEI9\n");
  write_file("/factory/.hwver", "B\n");
  write_file("/factory/.compatibility", "0x1A2B\n");
  write_file("/factory/.country", "FR\n");
  write_file("/factory/.mfg", "MFG42\n");
  write_file("/active/os/build", "korv_os_1.2.3_abc\n");
  // The report shows only the low byte: 0x1234 is printed as 0x34.
  model_->set_fpga_version(0x1234);
  std::string path;
  EXPECT_EQ(report(1004, 1, 0, &path),
            "Part number:\tPN-1234\n"
            "Serial number:\tSN77\n"
            "CLEI number:\tCLEI9\n"
            "HW version:\tB\n"
            "SW version:\t1.2.3\n"
            "FPGA version:\t0x34\n"
            "Compatibility:\t0x00001a2b\n"
            "Country of origin:\tFR\n"
            "Manufacturer Id:\tMFG42\n");
  // The card number in the name follows the first index (1 gives ioc2, and 0 gives ioc1 below),
  // and the final digit moves from 0 to 1 with the second report.
  EXPECT_EQ(path, "/tmp/.ioc2_inventory0");
  EXPECT_EQ(value(1087, 0, 0), "0x00001a2b,0x00000000,0x0000000c,0x0000000c");

  for (const char* f : {"/factory/.prod_num", "/factory/.serial_num", "/factory/.clei", "/factory/.hwver",
                        "/factory/.country", "/factory/.mfg"}) {
    remove_file(f);
  }
  // Text that is not a hexadecimal number reads as 0, and a build name without the "os" part gives
  // no version. Country and manufacturer fall back to fixed values, not to "unknown".
  write_file("/factory/.compatibility", "zz\n");
  write_file("/active/os/build", "korv_1.2.3\n");
  EXPECT_EQ(report(1004, 0, 0, &path),
            "Part number:\tunknown\n"
            "Serial number:\tunknown\n"
            "CLEI number:\tunknown\n"
            "HW version:\tunknown\n"
            "SW version:\tunknown\n"
            "FPGA version:\t0x34\n"
            "Compatibility:\t0x00000000\n"
            "Country of origin:\tUS\n"
            "Manufacturer Id:\tUN537014261\n");
  EXPECT_EQ(path, "/tmp/.ioc1_inventory1");
  remove_file("/factory/.compatibility");
  EXPECT_EQ(value(1087, 0, 0), "0x00000000,0x00000000,0x0000000c,0x0000000c");
}

TEST_F(CardReadsTest, ImageReportFromTheImageTools) {
  plat::RecordingRunner runner;
  plat::ScopedRunner scoped(runner);
  runner.on({"getcurr"}, 0, "1\n");
  runner.on({"getbackup"}, 0, "2\n");
  runner.on({"getnext"}, 0, "2\n");
  write_file("/active/os/build", "korv_os_4.5_x\n");
  write_file("/backup/os/build", "korv_os_4.4_y\n");
  std::string path;
  EXPECT_EQ(report(1008, 1, 0, &path),
            "Active image:    1  4.5_x\n"
            "Backup image:    2  4.4_y\n"
            "Next boot image: 2\n");
  EXPECT_EQ(path, "/tmp/.ioc2_image_info");
  // The tools run once each and in this order. The check stands before the later reports, which
  // would add further lines to the record.
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{"getcurr", "getbackup", "getnext"}));
  EXPECT_EQ(runner.calls()[0].stdout_file, plat::card_path("/tmp/.image_num"));

  // Here the version is all that follows "korv_os_", so the first report showed "4.5_x" where the
  // inventory stops at the next underscore. A name with one underscore gives "(version unknown)",
  // and a backup name with none counts as no backup image.
  write_file("/active/os/build", "korv_4.5\n");
  write_file("/backup/os/build", "korv\n");
  EXPECT_EQ(report(1008, 0, 0, &path),
            "Active image:    1  (version unknown)\n"
            "Backup image:    none\n"
            "Next boot image: 2\n");
  // A missing backup file still yields a report, with "none" after a single space instead of the
  // padded column. A missing active file, checked below, fails the whole read.
  remove_file("/backup/os/build");
  EXPECT_EQ(report(1008, 0, 0, &path),
            "Active image:    1  (version unknown)\n"
            "Backup image: none\n"
            "Next boot image: 2\n");
  EXPECT_EQ(value(1007, 0, 0), "2");
  remove_file("/active/os/build");
  EXPECT_EQ(value(1008, 0, 0), "<-1>") << "no active build file";
  // The second runner takes over from the first for the rest of the test, so getnext now answers
  // without a number.
  plat::RecordingRunner silent;
  plat::ScopedRunner scoped_silent(silent);
  silent.on({"getnext"}, 0, "no number\n");
  EXPECT_EQ(value(1007, 0, 0), "<-1>") << "the tool gave no number";
}

TEST_F(CardReadsTest, HardwareReport) {
  World& w = world();
  // Places 0 to 2 are the temperature, its high and its low in degrees; 3 and 6 are VCCint and
  // VCCaux in millivolts, so 1005 prints as 1.005V.
  std::array<std::int32_t, 23> stats{};
  stats[0] = 45;
  stats[1] = 61;
  stats[2] = -5;
  stats[3] = 1005;
  stats[6] = 2500;
  w.hmon.set_stats(stats);
  ASSERT_TRUE(w.hmon.start());
  const std::uint32_t mv[] = {1805, 4999, 1200, 0, 2047, 3000, 350};
  for (int i = 0; i < 7; ++i) {
    w.engine.set_value(33, static_cast<std::int16_t>(i), 0, mv[i]);
  }
  // The 25M reading and the oscillator current are not answered.
  w.engine.set_handler([&w](std::span<const std::uint8_t> req) {
    // Byte 7 of the request carries the parameter and byte 9 its index; the length is tested
    // before either is read. Indexes 3 and 6 do have values set, so their "unknown" comes from the
    // missing answer alone.
    const bool dropped = req.size() >= 12 && req[7] == 33 && (req[9] == 3 || req[9] == 6);
    return dropped ? std::vector<fakes::FakeEngineLinkd::Datagram>{} : w.engine.default_answer(req);
  });
  std::string path;
  const std::string text = report(1052, 0, 0, &path);
  w.engine.set_handler(nullptr);
  EXPECT_EQ(text,
            "IOC2 Hardware Status:\n"
            "+1.8V:            1.805V\n"
            "10M EFC:          4.999V\n"
            "20M EFC:          1.200V\n"
            "25M EFC:          unknown\n"
            "24.5M EFC:        2.047V\n"
            "24.7M EFC:        3.000V\n"
            "OSC Current:      unknown\n"
            "FPGA VCCint:      1.005V\n"
            "FPGA VCCaux:      2.500V\n"
            "FPGA Temp:        45C\n"
            "FPGA Temp High:   61C\n"
            "FPGA Temp Low:    -5C\n");
  EXPECT_EQ(path, "/tmp/.ioc2_hw_status0");
  w.hmon.stop();
  EXPECT_EQ(value(1052, 0, 0), "<-1>") << "no health monitor";
  // The failed read must not leave a file under the next name in the sequence.
  EXPECT_FALSE(std::filesystem::exists(plat::card_path("/tmp/.ioc2_hw_status1")));
}

TEST_F(CardReadsTest, ReferenceReport) {
  World& w = world();
  // Two numberings meet here: 2004 and 2009 are indexed by connector, while 2005, 2006 and 2011
  // use the connector plus 3. Connector 0 thus takes its 2 and 4 from index 3, and connector 1 its
  // 7 and 9 from index 4.
  u32(2004, 0, 0);  // connector 0 an input, switched on, SSM on
  u32(2006, 3, 1);
  u32(2009, 0, 1);
  u32(2005, 3, 2);
  u32(2011, 3, 4);
  u32(2004, 1, 1);  // connector 1 an output
  u32(2009, 1, 0);
  u32(2005, 4, 7);
  u32(2011, 4, 9);
  w.engine.set_value(22, 0, 1, 3);
  plat::alarm::reset();
  std::string path;
  EXPECT_EQ(report(1117, 0, 1, &path),
            "Input-1     enable      2         enable      4         3         qualified\n"
            "Input-2     disable     7         disable     9         9         disabled\n");
  EXPECT_EQ(path, "/tmp/.ioc_ref_info0");
  // Index 3 again stands for connector 0. The other line reads "disabled", so the word searched
  // for can only come from Input-1. The alarm store is reset afterwards to keep this event out of
  // other tests.
  ASSERT_EQ(send_event(34, 3, 1, 0), 0);
  EXPECT_NE(report(1117, 0, 1, &path).find("disqualified\n"), std::string::npos);
  EXPECT_EQ(path, "/tmp/.ioc_ref_info1");
  plat::alarm::reset();
}

TEST_F(CardReadsTest, LedLettersFromTwoLooks) {
  struct Case {
    std::uint32_t s1, s2;
    const char* leds;
  };
  // The order of the looks matters: 0x3C followed by 0 gives Y for the last LED, while 0 followed
  // by 0x3C gives O.
  const Case cases[] = {
      {0x1C1, 0, "G,Y,G,O,O"}, {0x40, 0x2, "O,R,O,O,O"}, {0x1, 0x2, "O,O,Y,O,O"},
      {0x835, 0, "O,O,G,G,y"}, {0, 0x3C, "O,O,O,Y,O"},   {0x3C, 0, "O,O,O,Y,Y"},
  };
  HookClock clock;
  plat::ScopedClock scoped(clock);
  for (const Case& c : cases) {
    model_->set_led_status(c.s1);
    // The first look sees s1; the sleep between the looks swaps in s2 for the second.
    clock.on_sleep = [&] { model_->set_led_status(c.s2); };
    EXPECT_EQ(value(1056, 0, 0), c.leds) << std::hex << c.s1 << " " << c.s2;
  }
}

TEST_F(CardReadsTest, UptimeWarmupAndDtiLinks) {
  struct UptimeCase {
    long seconds;
    bool in_seconds;
    const char* text;
  };
  // 90061 is 86400 + 3600 + 60 + 1, and the odd second is dropped. Leading units that are zero are
  // left out, but minutes are printed even at 0.
  for (const UptimeCase& c :
       {UptimeCase{90061, false, "1 days 1 hrs 1 mins"}, UptimeCase{3599, false, "59 mins"},
        UptimeCase{3600, false, "1 hrs 0 mins"}, UptimeCase{90061, true, "90061"}, UptimeCase{59, false, "0 mins"}}) {
    EXPECT_EQ(uptime_text(c.seconds, c.in_seconds), c.text) << c.seconds;
  }
  // The real uptime is not known in advance, so only its form is checked: digits and nothing else.
  const std::string seconds = value(1083, 0, 1);
  EXPECT_FALSE(seconds.empty());
  EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << seconds;

  World& w = world();
  struct WarmupCase {
    std::uint32_t stage;
    const char* text;
  };
  // Index 0 is the time shown with a running stage, index 1 the total shown once stage 5 reports
  // completion.
  w.engine.set_value(47, 0, 0, 120);
  w.engine.set_value(47, 1, 0, 900);
  for (const WarmupCase& c : {WarmupCase{3, "stage 3 of 4 (120 secs)"}, WarmupCase{1, "stage 1 of 4 (120 secs)"},
                              WarmupCase{5, "complete (total 900 secs)"}, WarmupCase{6, "failed"},
                              WarmupCase{7, "offline"}, WarmupCase{9, "unknown"}, WarmupCase{0, "unknown"}}) {
    w.engine.set_value(37, 0, 0, c.stage);
    EXPECT_EQ(value(1105, 0, 0), c.text) << c.stage;
  }

  fakes::FakeDtiDaemon dti;
  ASSERT_TRUE(dti.start());
  // The status travels in the last of the four reply bytes. 0 and 2 are passed on as digits, while
  // 3 makes the read fail.
  for (const auto& [word, text] : {std::pair{0u, "0"}, std::pair{2u, "2"}, std::pair{3u, "<-1>"}}) {
    dti.set_reply(0x15, {0, 0, 0, static_cast<std::uint8_t>(word)});
    EXPECT_EQ(value(1115, 1, 0), text) << word;
  }
  dti.stop();
  EXPECT_EQ(value(1115, 1, 0), "<-1>") << "no DTI daemon";
}

TEST_F(CardReadsTest, IoInfoByModuleAndConnector) {
  World& w = world();
  // Has to come before the first module() call, which creates the device file.
  EXPECT_EQ(value(1086, 0, 0), "<-1>") << "no GPIO device yet";
  const auto module = [](int code) {
    // The register holds the four-bit module code with its bits reversed: code 3 (0011) is stored
    // as 12 (1100).
    constexpr std::uint8_t kReverse[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    std::string page(GpioMap::kMapBytes, '\0');
    page[GpioMap::kRegisters + GpioMap::kModuleWord] = static_cast<char>(kReverse[code] & 0xF);
    write_file(GpioMap::kDevice, page);
  };
  u32(2004, 0, 0);  // connector 0 an input of frame type 2, switched on
  u32(2007, 0, 2);
  u32(2006, 3, 1);
  u32(2004, 1, 1);  // connector 1 an output of frame type 0 under test, switched on, engine status 2
  u32(2014, 1, 0);
  u32(2013, 1, 1);
  w.engine.set_value(40, 1, 0, 1);
  w.engine.set_value(44, 1, 0, 2);
  u32(2021, 0, 0);  // PPS output off, 10M output on with status 2
  u32(2019, 0, 1);
  w.engine.set_value(44, 5, 0, 2);
  db_.state.imc_io_state[0] = 4;
  struct Case {
    int module;
    std::uint16_t connector;
    const char* info;
  };
  // The module code changes what a connector reports: connector 1 gives "5,3" under module 0 but
  // "0,3" under module 3, with the same stored settings.
  const Case cases[] = {
      {0, 0, "1,1"}, {0, 1, "5,3"}, {3, 1, "0,3"}, {1, 2, "2,0"},
      {2, 3, "3,2"}, {3, 2, "6,1"}, {3, 3, "6,0"}, {5, 0, "4,2"},
  };
  for (const Case& c : cases) {
    module(c.module);
    EXPECT_EQ(value(1086, c.connector, 0), c.info) << "module " << c.module << " connector " << c.connector;
  }
}

TEST_F(CardReadsTest, SynceStatusFallsBackWhenTheDaemonDoesNotAnswer) {
  *param_element_as<std::uint8_t>(db_, 1168, 1, 0, 0) = 1;
  *param_element_as<std::uint8_t>(db_, 1050, 1, 0, 0) = 0;
  kit::LogCapture logs;
  EXPECT_EQ(value(1171, 1, 0), "output,asynchronous,on,0xff,0xff");
  int lines = 0;
  for (const std::string& t : logs.texts()) {
    // rfind from position 0 matches only at the start of the text, so this counts lines that begin
    // with the prefix.
    lines += t.rfind("istate_read_synce_status: ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(lines, 4);
  EXPECT_TRUE(logs.contains("istate_read_synce_status: check_sfp_type failed.  exit with -1"));
  // The test runs as slot 1, so index 0 is the other card; the read succeeds there with no text,
  // which differs from a "<-1>" failure.
  EXPECT_EQ(value(1171, 0, 0), "") << "another card: an empty value";
}

}  // namespace
}  // namespace paramdb
