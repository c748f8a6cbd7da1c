// enginelinkd as a program against rtesim's engine on a pseudo-terminal (both at CARD_TIME_SCALE
// 10): its start sequence with the alarm and the trail, and the tools that talk to it. The
// interactive tools read a pseudo-terminal that the test types into.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/program.h"
#include "kit/wait.h"
#include "platform/alarm_store.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"
#include "rtesim/image.h"

namespace {

constexpr const char* kImage = "/active/appl/rte.dld";
constexpr std::uint32_t kRunning = 0x050314;  // 5.3.20
constexpr std::uint32_t kOther = 0x050315;    // 5.3.21

// A terminal for a tool: the test types into the master, the tool reads the slave.
class Keyboard {
 public:
  // When a step fails, the slave's name stays empty. The name is copied at once because ptsname
  // returns a buffer that later calls overwrite.
  Keyboard() {
    master_ = plat::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master_ && ::grantpt(master_.get()) == 0 && ::unlockpt(master_.get()) == 0) {
      slave_ = ::ptsname(master_.get());
    }
  }
  const std::string& Slave() const { return slave_; }
  void Type(const std::string& keys) const {
    const ssize_t n = ::write(master_.get(), keys.data(), keys.size());
    (void)n;
  }

 private:
  plat::UniqueFd master_;
  std::string slave_;
};

