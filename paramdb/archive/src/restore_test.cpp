/*
 * Runs the restore, pull and backup actions against a card built from directories, with two more
 * directories standing for the management card and the peer. A map in CARD_TFTP_HOSTS ties the far
 * addresses to those directories, while fake network hooks record their calls in file-level
 * variables. The starting state is built by prepare(), which SetUp calls and which the
 * table-driven cases that alter the database call again before each row. The checks then compare
 * stored values, archive contents, recorded calls and pending saves, so that a refused action can
 * be told from one that failed halfway.
 */
#include "paramdb/restore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "paramdb/testing/archive_fixture.h"

namespace paramdb::testing {
namespace {

// The fakes below are plain functions and keep their state here. It outlives a single test, so
// prepare() has to reset it.
std::uint32_t eth0_value = 0;
std::uint32_t eth1_value = 0;
std::vector<std::string> bring_downs;
int ip_version_resets = 0;

// Compares the text, not the pointer. Any other interface name gives 0, which the address code
// treats as no network.
std::uint32_t fake_iface_addr(const char* ifname) {
  return std::string_view(ifname) == "eth0" ? eth0_value : std::string_view(ifname) == "eth1" ? eth1_value : 0;
}
// Records family, interface, card and port as one string, such as "v4 eth3 0 1", so a whole
// sequence can be compared at once.
int fake_down_v4(int, const char* ifname, int card, int port) {
  bring_downs.push_back("v4 " + std::string(ifname) + " " + std::to_string(card) + " " + std::to_string(port));
  return 0;
}
int fake_down_v6(int, const char* ifname, int card, int port) {
  bring_downs.push_back("v6 " + std::string(ifname) + " " + std::to_string(card) + " " + std::to_string(port));
  return 0;
}
void fake_reset_ip_version() { ++ip_version_resets; }

constexpr std::uint32_t addr(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// The order counts, as the vectors are compared element by element: IPv4 before IPv6 on a port,
// and eth2 before eth3.
const std::vector<std::string> kBothPortsDown = {"v4 eth2 0 0", "v6 eth2 0 0", "v4 eth3 0 1", "v6 eth3 0 1"};

// Holds the directories of the two far cards and the hooks the actions are run with.
class RestoreTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    imc_root_ = root_ + "/imc";
    peer_root_ = root_ + "/peer";
    for (const std::string& r : {imc_root_, peer_root_}) {
      std::filesystem::create_directories(r + "/active/config");
    }
    // The hooks that clear the VLAN tables are left empty on purpose of coverage: net() fills them
    // in, so the real default clearing is what the tests run.
    hooks_.get_iface_addr = fake_iface_addr;
    hooks_.bring_down_all_ipv4_vlan = fake_down_v4;
    hooks_.bring_down_all_ipv6_vlan = fake_down_v6;
    hooks_.reset_applied_ip_version = fake_reset_ip_version;
    prepare();
  }

  // The starting point of each case: default stores, the four archives, no recorded calls.
  void prepare() {
    // A new database makes hooks built over the former one useless, since their defaults refer to
    // it. That is why net() builds them afresh on each call.
    renew_db();
    // This card is IOC2 on the 172 chassis network: the management card is .20, the peer .41.
    db().state.own_slot = 1;
    db().state.peer_slot = 0;
    // With own slot 1 the far hosts come out as (1 + 1) * 10 = 20 and 42 - 1 = 41, the two
    // addresses mapped below.
    eth0_value = addr(172, 16, 250, 22);
    eth1_value = addr(172, 16, 250, 22);
    ::setenv("CARD_TFTP_HOSTS", ("172.16.250.20=" + imc_root_ + " 172.16.250.41=" + peer_root_).c_str(), 1);
    bring_downs.clear();
    ip_version_resets = 0;
    runner_.clear();
    {
      std::lock_guard<std::mutex> lock(log_mutex_);
      logs_.clear();
    }
    // Each archive carries its own value for 1026 (10 factory, 20 saved, 30 management card, 40
    // peer), so the value found afterwards tells which one was loaded. None has a line for 1135 or
    // 1177, so what those hold after a reload shows what the restore itself did to them.
    make_archive(card(kFactoryArchivePath), conf("1026\t0\t0\t0\t10\n1017\t0\t0\t0\t2\n"));
    make_archive(card(kConfigArchivePath), conf("1026\t0\t0\t0\t20\n"));
    make_archive(imc_root_ + kConfigArchivePath, conf("1026\t0\t0\t0\t30\n1017\t0\t0\t0\t2\n"));
    make_archive(peer_root_ + kConfigArchivePath, conf("1026\t0\t0\t0\t40\n1017\t0\t0\t0\t2\n"));
    // Taken once the archive is in place; comparing the bytes later shows whether anything rewrote
    // it.
    saved_before_ = read_file(card(kConfigArchivePath));
  }

