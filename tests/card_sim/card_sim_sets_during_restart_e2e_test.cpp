// SETs that reach paramd while a packet port restarts, on a simulated card (scripts/card-sim
// --net --debug, so that paramd's log shows the requests it takes up and the actions it runs):
// - a SET of a grandmaster row ("PTP Priority 1") whose action calls port 0's grandmaster while
//   that grandmaster still reads its start-up values from paramd succeeds as soon as the
//   grandmaster is up, and the grandmaster reports the new value;
// - a VLAN SET of port 0 issued while paramd rebuilds that port (the IP restart of its first
//   supervision pass, which runs beside the request queue) is applied after the rebuild: the
//   card's command log has none of the VLAN's commands before the rebuild's last one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "card_sim_fixture.h"
#include "kit/wait.h"
#include "korv_ptp.h"
#include "platform/paths.h"

namespace {

constexpr std::uint16_t kPort0 = 2;  // eth2's grandmaster, its management socket /tmp/.gmbase2

class CardSimSetsDuringRestart : public card_sim_test::CardSimTest {
 protected:
  // Whether the process listens on the AF_UNIX stream socket bound at path: one of its
  // descriptors is a listening socket of its network namespace bound there.
  static bool listens_on(pid_t pid, const std::string& path) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> sockets;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!ec && target.rfind("socket:[", 0) == 0) {
        sockets.insert(target.substr(8, target.size() - 9));
      }
    }
    // "Num RefCount Protocol Flags Type St Inode Path": a listening socket has flag 0x10000.
    std::istringstream table(kit::read_file(proc + "/net/unix"));
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string num, refs, protocol, flags, type, state, inode, bound;
      if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound && flags == "00010000" &&
          bound == path && sockets.count(inode) != 0) {
        return true;
      }
    }
    return false;
  }

  // paramcli with one request, going on beside the test; its answer is its log.
  bool start_paramcli(kit::ChildProgram& cli, const std::string& request, const std::string& name) const {
    const std::string input = root_.path() + "/" + name + ".in";
    std::ofstream(input) << request << "\nx\n";
    return cli.start({kit::program("paramcli")}, {{"CARD_ROOT", card_root_}}, root_.path() + "/" + name + ".log",
                     input);
  }

  // The system commands the card ran so far, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> lines;
    std::istringstream in(kit::read_file(card_root_ + "/tmp/.sim_commands"));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(CardSimSetsDuringRestart, AGrandmasterRowSetWhileTheGrandmasterStartsSucceedsOnceItIsUp) {
  ASSERT_TRUE(start_card({"--debug"})) << card_logs();
  plat::set_card_root(card_root_);
  // Port 0's grandmaster is the one that paramd's first IP restart of the port starts (the one
  // started before it cannot bind its port and ends before it listens). It listens on its
  // management socket as it begins to read its start-up values from paramd, and takes requests
  // once it has read them (in debug mode it then prints "Dispatcher is ready" to the service
  // stand-in's log). Stopped the moment it listens, it holds its start-up there until the SET's
  // action calls it: from then on the action waits for the grandmaster, and the grandmaster's
  // remaining start-up reads are answered by paramd beside the action.
  const std::string socket = card_root_ + "/tmp/.gmbase" + std::to_string(kPort0);
  pid_t grandmaster = 0;
  ASSERT_TRUE(kit::wait_until(
      [&] {
        grandmaster = service_pid("ucgm60");
        return grandmaster != 0 && listens_on(grandmaster, socket);
      },
      180000))
      << card_logs();
  ASSERT_EQ(::kill(grandmaster, SIGSTOP), 0);
  struct GoOn {
    pid_t pid;
    ~GoOn() { ::kill(pid, SIGCONT); }
  } go_on{grandmaster};
  const std::string services = kit::read_file(card_root_ + "/tmp/.sim_service.log");
  ASSERT_EQ(services.find("Dispatcher is ready"), std::string::npos) << "the grandmaster's start-up had ended\n"
                                                                     << services;
  const std::size_t from = card_.log().size();

  // A request queued before the SET whose action calls the grandmaster (the time-of-day daemon
  // reports the time valid every second) waits for the stopped grandmaster until its client
  // library gives up; the SET comes next.
  kit::ChildProgram set;
  ASSERT_TRUE(start_paramcli(set, "1 1026 0 0 0 77", "set_priority"));
  ASSERT_TRUE(
      kit::wait_until([&] { return card_.log().find("istate_act_ptp_priority1: val= 77", from) != std::string::npos; },
                      60000))
      << card_logs().substr(from);
  ASSERT_EQ(::kill(grandmaster, SIGCONT), 0);
  const auto resumed = std::chrono::steady_clock::now();
  ASSERT_TRUE(kit::wait_until([&] { return !set.running(); }, 60000)) << card_logs().substr(from);
  RecordProperty(
      "set_after_resume_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed).count()));

  // The SET succeeded: its action had the grandmaster's answer before the client library's
  // receive limit (20 s) ended the wait.
  EXPECT_NE(set.log().find("Param set to: 77"), std::string::npos)
      << set.log() << "\n"
      << card_.log().substr(from) << "\nthe services' output:\n"
      << kit::read_file(card_root_ + "/tmp/.sim_service.log");
  // The running grandmaster has the new value, and paramd keeps it.
  std::uint8_t priority = 0;
  EXPECT_EQ(PTP_getPriority1(kPort0, &priority), 0)
      << "the grandmaster: " << kit::read_file("/proc/" + std::to_string(grandmaster) + "/stat")
      << (listens_on(grandmaster, socket) ? "listening" : "not listening");
  EXPECT_EQ(priority, 77);
  EXPECT_NE(paramcli("2 1026 0 0 0").find("Param is: 77"), std::string::npos);
  EXPECT_EQ(service_pid("ucgm60"), grandmaster);
}

TEST_F(CardSimSetsDuringRestart, AVlanSetDuringThePortsRebuildIsAppliedAfterIt) {
  // Both ports on IPv6, port 0 in VLAN mode: VLAN 100 (fd00:1::111) on, VLAN 101 (fd00:2::111)
  // configured and off.
  const auto vlan = [](int slot, int id, const char* address) {
    return "1179\t0\t0\t" + std::to_string(slot) + "\t" + std::to_string(id) + ",0," + address + ",64," +
           std::string(32, '0') + "\n";
  };
  ASSERT_NO_FATAL_FAILURE(write_factory("1177\t0\t0\t0\t1\n1177\t0\t1\t0\t1\n1009\t0\t0\t0\t1\n" +
                                        vlan(0, 100, "FD000001000000000000000000000111") + "1182\t0\t0\t0\t1\n" +
                                        vlan(1, 101, "FD000002000000000000000000000111")));
  ASSERT_TRUE(start_card({"--debug"})) << card_logs();
  // paramd's first supervision pass rebuilds port 0 beside the request queue: its VLANs taken
  // down and brought up again, its grandmaster restarted, then the service's settling time
  // (seconds). (A rebuild asked for by a SET of "IOC IP Restart" runs on the request queue
  // itself, so no other SET can reach the port in its middle.) The SET of VLAN 101's state is
  // issued as the rebuild begins.
  ASSERT_TRUE(card_.wait_for_log("istate_act_ip_restart: bonding= 0", 180000)) << card_logs();
  const std::string rebuilt = "istate_act_ip_restart, ok, ind=0,0";
  ASSERT_EQ(card_.log().find(rebuilt), std::string::npos) << card_logs();
  const std::size_t issued = commands().size();
  const std::string reply = paramcli("1 1182 0 0 1 1");
  EXPECT_NE(reply.find("Param set to: 1"), std::string::npos) << reply << "\n" << card_logs();

  // paramd took the SET up once the rebuild had ended.
  ASSERT_TRUE(card_.wait_for_log(rebuilt, 60000)) << card_logs();
  const std::string log = card_.log();
  const std::size_t ended = log.find(rebuilt);
  const std::size_t taken = log.find("SET_PARAM from 0: name= \"IPv6 VLAN State\" id= 1182 ind1= 0 ind2= 0 ind3 = 1 ");
  ASSERT_NE(taken, std::string::npos) << log;
  EXPECT_LT(ended, taken) << log.substr(ended < taken ? ended : taken);

  // In the card's commands since the SET was issued, the rebuild's last one (its start of the
  // grandmaster) comes before every command of VLAN 101, and those bring the VLAN up.
  const std::vector<std::string> all = commands();
  const std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(issued), all.end());
  std::ostringstream shown;
  std::size_t restart = since.size();
  std::vector<std::size_t> vlan_commands;
  for (std::size_t i = 0; i < since.size(); ++i) {
    shown << i << ": " << since[i] << "\n";
    if (restart == since.size() && since[i] == "service start ucgm60") {
      restart = i;
    }
    if (since[i].find("eth2.101") != std::string::npos || since[i].find("fd00:2::111") != std::string::npos) {
      vlan_commands.push_back(i);
    }
  }
  ASSERT_LT(restart, since.size()) << shown.str();
  ASSERT_FALSE(vlan_commands.empty()) << shown.str();
  EXPECT_GT(vlan_commands.front(), restart) << shown.str();
  for (const char* command :
       {"ip -6 addr add fd00:2::111/64 dev eth2.101", "ip -6 rule add from fd00:2::111 table cust2.101"}) {
    EXPECT_NE(std::find(since.begin(), since.end(), command), since.end()) << command << "\n" << shown.str();
  }
  EXPECT_NE(paramcli("2 1182 0 0 1").find("Param is: 1"), std::string::npos);
  EXPECT_TRUE(card_.running()) << card_logs();
}

}  // namespace
