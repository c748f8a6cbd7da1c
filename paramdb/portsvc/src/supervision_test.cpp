// Protocol daemon supervision: the build a start chooses, the clearance and start retries as the
// recording runner sees them on the virtual clock, each worker's sequence, the client limits and
// the restart entry.
#include <gtest/gtest.h>

#include <string>

#include "portsvc_fixture.h"

namespace paramdb {
namespace {

using testing::check_none;
using testing::Lines;
using testing::PortServiceTest;
using testing::stop_all;
using testing::operator+;

// Profile 0 pins the client limit: 1000 clients still get ucgm4, while 1001 get refl4. Profiles 1
// and 2 keep a ucgm build above that limit, profiles 4 and 5 give ptp with or without IPv6, and an
// unknown profile such as 99 with one client falls to ucgm6.
TEST(BuildChoice, Table) {
  struct Ptp {
    std::uint8_t profile;
    std::uint32_t clients;
    bool ipv6;
    const char* service;
  };
  const Ptp ptp[] = {
      {4, 500, false, "ptp"},    {5, 1500, true, "ptp"},   {0, 1000, false, "ucgm4"}, {0, 1000, true, "ucgm6"},
      {0, 1001, false, "refl4"}, {3, 1001, true, "refl6"}, {2, 1001, false, "ucgm4"}, {1, 1500, true, "ucgm6"},
      {6, 1500, false, "refl4"}, {99, 1, true, "ucgm6"},
  };
  for (const Ptp& c : ptp) {
    // EXPECT_STREQ compares the characters, not the pointers. The int{} makes a failure print the
    // profile as a number, because a std::uint8_t would stream as a character.
    EXPECT_STREQ(choose_ptp_service(c.profile, c.clients, c.ipv6), c.service)
        << int{c.profile} << " " << c.clients << " " << c.ipv6;
  }
  struct Probe {
    std::uint8_t profile;
    bool ipv6;
    const char* service;
  };
  // Profiles 5 and 4 give tsmonl2 for IPv6 and IPv4 alike; only with profiles 0 and 1 does the IP
  // version pick the build.
  const Probe probe[] = {{5, true, "tsmonl2"}, {4, false, "tsmonl2"}, {0, true, "tsmon6"}, {1, false, "tsmon4"}};
  for (const Probe& c : probe) {
    EXPECT_STREQ(choose_probe_service(c.profile, c.ipv6), c.service) << int{c.profile} << " " << c.ipv6;
  }
  EXPECT_STREQ(choose_ntp_service(true), "ntpsrv6");
  EXPECT_STREQ(choose_ntp_service(false), "ntp");
}

// The card-0 rows decide, whatever the card's own slot.
TEST_F(PortServiceTest, StartChoosesFromCardZeroRows) {
  // The two cards' rows must disagree for this to prove anything: card 0's profile 4 gives ptp,
  // whereas card 1's profile 0 would give a ucgm build.
  db_.state.own_slot = 1;
  set<std::uint8_t>(1024, 0, 1, 4);
  set<std::uint8_t>(1024, 1, 1, 0);
  EXPECT_EQ(ps_.start_ptp_daemon(1), 0);
  // The service name is the build with the port digit appended, so ptp on port 1 is ptp1. Two
  // complete scans that find nothing come before the start.
  EXPECT_EQ(runner_.lines(), check_none(1) + check_none(1) + Lines{"service start ptp1"});
  runner_.clear();
  // The IPv6 row is set to show that profile 5 overrides it: tsmonl2 plus port digit 0 gives
  // tsmonl20, not tsmon60.
  set<std::uint8_t>(1177, 0, 0, 1);
  set<std::uint8_t>(1102, 0, 0, 5);
  EXPECT_EQ(ps_.start_probe_daemon(0), 0);
  EXPECT_EQ(runner_.lines().back(), "service start tsmonl20");
}

TEST_F(PortServiceTest, ClearanceKillsASurvivorOfTheInstanceOnly) {
  // This answer has no repeat limit, so ucgm61 stays alive however long the clearance waits, which
  // forces the kill.
  runner_.on({"pidof", "ucgm61"}, 0, "4242\n");
  const std::int64_t start = clock_.now_ns();
  EXPECT_EQ(ps_.start_ptp_daemon(1), 0);
  // A scan ends at its first hit, so the names after ucgm61 are not asked for.
  const Lines found = {"pidof gmbase1", "pidof ucgm41", "pidof ucgm61"};
  Lines want;
  for (int check = 0; check < 6; ++check) {
    want = want + found;
  }
  // The kill covers the whole list of builds, not just the one found. Each name carries the suffix
  // 1, so port 0's daemons keep running.
  for (const char* p :
       {"ntpsrv4", "ntpsrv6", "gmbase", "ucgm4", "ucgm6", "tsmon4", "tsmonl2", "tsmon6", "refl4", "refl6"}) {
    want.push_back(std::string("pkill -9 ") + p + "1");
  }
  // The start goes ahead after the kill without another scan, although pidof would still report
  // the survivor.
  want.push_back("service start ucgm41");
  EXPECT_EQ(runner_.lines(), want);
  EXPECT_TRUE(log_.contains("ptp daemon,#1, still alive"));
  // The whole clearance is bounded: 6 s on the virtual clock, after which the start is issued.
  EXPECT_EQ((clock_.now_ns() - start) / 1000000, 4000 + 2000);
}

TEST_F(PortServiceTest, ClearanceWaitsForADaemonThatStops) {
  // The final 2 limits the answer to two scans; from the third on, tsmon40 counts as gone.
  runner_.on({"pidof", "tsmon40"}, 0, "17\n", {}, 2);
  const std::int64_t start = clock_.now_ns();
  EXPECT_EQ(ps_.start_probe_daemon(0), 0);
  const Lines found = {"pidof gmbase0", "pidof ucgm40", "pidof ucgm60",
                       "pidof refl40",  "pidof refl60", "pidof tsmon40"};
  // Two scans stop at tsmon40, then two run through the full list without a hit. No pkill may
  // appear, because the daemon left by itself.
  EXPECT_EQ(runner_.lines(), found + found + check_none(0) + check_none(0) + Lines{"service start tsmon40"});
  // Each of the two scans with a hit costs 1 s; the empty ones add no time.
  EXPECT_EQ((clock_.now_ns() - start) / 1000000, 2000);
  EXPECT_TRUE(log_.texts().empty());
}

// Five failed attempts, each logged and followed by 1 s; the PTP up signal still follows.
TEST_F(PortServiceTest, StartRetries) {
  runner_.on({"service", "start"}, 1);
  const std::int64_t start = clock_.now_ns();
  ps_.run_worker(PortServiceControl::Worker::kPtpStart, 0);
  // A successful PTP start worker takes 3 s, as WorkerSequences shows; the five failed attempts
  // add 5 s, giving 8 s.
  EXPECT_EQ((clock_.now_ns() - start) / 1000000, 1000 + 1000 + 5 * 1000 + 1000);
  std::size_t failures = 0;
  for (const std::string& t : log_.texts()) {
    // The whole text is compared, so a changed status or client count in any attempt would lower
    // the tally. The 500 is the port's default client limit.
    failures += t == "Starting ptp #0 status= 1, max_client=500" ? 1 : 0;
  }
  EXPECT_EQ(failures, 5u);
  EXPECT_EQ(calls(), Lines{"ptp_up 0 1"});

  log_.clear();
  // Called directly, a start reports exhausted retries as -1; the worker above went on to its up
  // signal instead.
  EXPECT_EQ(ps_.start_ntp_daemon(1), -1);
  EXPECT_TRUE(log_.contains("Starting ntp #1 status= 1"));
}

TEST_F(PortServiceTest, WorkerSequences) {
  using W = PortServiceControl::Worker;
  // Each start does its own two scans even though the worker has just stopped everything, so these
  // lines follow stop_all in the expected sequences.
  const Lines start_ptp = check_none(0) + check_none(0) + Lines{"service start ucgm40"};
  const Lines start_probe = check_none(0) + check_none(0) + Lines{"service start tsmon40"};
  const Lines start_ntp = check_none(0) + check_none(0) + Lines{"service start ntp0"};
  struct Case {
    W worker;
    Lines lines;
    Lines calls;
    std::int64_t ms;
  };
  // Every worker stops all daemons of the port first, not just its own kind. Only the PTP workers
  // send ptp_up, and a PTP restart sends 0 before 1. The durations differ by kind: a PTP restart
  // takes 3 s like its start, but probe and NTP restarts take 2 s against 3 s.
  const Case cases[] = {
      {W::kPtpStop, stop_all(0), {"ptp_up 0 0"}, 2000},
      {W::kPtpStart, stop_all(0) + start_ptp, {"ptp_up 0 1"}, 3000},
      {W::kPtpRestart, stop_all(0) + start_ptp, {"ptp_up 0 0", "ptp_up 0 1"}, 3000},
      {W::kProbeStop, stop_all(0), {}, 1000},
      {W::kProbeStart, stop_all(0) + start_probe, {}, 3000},
      {W::kProbeRestart, stop_all(0) + start_probe, {}, 2000},
      {W::kNtpStop, stop_all(0), {}, 1000},
      {W::kNtpStart, stop_all(0) + start_ntp, {}, 3000},
      {W::kNtpRestart, stop_all(0) + start_ntp, {}, 2000},
  };
  for (const Case& c : cases) {
    // The recorded commands and calls must be dropped here, or each case would also see those of
    // the cases before it.
    clear();
    const std::int64_t start = clock_.now_ns();
    ps_.run_worker(c.worker, 0);
    EXPECT_EQ(runner_.lines(), c.lines) << PortServiceControl::worker_name(c.worker);
    EXPECT_EQ(calls(), c.calls) << PortServiceControl::worker_name(c.worker);
    EXPECT_EQ((clock_.now_ns() - start) / 1000000, c.ms) << PortServiceControl::worker_name(c.worker);
  }
}

TEST_F(PortServiceTest, ClientLimits) {
  struct Case {
    const char* what;
    bool both_ptp;
    bool bonded;
    std::uint32_t before0, before1;
    std::uint32_t after0, after1;
    std::uint32_t ceiling;
  };
  // Only a row holding exactly 500 is raised, and only with both ports PTP and bonded: 800 and 500
  // become 800 and 1500. The ceiling can rise to 1500 while the rows stay as they are.
  const Case cases[] = {
      {"bonded, not both PTP: nothing", false, true, 500, 500, 500, 500, 500},
      {"both PTP, bonded: 500 becomes 1500", true, true, 500, 500, 1500, 1500, 1500},
      {"both PTP, bonded: other values stay", true, true, 800, 500, 800, 1500, 1500},
      {"both PTP, not bonded", true, false, 500, 1000, 500, 1000, 1500},
      {"port 0 PTP only", false, false, 1500, 500, 1500, 500, 1500},
  };
  for (const Case& c : cases) {
    // A new object per case starts from the ceiling of 500, so a 1500 left by an earlier case
    // cannot satisfy a later one.
    PortServiceControl ps(db_, env());
    set<std::uint32_t>(1023, 1, 0, c.before0);
    set<std::uint32_t>(1023, 1, 1, c.before1);
    EXPECT_EQ(ps.update_ptp_client_limits(1, c.both_ptp, c.bonded), 0) << c.what;
    EXPECT_EQ(get<std::uint32_t>(1023, 1, 0), c.after0) << c.what;
    EXPECT_EQ(get<std::uint32_t>(1023, 1, 1), c.after1) << c.what;
    EXPECT_EQ(ps.ptp_client_ceiling(), c.ceiling) << c.what;
  }
}

TEST_F(PortServiceTest, RestartEntry) {
  struct Case {
    const char* what;
    std::function<void(PortServiceTest&)> setup;
    std::uint16_t port;
    const char* hsbd;  // what the redundancy daemon is told
    Lines workers;
    const char* log;  // a line the restart logs, or nullptr
  };
  // The redundancy daemon hears the stored service, not the one that extended mode imposes: in the
  // first case it is told 2 while the PTP worker is started.
  const Case cases[] = {
      {"extended mode turns port 0 into the grandmaster",
       [](PortServiceTest& t) {
         t.set<std::uint8_t>(1151, 0, 0, 1);
         t.set<std::uint8_t>(1075, 0, 0, 2);
       },
       0,
       "packet_service 0 2",
       {"ptp_restart_thread 0"},
       "extended-mode, port=1, packet_service was=2, changed to ptp-gm"},
      {"extended mode turns port 1 into the NTP server",
       [](PortServiceTest& t) { t.set<std::uint8_t>(1151, 0, 0, 1); },
       1,
       "packet_service 1 0",
       {"ntp_restart_thread 1"},
       nullptr},
      {"both ports PTP, bonded",
       [](PortServiceTest& t) { t.set<std::uint8_t>(1050, 0, 0, 1); },
       0,
       "packet_service 0 0",
       {"ptp_restart_thread 0"},
       "istate_do_srvr_restart, max_ptp_client_limits, 1500"},
      {"port 0 PTP, port 1 probe",
       [](PortServiceTest& t) { t.set<std::uint8_t>(1075, 0, 1, 1); },
       1,
       "packet_service 1 1",
       {"probe_restart_thread 1"},
       "istate_do_srvr_restart, port0 is ptp, port1 is not,  max_ptp_client_limits, 1500"},
  };
  // Workers are only recorded by name and not run, so the 8 s measured below belong to the restart
  // entry alone.
  run_workers_ = false;
  for (const Case& c : cases) {
    // Refilling the stores undoes the rows that the previous case set or the restart itself
    // rewrote; setup must come after it.
    fill_param_stores(db_);
    c.setup(*this);
    clear();
    log_.clear();
    PortServiceControl ps(db_, env());
    const std::int64_t start = clock_.now_ns();
    EXPECT_EQ(ps.istate_do_srvr_restart(0, c.port), 0) << c.what;
    EXPECT_EQ((clock_.now_ns() - start) / 1000000, 8000) << c.what;
    EXPECT_EQ(workers(), c.workers) << c.what;
    if (c.log != nullptr) {
      EXPECT_TRUE(log_.contains(c.log)) << c.what;
    }
    EXPECT_EQ(calls(), Lines{c.hsbd}) << c.what;
  }
  // Both bonded PTP ports' client rows went from 500 to 1500 in the third case.
  fill_param_stores(db_);
  set<std::uint8_t>(1050, 0, 0, 1);
  // ASSERT stops the test here, since the client rows mean nothing if the restart failed.
  ASSERT_EQ(ps_.istate_do_srvr_restart(0, 0), 0);
  EXPECT_EQ(get<std::uint32_t>(1023, 0, 0), 1500u);
  EXPECT_EQ(get<std::uint32_t>(1023, 0, 1), 1500u);
}

TEST_F(PortServiceTest, RestartEntryOfAnIpv6PortAndFailures) {
  run_workers_ = false;
  set<std::uint8_t>(1177, 0, 0, 1);
  set<std::uint8_t>(1024, 0, 0, 2);
  set<std::uint8_t>(1075, 0, 0, 2);
  set<std::uint8_t>(1075, 0, 1, 0);
  // A failing redundancy daemon is logged but does not stop the restart, which still returns 0 and
  // starts its worker.
  hsbd_result_ = -1;
  EXPECT_EQ(ps_.istate_do_srvr_restart(0, 0), 0);
  // The restart rewrites the IPv6 port's profile from 2 to 0 in the store.
  EXPECT_EQ(get<std::uint8_t>(1024, 0, 0), 0);
  EXPECT_TRUE(logged("istate_do_srvr_restart, hsbd_packet_service, failed istate_util,"));
  // NTP on port 0, PTP on port 1: no client-limit step.
  for (const std::string& t : log_.texts()) {
    EXPECT_EQ(t.find("max_ptp_client_limits"), std::string::npos) << t;
  }
  EXPECT_EQ(workers(), Lines{"ntp_restart_thread 0"});

  // While the start-up loads the configuration the redundancy daemon is not told.
  clear();
  db_.state.startup_loading = 1;
  EXPECT_EQ(ps_.istate_do_srvr_restart(0, 1), 0);
  EXPECT_TRUE(calls().empty());

  // A starter that returns false stands for a thread that cannot be created. Unlike the redundancy
  // daemon's failure, this one makes the restart return -1.
  db_.workers.set_starter([](const std::string&, std::function<void()>) { return false; });
  log_.clear();
  EXPECT_EQ(ps_.istate_do_srvr_restart(0, 1), -1);
  EXPECT_TRUE(log_.contains("Unable to create ptp restart thread"));
}

}  // namespace
}  // namespace paramdb
