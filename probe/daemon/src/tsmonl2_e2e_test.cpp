// tsmonl2 as a program, in a network namespace of the test's own: it reads its configuration
// from the parameter daemon (a fake in this process), opens its layer-2 port on eth2, starts the
// packet engine of the FPGA model and runs until SIGTERM; then it clears the time-error alarm of
// its instance, stops the engine and ends with status 0. Behind the packet-engine emulator
// (c2 - w2) ptp4l is the multicast grandmaster on gm0: the probe follows it into SLAVE, the
// engine sends its Delay_Reqs, and its per-second summaries come out of the measurement.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/paramd.h"
#include "kit/card_root.h"
#include "kit/netns.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "korv_ccom.h"
#include "korv_ptp.h"
#include "platform/alarm_store.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/fpga.h"
#include "platform/paths.h"
#include "probe/testing/l2_configuration.h"
#include "probe/testing/l2_summaries.h"

namespace probe::testing {
namespace {

class Tsmonl2E2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    netns_ = std::make_unique<kit::PrivateNetns>();
    if (!netns_->ok()) {
      GTEST_SKIP() << netns_->reason();
    }
    const std::string failed = kit::run_commands({
        {"ip", "link", "add", "eth2", "type", "veth", "peer", "name", "c2"},
        {"ip", "link", "set", "eth2", "address", "00:a0:12:34:56:78"},
        {"ip", "addr", "add", "10.0.0.5/24", "dev", "eth2"},
        {"ip", "link", "set", "eth2", "up"},
        {"ip", "link", "set", "c2", "up"},
    });
    ASSERT_EQ(failed, "");
    const plat::CommandResult model =
        kit::run_program({kit::program("fpgasim"), "--root", root_.path(), "reset"}, {}, {}, 10000);
    ASSERT_TRUE(model.ok()) << model.wait_status << " " << model.output;
    for (const auto& [id, value] : kL2ProbeConfiguration) {
      paramd_.set(id, 0, 0, 0, value);
    }
    ASSERT_TRUE(paramd_.start());
  }
  void TearDown() override {
    probe_.stop();
    ptp4l_.stop();
    emu_.stop();
    paramd_.stop();
    netns_.reset();
  }

  // The packet-engine emulator between the card's port (c2) and the wire (w2), and ptp4l beyond
  // it on gm0: the multicast grandmaster of the probe's domain with the configured grandmaster
  // identity, software time stamps, never touching a clock, Sync and Delay_Req at 8 a second.
  void startGrandmaster() {
    const std::string failed = kit::run_commands({
        {"ip", "link", "add", "w2", "type", "veth", "peer", "name", "gm0"},
        {"ip", "link", "set", "w2", "up"},
        {"ip", "link", "set", "gm0", "up"},
    });
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(emu_.start({kit::program("pe-emu"), "-d", "c2", "w2"}, {{"CARD_ROOT", root_.path()}},
                           root_.path() + "/pe-emu.out"));
    ASSERT_TRUE(emu_.wait_for_log("ready", 10000)) << emu_.log();
    const std::string cfg = root_.path() + "/ptp4l.cfg";
    std::ofstream(cfg) << l2GrandmasterConfiguration(root_.path() + "/ptp4l.uds");
    ASSERT_TRUE(ptp4l_.start({kit::find_program("ptp4l"), "-2", "-S", "-f", cfg, "-i", "gm0", "-m"}, {},
                             root_.path() + "/ptp4l.log"));
    const int rc = probe::testing::runGrandmasterRealTime(ptp4l_.pid());
    ASSERT_EQ(rc, 0) << std::strerror(rc);
  }

  // tsmonl2 -d, whose console turns on the state machine's traces once the engine runs.
  void startProbeWithTraces() {
    const std::string input = root_.path() + "/console.in";
    std::ofstream(input) << "v 3\n";
    ASSERT_TRUE(probe_.start({kit::program("tsmonl2"), "-d"}, {{"CARD_ROOT", root_.path()}},
                             root_.path() + "/tsmonl2.out", input));
  }

  std::string context() const {
    return "tsmonl2:\n" + probe_.log().substr(0, 20000) + "\nptp4l:\n" + ptp4l_.log() + "\npe-emu:\n" + emu_.log();
  }