// A test starts the engine, writes the program file if it needs one, and then starts the daemon.
// Members are destroyed in reverse order, so the daemon goes before the engine, and the card root
// that both use goes last.
class EngineLinkdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root.path() + "/active/appl");
    std::filesystem::create_directories(root.path() + "/pst");
    // An empty file is enough, since the daemon only looks whether it exists. It has to be there
    // before the daemon starts, or the first words of the trail would be missing.
    std::ofstream(root.path() + "/pst/deb_inter_comm_flag");
  }
  kit::Env Env() const { return {{"CARD_ROOT", root.path()}, {"CARD_TIME_SCALE", "10"}}; }
  void StartEngine(std::uint32_t version) {
    ASSERT_TRUE(engine.start({kit::program("rtesim"), "--engine", rtesim::VersionText(version)}, Env(),
                             root.path() + "/rtesim.log"));
    // The daemon is started after this point, so its first attempts at the link already find an
    // engine.
    ASSERT_TRUE(engine.wait_for_log("ready", 10000)) << engine.log();
  }
  void WriteImage(std::uint32_t version) {
    ASSERT_TRUE(rtesim::WriteImageWithDigest(plat::card_path(kImage), rtesim::MakeProgramImage(version)));
  }
  void StartDaemon() {
    ASSERT_TRUE(daemon.start({kit::program("enginelinkd"), "-d"}, Env(), root.path() + "/enginelinkd.log"));
  }
  // Waits for the start sequence to reach its serving loop.
  void WaitServing() { ASSERT_TRUE(daemon.wait_for_log("main while loop started", 60000)) << daemon.log(); }
  std::string Trail() const { return kit::read_file(root.path() + "/pst/.inter_comm_log"); }
  // Each command takes a connection of its own. The answer is gathered until a receive returns
  // nothing more, which covers answers that come in several pieces.
  std::string Control(const std::string& line) {
    plat::UniqueFd fd = plat::unix_connect("/tmp/.rtesim_ctl", 50);
    const std::string text = line + "\n";
    plat::send_all(fd.get(),
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::string answer;
    std::uint8_t buf[8192];
    ssize_t n = 0;
    while ((n = plat::recv_some(fd.get(), buf, 5000)) > 0) {
      answer.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    return answer;
  }
  // The events of alarm 19 with this instance, "state" each.
  static std::string Alarm19(std::uint32_t instance) {
    // The states are joined in the order of the events: "10" is a raise followed by a clear, and
    // an empty string means that no such event was sent.
    std::string s;
    for (const auto& e : plat::alarm::events()) {
      if (e.id == 19 && e.instance == instance) {
        s += std::to_string(e.state);
      }
    }
    return s;
  }
  // The vector is taken by value because its first element is replaced by the program's full path;
  // the caller's table keeps the short name for its traces.
  plat::CommandResult Tool(std::vector<std::string> argv) {
    argv[0] = kit::program(argv[0]);
    return kit::run_program(argv, Env(), "", 60000);
  }

  kit::ScopedCardRoot root;
  kit::ChildProgram engine;
  kit::ChildProgram daemon;
};

TEST_F(EngineLinkdTest, StartWithTheVersionTheEngineRuns) {
  StartEngine(kOther);
  WriteImage(kOther);
  StartDaemon();
  WaitServing();
  EXPECT_EQ(Trail(), "Load-RTE-successfully\nmain-while-loop-started\n");
  EXPECT_EQ(Alarm19(1), "0");
  EXPECT_EQ(Alarm19(0), "10");               // raised while the link came up, then cleared
  // Value 3 is where the start command writes its 2. The file has the version that the engine
  // already runs, so the send ends without a download and the value stays 0.
  EXPECT_EQ(Control("value 3 0 0"), "0\n");  // no start command
  EXPECT_NE(daemon.log().find("Identical RTE code. Skip download"), std::string::npos);
  EXPECT_NE(daemon.log().find("Running Debug Version\n"), std::string::npos);

  // The card's sockets are root's alone.
  for (const char* path : {"/tmp/udpScomServer", "/tmp/udpScomDebugServer", "/tmp/udpTunnelServer"}) {
    // The comparison is for equality, so a single bit for group or others, or an execute bit,
    // fails the test.
    EXPECT_EQ(std::filesystem::status(plat::card_path(path)).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << path;
  }
}

TEST_F(EngineLinkdTest, StartDownloadsAnotherVersionAndStartsIt) {
  StartEngine(kRunning);
  WriteImage(kOther);
  StartDaemon();
  WaitServing();
  EXPECT_EQ(Trail(), "Load-RTE-successfully\nmain-while-loop-started\n");
  // The engine now answers the downloaded version, 0x050315, as the decimal 328469.
  EXPECT_EQ(Control("value 1 0 0"), std::to_string(kOther) + "\n");
  EXPECT_EQ(Control("value 3 0 0"), "2\n");
  EXPECT_EQ(Alarm19(2), "");
  EXPECT_EQ(Alarm19(1), "0");

  // rteload: the daemon has forgotten the running version, so a file always goes.
  WriteImage(kRunning);
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
  };
  // Only the first row transfers a file. A missing file prints its result, while a wrong number of
  // arguments gives status 1 and no output.
  const Case cases[] = {
      {{"rteload", kImage}, 0, ""},
      {{"rteload", "/active/appl/missing.dld"}, 1, "rc: -1\n"},
      {{"rteload"}, 1, ""},
      {{"rteload", kImage, "extra"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.size());
    const plat::CommandResult r = Tool(c.argv);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.output, c.out);
  }
  // The daemon's own start had loaded 328469, so finding 328468 here proves that rteload really
  // replaced the image.
  EXPECT_NE(Control("image").find(" version " + std::to_string(kRunning) + "\n"), std::string::npos);
}

TEST_F(EngineLinkdTest, FailingStartCommandRaisesAlarm19Instance2) {
  StartEngine(kRunning);
  WriteImage(kOther);
  // This is set before the daemon starts, because the start command follows the download without
  // any further step of the test. The engine then answers requests on value 3 with -1.
  EXPECT_EQ(Control("reply-status 3 -1"), "ok\n");
  StartDaemon();
  WaitServing();
  EXPECT_EQ(Alarm19(2), "1");
  // The load itself went well, so instance 1 is cleared although instance 2 stays raised, and the
  // daemon goes on to serve.
  EXPECT_EQ(Alarm19(1), "0");
  // The error word comes first because the start command is sent before the load is entered in the
  // trail as successful.
  EXPECT_EQ(Trail(), "INTERNAL_COMM_ERR-2-set\nLoad-RTE-successfully\nmain-while-loop-started\n");
}

TEST_F(EngineLinkdTest, ThreeFailedLoadsEndTheDaemon) {
  StartEngine(kRunning);  // no program file at all
  StartDaemon();
  // The wait is for the end of the process, not for its serving loop, which it never reaches. The
  // three failed tries alone sleep 3 x (5 + 5) = 30 seconds of card time.
  ASSERT_TRUE(kit::wait_until([&] { return !daemon.running(); }, 60000)) << daemon.log();
  EXPECT_EQ(daemon.stop(), 1);
  // A single raise: the early return skips the clear that ends a good start.
  EXPECT_EQ(Alarm19(1), "1");
  EXPECT_EQ(Trail(), "Load-RTE-failed\nLoad-RTE-failed\nLoad-RTE-failed\nINTERNAL_COMM_ERR-1-set\nexit-enginelinkd\n");
}

TEST_F(EngineLinkdTest, ToolsAgainstTheRunningDaemon) {
  StartEngine(kOther);
  WriteImage(kOther);
  // Gives the value a known content before the daemon runs, so that the read below has 3 to find.
  EXPECT_EQ(Control("value 42 0 0 3"), "ok\n");
  StartDaemon();
  WaitServing();

  // enginecli's command line.
  const std::string help = "--help This help\n--readistate id index1 index2\n--writeistate id index1 index2 val\n";
  struct Case {
    std::vector<std::string> argv;
    std::string out;
  };
  // A wrong number of values or a value that is no number prints the help, and the exit status is
  // 0 even then. The write of -9 is checked at the engine after the loop.
  const Case cases[] = {
      {{"enginecli", "--help"}, help},
      {{"enginecli", "--readistate", "42", "0", "0"}, "Read Istate id 42 Index1=0 Index2=0 Value= 3\nStatus=0\n"},
      {{"enginecli", "--writeistate", "7", "1", "2", "-9"}, "Write Istate id=7 index1=1 index2=2 Val=-9\nStatus=0\n"},
      {{"enginecli", "--readistate", "5", "0"}, help},
      {{"enginecli", "--readistate", "5", "0", "x"}, help},
      {{"enginecli", "--writeistate", "5", "0", "0"}, help},
      {{"enginecli", "--download", "/active/appl/missing.dld"}, "Load file /active/appl/missing.dld Status = -1\n"},
      {{"enginecli", "--download"}, "Load file /active/appl/rte.dld Status = 1\n"},
      // One value after the option: the session, which ends at once on an empty input.
      {{"enginecli", "--readistate", "5"}, "Ctrl-D or Exit to stop\nEnd of debug session\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    const plat::CommandResult r = Tool(c.argv);
    EXPECT_EQ(r.exit_code, 0);
    // The session on an input that is no terminal also says so, and may show the console's prompt.
    if (c.argv.size() == 3 && c.argv[1] == "--readistate") {
      EXPECT_NE(r.output.find("Ctrl-D or Exit to stop\n"), std::string::npos) << r.output;
      EXPECT_NE(r.output.find("End of debug session\n"), std::string::npos);
    } else {
      EXPECT_EQ(r.output, c.out);
    }
  }
  // The engine reports values unsigned, so -9 reads back as 4294967287.
  EXPECT_EQ(Control("value 7 1 2"), std::to_string(static_cast<std::uint32_t>(-9)) + "\n");

  // An enginecli session typed on a terminal.
  Keyboard keys;
  kit::ChildProgram cli;
  ASSERT_TRUE(cli.start({kit::program("enginecli")}, Env(), root.path() + "/enginecli.log", keys.Slave()));
  // Two prompts in a row are the console's answer to an empty line, so they show that the session
  // is open before anything is typed.
  ASSERT_TRUE(cli.wait_for_log("DEBUG> \nDEBUG> ", 10000)) << cli.log();
  keys.Type("TRACE\r");
  ASSERT_TRUE(cli.wait_for_log("Total len: ", 10000)) << cli.log();
  // Each page of the dump waits for RETURN; the dump ends with the prompt.
  int pages = 0;
  // Each poll counts the page prompts afresh and types at most one RETURN. With two prompts seen
  // and none answered, one goes out now and the other in the next poll; a prompt already answered
  // is not answered again.
  ASSERT_TRUE(kit::wait_until(
      [&] {
        const std::string log = cli.log();
        // The search starts at the dump, so that the prompts printed before it are not taken for
        // its end. The wait above guarantees that the text is found; otherwise substr would throw.
        const std::string dump = log.substr(log.find("Total len: "));
        int asked = 0;
        for (std::size_t at = dump.find("Press RETURN"); at != std::string::npos;
             at = dump.find("Press RETURN", at + 1)) {
          ++asked;
        }
        if (asked > pages) {
          keys.Type("\r");
          ++pages;
        }
        return dump.find("\nDEBUG> ") != std::string::npos;
      },
      20000))
      << cli.log();
  keys.Type("ONE 0 1\r");
  ASSERT_TRUE(cli.wait_for_log("Link State: CONN", 10000)) << cli.log();
  keys.Type("ONE 9\r");
  ASSERT_TRUE(cli.wait_for_log("Invalid task picked 9", 10000)) << cli.log();
  keys.Type("TESTPARSE 0x1F -12 \"a\\\"b\" zz9\r");
  ASSERT_TRUE(cli.wait_for_log("Token[3]: [zz9] Unknown type", 10000)) << cli.log();
  EXPECT_NE(cli.log().find("Token[2]: [3][a\"b] String"), std::string::npos);
  // The 300 letters arrive as two commands, 256 and then 44, so the part beyond the first
  // command's limit is not lost.
  keys.Type(std::string(300, 'B') + "\r");
  ASSERT_TRUE(cli.wait_for_log("Invalid Command: " + std::string(256, 'B') + "\n", 10000)) << cli.log();
  // The line end after the 44 letters keeps this from matching inside the longer command before
  // it.
  ASSERT_TRUE(cli.wait_for_log("Invalid Command: " + std::string(44, 'B') + "\n", 10000)) << cli.log();
  keys.Type("exit\r");
  ASSERT_TRUE(kit::wait_until([&] { return !cli.running(); }, 10000));
  EXPECT_EQ(cli.stop(), 0);
  // The word ends the tool and is never answered by the console as an unknown command.
  EXPECT_EQ(cli.log().find("Invalid Command: exit"), std::string::npos);

  kit::ChildProgram cli2;
  ASSERT_TRUE(cli2.start({kit::program("enginecli")}, Env(), root.path() + "/enginecli2.log", keys.Slave()));
  ASSERT_TRUE(cli2.wait_for_log("DEBUG> \nDEBUG> ", 10000)) << cli2.log();
  // The byte of Ctrl-D ends the session by itself, without a RETURN.
  keys.Type("\x04");
  ASSERT_TRUE(kit::wait_until([&] { return !cli2.running(); }, 10000));
  EXPECT_EQ(cli2.stop(), 0);
  EXPECT_NE(cli2.log().find("End of debug session\n"), std::string::npos);

  // linktunnel: text to the engine's console through the tunnel and back.
  EXPECT_EQ(Tool({"linktunnel", "--help"}).output, "Queue size set to 0\n--help This help\n");
  kit::ChildProgram tunnel;
  ASSERT_TRUE(tunnel.start({kit::program("linktunnel")}, Env(), root.path() + "/linktunnel.log", keys.Slave()));
  ASSERT_TRUE(tunnel.wait_for_log("quit to stop this program\n", 10000)) << tunnel.log();
  // The tool sends a line end of its own at the start. That makes it the tunnel's client, without
  // which the engine's text would have nowhere to go. It shows up on port 120 as type 0280, the
  // number 1 and 0a.
  ASSERT_TRUE(
      kit::wait_until([&] { return Control("received").find("120 0280000000010a\n") != std::string::npos; }, 10000));
  keys.Type(std::string(150, 'c') + "\r");
  // The expected message holds 100 times 63, the letter c. The line end added in the search proves
  // that the text stops there and that the other 50 letters were cut off.
  std::string forwarded = "120 028000000001";
  for (int i = 0; i < 100; ++i) {
    forwarded += "63";
  }
  ASSERT_TRUE(kit::wait_until([&] { return Control("received").find(forwarded + "\n") != std::string::npos; }, 10000));
  // Eight header bytes come before the text in this direction, against six towards the engine.
  EXPECT_EQ(Control("send 33 0280000000000000"
                    "68656c6c6f0a"),
            "ok\n");  // "hello\n"
  ASSERT_TRUE(tunnel.wait_for_log("hello\n", 10000)) << tunnel.log();
  // Type 0281 is not the tunnel's, so the daemon traces -2 and the letter x is dropped.
  EXPECT_EQ(Control("send 33 0281000000000000"
                    "78"),
            "ok\n");
  ASSERT_TRUE(daemon.wait_for_log("Invalid debug tunnel message -2\n", 10000));
  keys.Type("quit\r");
  ASSERT_TRUE(kit::wait_until([&] { return !tunnel.running(); }, 10000));
  EXPECT_EQ(tunnel.stop(), 0);
  const std::string received = Control("received");
  // The digits are those of "qui" and the first half of "t", so the check does not depend on what
  // follows the word.
  EXPECT_EQ(received.find("7175697"), std::string::npos) << received;  // "qui..." never reached the engine
}

}  // namespace