  void TearDown() override {
    ::unsetenv("CARD_TFTP_HOSTS");
    ArchiveTest::TearDown();
  }

  // The fixture's network hooks over the current database's defaults.
  RestoreNetHooks net() { return with_restore_defaults(db(), hooks_); }
  int restore(int mode) {
    const std::uint8_t m = static_cast<std::uint8_t>(mode);
    return istate_act_restore_cfg(db(), net(), 0, 0, 0, &m);
  }
  int pull() {
    const std::uint8_t m = kRestoreFromPeer;
    return istate_act_restore_cfg2(db(), net(), 0, 0, 0, &m);
  }
  // Gives the tftp commands since the last runner_.clear() as text, in the order they were run.
  std::vector<std::string> tftp_lines() const {
    std::vector<std::string> out;
    for (const auto& c : runner_.calls_of("tftp")) {
      out.push_back(plat::command_text(c.argv));
    }
    return out;
  }

  RestoreNetHooks hooks_;
  std::string imc_root_;
  std::string peer_root_;
  std::string saved_before_;
};

// Runs each mode from the same state and checks where the configuration came from and what was
// left behind. The peer mode and the unknown 5 must be refused here, leaving 1026 at its default
// of 128.
TEST_F(RestoreTest, ModesTakeTheirArchiveReloadAndSave) {
  struct Case {
    int mode;
    int result;
    const char* priority;    // 1026 after the restore
    const char* ip_version;  // 1177 of card 0, port 1 after it (set to 1 before)
    bool fetches;
  };
  // 1177 ends at 0 for the two factory modes only, because they zero it before loading. The others
  // keep the 1 set beforehand, as no archive mentions it.
  const Case cases[] = {
      {kRestoreFactory, 0, "10", "0", false},    {kRestoreFactoryDeleteSaved, 0, "10", "0", false},
      {kRestoreFromImc, 0, "30", "1", true},     {kRestoreOwnSaved, 0, "20", "1", false},
      {kRestoreFromPeer, -1, "128", "1", false}, {5, -1, "128", "1", false},
  };
  for (const Case& c : cases) {
    prepare();
    *param_element_as<std::uint8_t>(db(), 1177, 0, 1) = 1;
    set(1135, 0, 0, 0, "5,1,10.1.1.1,255.255.255.0,0.0.0.0,0.0.0.0/0,1");
    // Set so that the clearing can be seen; a mark already at 0 would pass without it. The save
    // scheduled next serves the same end for the cancelling.
    db().marks.dyn_vlan_modified[0][3] = 1;
    schedule_config_save(db());
    EXPECT_EQ(restore(c.mode), c.result) << c.mode;
    EXPECT_EQ(value(1026), c.priority) << c.mode;
    EXPECT_EQ(value(1177, 0, 1), c.ip_version) << c.mode;
    EXPECT_EQ(!tftp_lines().empty(), c.fetches) << c.mode;
    EXPECT_FALSE(db().state.restore_running.load()) << c.mode;
    if (c.result == 0) {
      EXPECT_EQ(bring_downs, kBothPortsDown) << c.mode;
      EXPECT_EQ(value(1135), "0,0,,,,,0") << c.mode;
      EXPECT_EQ(db().marks.dyn_vlan_modified[0][3], 0) << c.mode;
      // The saved archive now holds the restored configuration and no save is left pending.
      EXPECT_NE(saved_conf().find(std::string("1026\t0\t0\t0\t") + c.priority + "\n"), std::string::npos) << c.mode;
      EXPECT_FALSE(db().state.config_save_pending.load()) << c.mode;
      EXPECT_EQ(ip_version_resets, 1) << c.mode;
    } else {
      // A refused mode returns before the pending save is cancelled, so that save must still be
      // due.
      EXPECT_TRUE(bring_downs.empty()) << c.mode;
      EXPECT_EQ(read_file(card(kConfigArchivePath)), saved_before_) << c.mode;
      EXPECT_TRUE(db().state.config_save_pending.load()) << c.mode;
    }
  }
}

// 1050 is the setting take_vlans_down reads. Once it is 1, a single IPv4 call for bond0 replaces
// the four calls for eth2 and eth3.
TEST_F(RestoreTest, PortsBondedTakeTheBondDown) {
  *param_element_as<std::uint8_t>(db(), 1050, 0) = 1;
  EXPECT_EQ(restore(kRestoreOwnSaved), 0);
  EXPECT_EQ(bring_downs, std::vector<std::string>{"v4 bond0 0 0"});
}

// Separates failures found before the takedown from those only read_config can find. In both
// groups 1026, which is not among the cleared tables, keeps its 77 and the saved archive keeps its
// bytes.
TEST_F(RestoreTest, FailedFetchesChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int result;
    bool takes_down;  // the archive was usable enough to start the reload
    const char* log;
  };
  // The empty copy gives -1 and not -3, since the transfer itself succeeds and the size check
  // refuses it. The last two have content, so they pass that check, and the reload has begun by
  // the time they prove unusable.
  const Case cases[] = {
      {"management card does not answer", [] { ::setenv("CARD_TFTP_HOSTS", "", 1); }, -3, false,
       "istate_act_restore_cfg: tftp ioc_from_imc, failed"},
      {"management card has no archive", [this] { std::filesystem::remove(imc_root_ + kConfigArchivePath); }, -3, false,
       "istate_act_restore_cfg: tftp ioc_from_imc, failed"},
      {"empty copy", [this] { write_file(imc_root_ + kConfigArchivePath, ""); }, -1, false,
       "istate_act_restore_cfg: size, failed, TMP_CONFIG_PATH"},
      {"no address on eth0", [] { eth0_value = 0; }, -1, false, nullptr},
      {"eth0 on another network", [] { eth0_value = addr(11, 0, 250, 22); }, -1, false, nullptr},
      {"bad header",
       [this] {
         make_archive(imc_root_ + kConfigArchivePath, conf("1026\t0\t0\t0\t30\n", "FILEVER=2 DBVER=1 CARDTYPE=1"));
       },
       kConfigVersionMismatch, true, nullptr},
      {"not an archive", [this] { write_file(imc_root_ + kConfigArchivePath, "garbage"); }, kConfigCannotUnpack, true,
       nullptr},
  };
  for (const Case& c : cases) {
    // The fixture's prepare() must come first: it rebuilds the archives and addresses that the
    // case's own prepare then spoils.
    prepare();
    set(1026, 0, 0, 0, "77");
    c.prepare();
    EXPECT_EQ(restore(kRestoreFromImc), c.result) << c.name;
    EXPECT_EQ(value(1026), "77") << c.name;
    EXPECT_EQ(read_file(card(kConfigArchivePath)), saved_before_) << c.name;
    EXPECT_EQ(!bring_downs.empty(), c.takes_down) << c.name;
    // Once the reload has started, the IP version is applied again whatever came of it.
    EXPECT_EQ(ip_version_resets, c.takes_down ? 1 : 0) << c.name;
    if (c.log != nullptr) {
      EXPECT_TRUE(logged(c.log)) << c.name;
    }
  }
}