  kit::ScopedCardRoot root_;
  std::unique_ptr<kit::PrivateNetns> netns_;
  fakes::FakeParamd paramd_;
  kit::ChildProgram probe_;
  kit::ChildProgram emu_;
  kit::ChildProgram ptp4l_;
};

// Where the summaries that measured something begin: the probe reports empty seconds until it
// follows the master, more than one of them when it starts slowly (a loaded machine).
std::size_t firstMeasured(const std::vector<L2Summary>& got) {
  const auto measured = std::find_if(got.begin(), got.end(), [](const L2Summary& m) { return m.fPps + m.bPps > 0; });
  return static_cast<std::size_t>(measured - got.begin());
}
std::size_t measuredCount(const std::vector<L2Summary>& got) { return got.size() - firstMeasured(got); }

// The measured summaries after the first (which may cover a second before the probe followed)
// count what reached the probe in their second, as its own records show it: the Syncs ptp4l sent
// (the rise of their sequenceId, l2SyncsSent) and the Delay_Resps to its Delay_Reqs
// (l2DelayRespsIn). A late timer on a loaded machine may shift a sample or two across a second's
// edge, never more over the whole run, and may make a summary's second longer or shorter: the
// rates are judged on the records' own time stamps. The probe's Delay_Reqs go out 8 a second,
// and so do ptp4l's Syncs unless syncs_as_sent (ptp4l arms its next Sync once the last has gone,
// so a machine that wakes it late makes it send fewer, which is not the probe's to answer for).
::testing::AssertionResult atConfiguredRates(const std::vector<L2Summary>& got, bool syncs_as_sent = false) {
  int forward = 0;
  int backward = 0;
  int sent = 0;
  int answered = 0;
  const std::size_t from = firstMeasured(got) + 1;
  if (from >= got.size()) {
    return ::testing::AssertionFailure() << "no measured summary after the first";
  }
  for (std::size_t i = from; i < got.size(); ++i) {
    const int syncs = l2SyncsSent(got, i);
    const int resps = l2DelayRespsIn(got, i);
    if (syncs < 0 || resps < 0) {
      return ::testing::AssertionFailure()
             << "summary " << i << ": no Sync or Delay_Resp record before it or the one before";
    }
    if (std::abs(got[i].fPps - syncs) > 2 || std::abs(got[i].bPps - resps) > 2) {
      return ::testing::AssertionFailure() << "summary " << i << ": f_pps " << got[i].fPps << " (" << syncs
                                           << " sent), b_pps " << got[i].bPps << " (" << resps << " answered)";
    }
    forward += got[i].fPps;
    backward += got[i].bPps;
    sent += syncs;
    answered += resps;
  }
  if (std::abs(forward - sent) > 2 || std::abs(backward - answered) > 2) {
    return ::testing::AssertionFailure() << forward << " Syncs (" << sent << " sent) and " << backward
                                         << " Delay_Resps (" << answered << " answered)";
  }
  // 8 a second over the records' own time: from the last record before the first judged summary
  // to the last before the last one.
  const auto rate = [&](int count, double at_first, double at_last) {
    return std::abs(count - 8 * (at_last - at_first)) <= 2;
  };
  if (!rate(answered, got[from - 1].lastDelayResp.at, got.back().lastDelayResp.at)) {
    return ::testing::AssertionFailure() << answered << " Delay_Resps in "
                                         << got.back().lastDelayResp.at - got[from - 1].lastDelayResp.at << " s";
  }
  if (!syncs_as_sent && !rate(sent, got[from - 1].lastSync.at, got.back().lastSync.at)) {
    return ::testing::AssertionFailure() << sent << " Syncs in " << got.back().lastSync.at - got[from - 1].lastSync.at
                                         << " s";
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Tsmonl2E2e, FollowsPtp4lIntoSlaveAndMeasuresIt) {
  startGrandmaster();
  startProbeWithTraces();
  ASSERT_TRUE(probe_.wait_for_log("Entry: PTP2_STATE_SLAVE", 25000)) << context();
  ASSERT_TRUE(
      kit::wait_until([&] { return measuredCount(l2Summaries(probe_.log())) >= 4 || !probe_.running(); }, 30000))
      << context();
  const std::vector<L2Summary> got = l2Summaries(probe_.log());
  ASSERT_GE(measuredCount(got), 4u) << context();
  EXPECT_TRUE(atConfiguredRates(got)) << context();
  EXPECT_EQ(probe_.stop(), 0) << context();
}

TEST_F(Tsmonl2E2e, RunsUntilSigtermThenClearsItsAlarmAndEnds) {
  ASSERT_TRUE(
      probe_.start({kit::program("tsmonl2"), "-f"}, {{"CARD_ROOT", root_.path()}}, root_.path() + "/tsmonl2.out"));
  // The dither setting is the last read of the start-up: the threads run and the engine started.
  ASSERT_TRUE(kit::wait_until([&] { return paramd_.reads(1088) > 0 || !probe_.running(); }, 20000)) << probe_.log();
  ASSERT_TRUE(probe_.running()) << probe_.exit_status() << "\n" << probe_.log();
  // SIGTERM stops it in order once its handler is in place, the last step of the start-up.
  ASSERT_TRUE(kit::wait_until([&] { return probe_.catches(SIGTERM) || !probe_.running(); }, 20000)) << probe_.log();
  // Still up a second later, past its first per-second rounds.
  plat::sleep_ms(1500);
  ASSERT_TRUE(probe_.running()) << probe_.exit_status() << "\n" << probe_.log();

  const pid_t pid = probe_.pid();
  EXPECT_EQ(probe_.stop(), 0) << probe_.log();
  // The start-up cleared what a previous run left; the last alarm call is the stop's clear.
  std::vector<plat::alarm::Event> calls;
  for (const auto& e : plat::alarm::events()) {
    if (e.pid == pid) {
      calls.push_back(e);
    }
  }
  ASSERT_FALSE(calls.empty()) << probe_.log();
  EXPECT_EQ(calls.back().id, 82u);
  EXPECT_EQ(calls.back().instance, 0u);
  EXPECT_EQ(calls.back().state, 0u);
}

// The second instance of bonded ports reads the bonding mode only and waits for SIGTERM.
TEST_F(Tsmonl2E2e, SecondInstanceOfBondedPortsRunsQuietly) {
  paramd_.set(1047, 0, 0, 0, "255");
  ASSERT_TRUE(
      probe_.start({kit::program("tsmonl21"), "-f"}, {{"CARD_ROOT", root_.path()}}, root_.path() + "/tsmonl21.out"));
  ASSERT_TRUE(kit::wait_until([&] { return paramd_.reads(1047) > 0 || !probe_.running(); }, 20000)) << probe_.log();
  // It waits, catching SIGTERM (until then the signal ends it at once), and stays up.
  ASSERT_TRUE(kit::wait_until([&] { return probe_.catches(SIGTERM) || !probe_.running(); }, 20000)) << probe_.log();
  plat::sleep_ms(1000);
  ASSERT_TRUE(probe_.running()) << probe_.exit_status() << "\n" << probe_.log();
  EXPECT_EQ(paramd_.reads(1057), 0);
  EXPECT_EQ(probe_.stop(), 0) << probe_.log();
}

// The card in a chassis: the test's namespace is IOC1's, whose card-communication daemon
// (cardlinkd) reaches the simulated management card (imccard) in a namespace of its own over eth0;
// a reader of probe channel 1 on the management card (ccom_get_probe_data) takes the probe's
// report lines.
class Tsmonl2Chassis : public Tsmonl2E2e {
 protected:
  void SetUp() override {
    Tsmonl2E2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    imcRoot_ = root_.path() + "/imc";
    std::filesystem::create_directories(imcRoot_ + "/tmp");
    removeOrphans();
    imcNs_ = "tsm" + std::to_string(::getpid());
    iocNs_ = imcNs_ + "a";
    // The link stand-ins of cardlinkd act only in a namespace that has a name: the test's gets one.
    ASSERT_EQ(kit::run_commands({
                  {"ip", "netns", "attach", iocNs_, std::to_string(::getpid())},
                  {"ip", "netns", "add", imcNs_},
                  {"ip", "-n", imcNs_, "link", "set", "lo", "up"},
                  {"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", imcNs_},
                  {"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "ioc2eth1"},
                  {"ip", "-n", imcNs_, "link", "add", "eth1", "type", "veth", "peer", "name", "ioc2eth0"},
              }),
              "");
    madeNs_ = true;
    plat::fpga::Model* model = plat::fpga::Model::attach();
    ASSERT_NE(model, nullptr);
    model->set_status_word(plat::fpga::kStatusActive);
    // Both daemons with -d: their log lines (a refused or lost probe line among them) go to the
    // output that a failed case prints.
    const kit::Env links = {{"CARD_BIN_DIR", kit::build_dir() + "/bin"}, {"CARD_TIME_SCALE", "10"}};
    kit::Env imc = links;
    imc.push_back({"CARD_ROOT", imcRoot_});
    ASSERT_TRUE(
        imc_.start({kit::find_program("ip"), "netns", "exec", imcNs_, kit::program("imccard"), "-d", "-f", "1", "1"},
                   imc, root_.path() + "/imccard.out"));
    kit::Env ioc = links;
    ioc.push_back({"CARD_ROOT", root_.path()});
    ASSERT_TRUE(link_.start({kit::program("cardlinkd"), "-d", "-f", "1"}, ioc, root_.path() + "/cardlinkd.out"));
    ASSERT_TRUE(kit::wait_until(
        [&] {
          std::uint8_t status = 0xFF;
          return ccom_get_status(CCOM_CARD_IMC, &status) == 0 && status == 0;
        },
        30000))
        << linkLogs();
  }
  void TearDown() override {
    probe_.stop();
    plat::set_card_root(imcRoot_);
    (void)ccom_probe_disable(1);
    plat::set_card_root(root_.path());
    link_.stop(5000);
    imc_.stop(5000);
    if (madeNs_) {
      (void)kit::run_program({"ip", "netns", "del", imcNs_});
      (void)kit::run_program({"ip", "netns", "del", iocNs_});
    }
    Tsmonl2E2e::TearDown();
  }

  // The namespaces of an earlier run of this test that was killed before it could remove them.
  static void removeOrphans() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("tsm", 0) != 0 || name.size() < 4 || !std::isdigit(static_cast<unsigned char>(name[3]))) {
        continue;
      }
      const pid_t owner = static_cast<pid_t>(std::strtol(name.c_str() + 3, nullptr, 10));
      if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) {
        (void)kit::run_program({"ip", "netns", "del", name});
      }
    }
  }

  // One block of the management card's reader of probe channel 1, the lines it completes added
  // to `lines`; false when none came. The reader's call gives up after 5 s without a line and
  // closes its connection, which the daemon notices only when its next write there fails,
  // losing that line: the reader then disables the channel, which closes the connection on the
  // daemon's side too, so that the next line waits for the reader's next connection.
  bool readBlock(std::vector<std::string>& lines) {
    plat::set_card_root(imcRoot_);
    std::array<char, CCOM_PROBE_BLOCK_SIZE> block{};
    std::int32_t length = 0;
    const int rc = ccom_get_probe_data(1, block.data(), &length);
    if (rc != 0) {
      (void)ccom_probe_disable(1);
      pending_.clear();  // the rest of a cut record went with the connection
    }
    plat::set_card_root(root_.path());
    if (rc != 0 || length <= 0) {
      return false;
    }
    // Each record is one line sent with its NUL; a block may end within a record, whose rest
    // comes with the next.
    pending_.append(block.data(), static_cast<std::size_t>(length));
    for (std::size_t end = pending_.find('\0'); end != std::string::npos; end = pending_.find('\0')) {
      if (end > 0) {
        lines.push_back(pending_.substr(0, end));
      }
      pending_.erase(0, end + 1);
    }
    return true;
  }

  // Connects the management card's reader of probe channel 1: a line of this card's reaches it.
  // A line may be lost on its way (the management card holds one for a reader that is not
  // there yet only briefly, and re-creates its probe sockets when it restarts its link), so
  // each try sends one.
  void connectReader() {
    const char line[] = "M,,,,,,,INFO: reader,\n";
    std::vector<std::string> lines;
    ASSERT_TRUE(kit::wait_until(
        [&] {
          (void)ccom_forward_probe(CCOM_DAEMON_PROBE, 1, line, sizeof line);
          return readBlock(lines);
        },
        30000))
        << linkLogs();
  }

  // The daemons' output and the management card's counts of probe-1 lines: received from the
  // link, and written to the reader.
  std::string linkLogs() const {
    std::string counts = "unknown";
    std::array<std::uint8_t, CCOM_STATISTICS_SIZE> record{};
    plat::set_card_root(imcRoot_);
    const int rc = ccom_get_statistic(CCOM_CARD_IMC, record.data());
    plat::set_card_root(root_.path());
    plat::BeReader r(record);
    std::uint32_t received = 0;
    std::uint32_t written = 0;
    if (rc == 0 && r.skip(kProbe1ReceivedAt) && r.u32(received) && r.u32(written)) {
      counts = "received " + std::to_string(received) + ", written to the reader " + std::to_string(written);
    }
    return "\ncardlinkd:\n" + kit::read_file(root_.path() + "/cardlinkd.out") + "\nimccard:\n" +
           kit::read_file(root_.path() + "/imccard.out") + "\nmanagement card's probe 1 lines: " + counts + "\n";
  }

  // The lines the management card's reader takes within timeout_ms, until `enough` says so.
  std::vector<std::string> readLines(const std::function<bool(const std::vector<std::string>&)>& enough,
                                     int timeout_ms) {
    std::vector<std::string> lines;
    (void)kit::wait_until(
        [&] {
          (void)readBlock(lines);
          return enough(lines) || !probe_.running();
        },
        timeout_ms);
    return lines;
  }

  // Where the statistics record holds the probe-1 counters: received, then written.
  static constexpr std::size_t kProbe1ReceivedAt = 60;

  std::string imcRoot_;
  std::string imcNs_;
  std::string iocNs_;
  std::string pending_;
  bool madeNs_ = false;
  kit::ChildProgram imc_;
  kit::ChildProgram link_;
};

int countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// The summaries among the records the management card received.
std::vector<L2Summary> recordSummaries(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) {
    text += l;
  }
  return l2Summaries(text);
}

// The records of a probe that follows ptp4l reach the management card: its identity lines, the
// per-packet "f," and "b," records and the per-second summaries at the configured 8 a second;
// the summaries' alarm flag and alarm 82 follow the threshold: a threshold above the measured
// |t_err| keeps it clear, one below raises it with |t_err| as its value.
TEST_F(Tsmonl2Chassis, RecordsReachTheManagementCardAndTheAlarmFollowsTheThreshold) {
  startGrandmaster();
  const auto enough = [](const std::vector<std::string>& lines) { return measuredCount(recordSummaries(lines)) >= 4; };
  for (const long threshold : {1000000L, 1L}) {
    SCOPED_TRACE(threshold);
    paramd_.set(1157, 0, 0, 0, std::to_string(threshold));
    ASSERT_NO_FATAL_FAILURE(connectReader());
    ASSERT_NO_FATAL_FAILURE(startProbeWithTraces());
    const pid_t pid = probe_.pid();
    const std::vector<std::string> lines = readLines(enough, 60000);
    std::string all;
    for (const std::string& l : lines) {
      all += l;
    }
    ASSERT_TRUE(enough(lines)) << all << context() << linkLogs();
    EXPECT_EQ(countPrefix(lines, "M,,,,,,,INFO: ProbeClockID 00:A0:12:FF:FE:34:56:78,\n"), 1) << all;
    EXPECT_GT(countPrefix(lines, "f,"), 8) << all;
    EXPECT_GT(countPrefix(lines, "b,"), 8) << all;
    const std::vector<L2Summary> got = recordSummaries(lines);
    // The probe's log (-d) names a Sync it could not measure: "#Error: F" and its sequenceId when
    // the Sync's receive time was gone, a Follow_Up without its Sync after it followed the master.
    EXPECT_TRUE(atConfiguredRates(got, true)) << all << context() << linkLogs();
    // One threshold: each summary's flag is whether its |t_err| reached it.
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].alarm, std::labs(got[i].tErr) >= threshold) << i << "\n" << all;
    }
    EXPECT_EQ(probe_.stop(), 0) << context();
    // The master's lines go with each session read until one reads it all: once, and again after
    // each read that failed (its parameter answer late on a loaded machine), which the probe's
    // log names.
    const std::string master = "M,,,,,,,INFO: MasterClockID 00:01:02:FF:FE:03:04:05,\n";
    const int failedReads = occurrences(probe_.log(), "#Error: master session read failed\n");
    if (failedReads == 0) {
      EXPECT_EQ(countPrefix(lines, master), 1) << all << linkLogs();
    } else {
      EXPECT_GE(countPrefix(lines, master), 1) << all;
      EXPECT_LE(countPrefix(lines, master), 1 + failedReads) << all;
    }
    std::vector<plat::alarm::Event> raised;
    for (const auto& e : plat::alarm::events()) {
      if (e.pid == pid && e.id == 82 && e.state == 1) {
        raised.push_back(e);
      }
    }
    // Raised with |t_err| as its value whenever a summary reached the threshold (the first one
    // of the run at once when the threshold is below every |t_err|); later summaries, after the
    // lines were read, may raise it again.
    std::size_t raises = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      raises += got[i].alarm && (i == 0 || !got[i - 1].alarm) ? 1 : 0;
    }
    ASSERT_GE(raised.size(), raises) << all;
    for (const plat::alarm::Event& e : raised) {
      EXPECT_EQ(e.instance, 0u);
      EXPECT_GE(static_cast<long>(e.value), threshold);
    }
    if (threshold == 1) {
      ASSERT_FALSE(raised.empty());
      EXPECT_EQ(static_cast<long>(raised[0].value), std::labs(got[0].tErr));
    }
  }
}

