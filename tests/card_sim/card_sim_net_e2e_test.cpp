// A simulated card on a network as a person runs it: scripts/card-sim --net starts the card
// (paramd, the PTP grandmaster ucgm6 of port 0, the packet-engine stand-in in line on its ports)
// in namespaces of this test's own, and ptp4l (linuxptp, free_running 1: it never touches a
// clock) in the client namespace negotiates unicast service from the card's port 0 over
// UDP/IPv6. The card must grant Announce, Sync and Delay_Resp; the engine's Sync, Follow_Up,
// Announce and Delay_Resp must bring the client to SLAVE, with its offset within 1 ms for
// two minutes (both sides read the same machine clock), never losing the Announce once served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card_sim_fixture.h"
#include "kit/ptp4l.h"
#include "kit/wait.h"
#include "korv_ccom.h"
#include "platform/paths.h"

namespace {

// The packet engine's response count (Delay_Resp answered) of engine 0 in the card's FPGA model.
unsigned long response_count(const std::string& root) {
  const plat::CommandResult r =
      kit::run_program({kit::program("fpgasim"), "--root", root, "get", "word", "0", "0x30"}, {}, {}, 10000);
  return r.ok() ? std::strtoul(r.output.c_str(), nullptr, 0) : 0;
}

using CardSimNet = card_sim_test::CardSimTest;

TEST_F(CardSimNet, Ptp4lIsGrantedItsServiceAndFollowsTheCardForTwoMinutes) {
  const std::string root = card_root_;
  ASSERT_TRUE(start_card()) << card_logs();

  // The client asks as soon as paramd answers: the grandmaster that paramd starts first cannot
  // bind to the port's address, which the port's IP restart gives it; the one that restart starts
  // serves the client.
  kit::ChildProgram ptp4l;
  ASSERT_TRUE(start_served_ptp4l(ptp4l, ClientStart::kParamdAnswers));
  const std::size_t first_slave = ptp4l.log().rfind("to SLAVE");
  auto context = [&] { return "ptp4l:\n" + ptp4l.log() + "\ncard-sim:\n" + card_logs(); };
  // Until paramd has told the grandmaster that the card's time is valid, its Announce does not
  // mark the UTC offset valid and the client compares the card's PTP time with its UTC clock
  // (37 s apart); paramd's start-up launch may also start the grandmaster again, which begins
  // unmarked once more. The two minutes start once ten offsets in a row show one timescale.
  const std::size_t slave_at = ptp4l.log().size();
  ASSERT_TRUE(kit::wait_until(
      [&] {
        std::istringstream lines{ptp4l.log().substr(slave_at)};
        std::string line;
        int steady = 0;
        while (std::getline(lines, line)) {
          if (line.find("master offset") == std::string::npos) {
            continue;
          }
          steady = kit::ptp4l_offsets(line, 1'000'000).beyond.empty() ? steady + 1 : 0;
        }
        return steady >= 10;
      },
      180000))
      << context();

  const unsigned long answered_before = response_count(root);
  const std::size_t from = ptp4l.log().size();
  std::this_thread::sleep_for(std::chrono::seconds(120));
  // The window's last offset is judged with the one after it, as the first is with the one before.
  const int judged = kit::ptp4l_offsets(ptp4l.log(), 1'000'000, from).count;
  EXPECT_TRUE(kit::wait_until([&] { return kit::ptp4l_offsets(ptp4l.log(), 1'000'000, from).count > judged; }, 10000));
  const std::string log = ptp4l.log();
  const std::string window = log.substr(from);
  const kit::Ptp4lOffsets offsets = kit::ptp4l_offsets(log, 1'000'000, from, judged);
  EXPECT_TRUE(kit::ptp4l_follows(offsets, 1'000'000)) << window;
  RecordProperty("largest_offset_ns", std::to_string(offsets.largest_ns));
  RecordProperty("lone_late_offsets", offsets.lone);
  // ptp4l's default Sync interval is 1 s: two minutes without a gap bring one offset a second.
  EXPECT_GE(offsets.count, 110) << window;
  // Once served, the client never stops hearing the card's Announce.
  EXPECT_EQ(ptp4l.log().find("ANNOUNCE_RECEIPT_TIMEOUT", first_slave), std::string::npos) << ptp4l.log();
  EXPECT_EQ(window.find("to LISTENING"), std::string::npos) << "the client left SLAVE";
  EXPECT_EQ(window.find("to MASTER"), std::string::npos) << "the client lost the card";
  // Its Delay_Req were answered by the engine all along.
  EXPECT_GT(response_count(root), answered_before + 30);
  EXPECT_TRUE(card_.running()) << card_logs();

  // The card's card-communication daemon reaches the simulated management card over its eth0.
  plat::set_card_root(root);
  std::uint8_t status = 0xAA;
  EXPECT_EQ(ccom_get_status(0, &status), 0);
  EXPECT_EQ(status, 0) << kit::read_file(root + "/imc/imccard.log");
  plat::set_card_root("");
}

}  // namespace