// Checks both address rules on the three networks. The interface that should not be consulted is 0
// in each row, so reading the wrong one would yield no address.
TEST_F(RestoreTest, InterCardAddresses) {
  struct Case {
    std::uint32_t eth0, eth1;
    std::uint8_t own_slot;
    bool from_peer;
    const char* address;
  };
  // For example, slot 0 expects host (0 + 1) * 10 = 10 from the management card and host 42 - 0 =
  // 42 from the peer.
  const Case cases[] = {
      {addr(172, 16, 250, 22), 0, 1, false, "172.16.250.20"},   {addr(10, 0, 250, 11), 0, 0, false, "10.0.250.10"},
      {addr(192, 168, 250, 21), 0, 1, false, "192.168.250.20"}, {0, addr(10, 0, 250, 41), 0, true, "10.0.250.42"},
      {0, addr(172, 16, 250, 42), 1, true, "172.16.250.41"},    {0, addr(192, 168, 250, 42), 1, true, "192.168.250.41"},
  };
  // Makes tftp fail, so each action stops with -3 right after its command has been recorded and
  // nothing is loaded.
  runner_.on({"tftp"}, 1);
  for (const Case& c : cases) {
    eth0_value = c.eth0;
    eth1_value = c.eth1;
    db().state.own_slot = c.own_slot;
    std::string address;
    EXPECT_EQ(c.from_peer ? peer_card_address(db(), net(), address) : imc_address(db(), net(), address), 0);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(c.from_peer ? pull() : restore(kRestoreFromImc), -3) << c.address;
    const auto lines = tftp_lines();
    ASSERT_FALSE(lines.empty());
    // Commands pile up over the loop, as the runner is not cleared between rows; the last one
    // belongs to the current row.
    EXPECT_EQ(lines.back(), std::string("tftp ") + c.address + " -m binary -c get " + kConfigArchivePath + " " +
                                card(TMP_CONFIG_PATH));
  }
}