// The management requests through the PTP client library, as the parameter daemon and the tools
// send them to the probe of port eth2 (socket port 2).
TEST_F(Tsmonl2E2e, AnswersTheClientLibrary) {
  ASSERT_TRUE(
      probe_.start({kit::program("tsmonl2"), "-f"}, {{"CARD_ROOT", root_.path()}}, root_.path() + "/tsmonl2.out"));
  constexpr std::uint16_t kPort = 2;
  ASSERT_TRUE(kit::wait_until([&] { return PTP_getPtpDaemonStatus(kPort) == 0 || !probe_.running(); }, 20000))
      << probe_.log();

  // Root's and the daemon's user's alone.
  struct stat socket {};
  ASSERT_EQ(::stat((root_.path() + "/tmp/.gmbase2").c_str(), &socket), 0);
  EXPECT_EQ(socket.st_mode & 0777, 0660u);

  std::uint32_t profile = 0;
  EXPECT_EQ(PTP_getPtpPortProfile(kPort, &profile), 0);
  EXPECT_EQ(profile, 4u);
  std::uint8_t clockClass = 0;
  std::uint32_t accuracy = 0;
  std::uint16_t variance = 0;
  ASSERT_EQ(PTP_getClockQuality(kPort, &clockClass, &accuracy, &variance), 0);
  EXPECT_EQ(clockClass, 248);
  EXPECT_EQ(accuracy, 0xFEu);
  EXPECT_EQ(variance, 0x6400);
  std::int8_t interval = 5;
  std::uint32_t duration = 7;
  ASSERT_EQ(PTP_getMessageLimits(kPort, 9, &interval, &duration), 0);
  EXPECT_EQ(interval, 0);
  EXPECT_EQ(duration, 0u);
  // Refused: a SET of a read-only value; no reply at all: the time-valid request.
  EXPECT_EQ(PTP_setPtpPortProfile(kPort, 5), -1);
  std::uint8_t valid = 0;
  EXPECT_EQ(PTP_getTimeValid(kPort, &valid), -1);

  // After the leap-second request the server takes the next connection a second later.
  EXPECT_EQ(PTP_armLeapSecondEvent(kPort, 37, 1, 0), 0);
  const std::int64_t answered = plat::mono_ms();
  EXPECT_EQ(PTP_getPtpDaemonStatus(kPort), 0);
  EXPECT_GE(plat::mono_ms() - answered, 900);

  // Standby: accepted, and the daemon runs on until its role check sees the card's role.
  EXPECT_EQ(PTP_setCardRedundancyEvent(kPort, 1), 0);
  plat::sleep_ms(500);
  EXPECT_TRUE(probe_.running()) << probe_.log();
  EXPECT_EQ(PTP_getPtpDaemonStatus(kPort), 0);
  EXPECT_EQ(probe_.stop(), 0) << probe_.log();
}

}  // namespace
}  // namespace probe::testing