int intra_comm_actions = 0;
int count_intra_comm(std::uint16_t, std::uint16_t, std::uint16_t, const void*) {
  ++intra_comm_actions;
  return 0;
}

// The counter would rise if a reload ran the action belonging to 1017. The restore must store the
// archive's 2 without it, while the pull must not take the value at all.
TEST_F(RestoreTest, InterCardAddressSetIsNeverApplied) {
  register_param_action(db(), "istate_act_intra_comm", count_intra_comm);
  intra_comm_actions = 0;
  EXPECT_EQ(restore(kRestoreFromImc), 0);
  EXPECT_EQ(value(1017), "2");  // stored without its action
  set(1017, 0, 0, 0, "1");
  // The peer's archive holds 2 for 1017, so finding the 1 set just before shows that the pull
  // passed the line over.
  EXPECT_EQ(pull(), 0);
  EXPECT_EQ(value(1017), "1");  // the pull leaves it as it was
  EXPECT_EQ(intra_comm_actions, 0);
}

TEST_F(RestoreTest, PullFromThePeer) {
  // The same IPv6 row is put into the peer's archive and this card's table. As the pull does not
  // empty that table, a second copy would show up in row 1.
  const std::string v6 =
      "9,1,20010DB8000000000000000000000009,64,00000000000000000000000000000000,"
      "20010DB8000300000000000000000000/64,0";
  make_archive(peer_root_ + kConfigArchivePath,
               conf("1026\t0\t0\t0\t40\n1135\t0\t0\t0\t8,1,10.1.8.1,255.255.255.0,0.0.0.0,0.0.0.0/0,1\n"
                    "1188\t0\t0\t0\t" +
                    v6 + "\n"));
  set(1135, 0, 0, 0, "5,1,10.1.1.1,255.255.255.0,0.0.0.0,0.0.0.0/0,1");
  set(1188, 0, 0, 0, v6);
  // A restore would reset this through marks.clear(); the pull has no such step, so the mark must
  // last.
  db().marks.dyn_vlan_v6_modified[1][2] = 1;
  // The flag file has to survive the pull, and the trail copy of the configuration text is checked
  // further down with it in place.
  write_file(card(kTrailFlagPath), "");

  EXPECT_EQ(pull(), 0);
  EXPECT_EQ(tftp_lines(), std::vector<std::string>{"tftp 172.16.250.41 -m binary -c get " +
                                                   std::string(kConfigArchivePath) + " " + card(TMP_CONFIG_PATH)});
  EXPECT_EQ(value(1026), "40");
  // The IPv4 non-fixed table is the peer's; the IPv6 one keeps its rows without a duplicate.
  EXPECT_EQ(value(1135, 0, 0, 0), "8,1,10.1.8.1,255.255.255.0,0.0.0.0,0.0.0.0/0,1");
  // Row 0 went to the peer's entry because the table was emptied first. An old entry 5 left over
  // would be visible here or there.
  EXPECT_EQ(value(1135, 0, 0, 1), "0,0,,,,,0");
  EXPECT_EQ(value(1188, 0, 0, 0), v6);
  EXPECT_EQ(value(1188, 0, 0, 1), "0,0,,0,,,0");
  EXPECT_EQ(db().marks.dyn_vlan_v6_modified[1][2], 1);
  // Nothing is taken down, no trail file is removed, and the save follows within a second.
  EXPECT_TRUE(bring_downs.empty());
  EXPECT_TRUE(file_exists(card(kTrailFlagPath)));
  EXPECT_EQ(read_file(card(kTrailFromActivePath)), read_file(card(kConfigTextPath)));
  EXPECT_TRUE(db().state.config_save_pending.load());
  EXPECT_EQ(db().state.config_save_countdown.load(), 1);
  // The save is due but has not run yet, so the archive still has its former bytes.
  EXPECT_EQ(read_file(card(kConfigArchivePath)), saved_before_);
  EXPECT_FALSE(db().state.restore_running.load());
  EXPECT_EQ(ip_version_resets, 1);
}

// The mode is checked before the lock and the address, so a refusal must not leave a single tftp
// command behind.
TEST_F(RestoreTest, PullRefusesOtherModes) {
  for (int mode : {0, 1, 2, 4, 5}) {
    const std::uint8_t m = static_cast<std::uint8_t>(mode);
    EXPECT_EQ(istate_act_restore_cfg2(db(), net(), 0, 0, 0, &m), -1) << mode;
  }
  EXPECT_TRUE(tftp_lines().empty());
}

// -1 means the probe never ran, 0 that it got the lock, 1 that the lock was held. It is atomic
// because another thread writes it.
std::atomic<int> dispatcher_blocked{-1};

TEST_F(RestoreTest, PullIsSerialisedWithTheDispatcher) {
  Database& database = db();
  // This action is run by the pull while it stores the new values, which puts the probe in the
  // middle of the locked stretch.
  register_param_action(database, "istate_act_ptp_priority1",
                        [&database](std::uint16_t, std::uint16_t, std::uint16_t, const void*) {
                          // What the dispatcher thread would see if a request came in now.
                          std::thread other([&database] {
                            // The probe needs a thread of its own, since trying a std::mutex the
                            // calling thread already holds is undefined. It must only try: a
                            // blocking lock would wait for the pull, while the pull waits in
                            // join().
                            std::unique_lock<std::mutex> lock(database.state.dispatch_mutex, std::try_to_lock);
                            dispatcher_blocked = lock.owns_lock() ? 0 : 1;
                          });
                          other.join();
                          return 0;
                        });
  dispatcher_blocked = -1;
  EXPECT_EQ(pull(), 0);
  EXPECT_EQ(dispatcher_blocked.load(), 1);
  // And the lock is free again afterwards.
  std::unique_lock<std::mutex> lock(db().state.dispatch_mutex, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

// Repeats the list in restore.cpp, which is private to that file, so a path added there has to be
// added here as well to be covered.
TEST_F(RestoreTest, FactoryRestoreRemovesTheTrailFiles) {
  const char* const trail_files[] = {"/pst/deb_eth_link_down_flag",
                                     "/pst/.eth0_link_log",
                                     "/pst/.eth1_link_log",
                                     "/pst/deb_inter_comm_flag",
                                     "/pst/.inter_comm_log",
                                     "/pst/deb_database_flag",
                                     "/pst/database_diff_log",
                                     "/pst/istate_prev.conf",
                                     "/pst/istate_1st_read.conf",
                                     "/pst/istate_1st_save.conf",
                                     "/pst/istate_fm_active_ioc.conf",
                                     "/pst/istate_save_config_tar_xjf.conf"};
  for (const char* f : trail_files) {
    write_file(card(f), "x\n");
  }
  EXPECT_EQ(restore(kRestoreFactory), 0);
  for (const char* f : trail_files) {
    EXPECT_FALSE(file_exists(card(f))) << f;
  }
}

// The saved archive is deleted before the work copy is checked, so it is gone although the restore
// is refused. The values in the store and the interfaces are left alone.
TEST_F(RestoreTest, FactoryRestoreWithoutAFactoryArchive) {
  std::filesystem::remove(card(kFactoryArchivePath));
  set(1026, 0, 0, 0, "55");
  EXPECT_EQ(restore(kRestoreFactoryDeleteSaved), -1);
  EXPECT_TRUE(logged("istate_act_restore_cfg: access, failed, TMP_CONFIG_PATH"));
  EXPECT_FALSE(file_exists(card(kConfigArchivePath)));
  EXPECT_EQ(value(1026), "55");
  EXPECT_TRUE(bring_downs.empty());
}

// Stores a new value before each backup, 66 to 69, so the archives show which backup last reached
// them.
TEST_F(RestoreTest, Backups) {
  set(1026, 0, 0, 0, "66");
  schedule_config_save(db());
  EXPECT_EQ(istate_act_backup_cfg_local(db(), 0, 0, 0, nullptr), 0);
  EXPECT_FALSE(db().state.config_save_pending.load());
  EXPECT_NE(saved_conf().find("1026\t0\t0\t0\t66\n"), std::string::npos);

  set(1026, 0, 0, 0, "67");
  EXPECT_EQ(istate_act_backup_cfg_to_imc(db(), net(), 0, 0, 0, nullptr), 0);
  EXPECT_EQ(read_file(imc_root_ + kConfigArchivePath), read_file(card(kConfigArchivePath)));
  EXPECT_NE(saved_conf().find("1026\t0\t0\t0\t67\n"), std::string::npos);
  EXPECT_EQ(tftp_lines().back(),
            "tftp 172.16.250.20 -m binary -c put " + card(kConfigArchivePath) + " " + kConfigArchivePath);

  // Without a way to the management card the local save stands.
  set(1026, 0, 0, 0, "68");
  ::setenv("CARD_TFTP_HOSTS", "", 1);
  // The two failures differ: here the address is known but the transfer fails, while with eth0 at
  // 0 below no command is run. Both come after the local save.
  EXPECT_EQ(istate_act_backup_cfg_to_imc(db(), net(), 0, 0, 0, nullptr), -1);
  eth0_value = 0;
  set(1026, 0, 0, 0, "69");
  EXPECT_EQ(istate_act_backup_cfg_to_imc(db(), net(), 0, 0, 0, nullptr), -1);
  EXPECT_NE(saved_conf().find("1026\t0\t0\t0\t69\n"), std::string::npos);
  // 68 and 69 were saved on this card only, so the management card still has 67 from the last
  // successful transfer.
  EXPECT_NE(conf_in(imc_root_ + kConfigArchivePath).find("1026\t0\t0\t0\t67\n"), std::string::npos);
}

// Goes through the parameter rows instead of calling the functions, so it would notice an action
// registered under the wrong name. The raw hooks are passed, as registering fills in the defaults
// itself.
TEST_F(RestoreTest, ActionsAreBoundToTheirRows) {
  register_restore_actions(db(), hooks_);
  const std::uint8_t mode = kRestoreFromImc;
  EXPECT_EQ(run_param_action(db(), row(1001), 0, 0, 0, &mode), 0);
  EXPECT_EQ(value(1026), "30");
  set(1026, 0, 0, 0, "31");
  // The backups ignore their value, so null is fine here; for 1001 it would be read as mode -1 and
  // refused.
  EXPECT_EQ(run_param_action(db(), row(1002), 1, 0, 0, nullptr), 0);
  EXPECT_NE(saved_conf().find("1026\t0\t0\t0\t31\n"), std::string::npos);
  EXPECT_EQ(run_param_action(db(), row(1003), 0, 0, 0, nullptr), 0);
  EXPECT_NE(conf_in(imc_root_ + kConfigArchivePath).find("1026\t0\t0\t0\t31\n"), std::string::npos);
}

}  // namespace
}  // namespace paramdb::testing
