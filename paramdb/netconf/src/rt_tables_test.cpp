// The routing-table name file through a sequence of VLAN edits, each compared with a golden file of
// testdata/: a VLAN takes the first spare line of its base (also one whose name lies far into the
// line), an assigned VLAN and a base without spare lines leave the file as it is, releases and
// resets touch only their own base, and the edits end where they began. The file is replaced
// whole through a file beside it: nothing is written at the old fixed scratch name in /tmp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "kit/card_root.h"
#include "kit/program.h"
#include "paramdb/net_util.h"
#include "platform/cmd.h"

namespace paramdb {
namespace {

std::string testdata(const std::string& name) {
  return kit::read_file(kit::source_dir() + "/paramdb/netconf/testdata/" + name);
}

class RtTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_FALSE(testdata("rt_tables").empty()) << "testdata not found below CARD_SOURCE_DIR";
    std::filesystem::create_directories(dir_);
    std::ofstream(file_) << testdata("rt_tables");
  }
  std::string file() const { return kit::read_file(file_); }

  kit::ScopedCardRoot root_;
  plat::RecordingRunner runner_;
  plat::ScopedRunner scoped_runner_{runner_};
  const std::string dir_ = root_.path() + "/etc/iproute2";
  const std::string file_ = dir_ + "/rt_tables";
};

TEST_F(RtTablesTest, VlanNamesThroughTheSparePool) {
  struct Step {
    const char* what;
    std::function<int()> op;
    const char* golden;
  };
  const Step steps[] = {
      {"eth2.100 takes eth2's first spare line", [] { return rt_tables_assign_vlan("eth2", 100); },
       "rt_tables.eth2_100"},
      {"eth2.100 again: it has its line", [] { return rt_tables_assign_vlan("eth2", 100); }, "rt_tables.eth2_100"},
      {"eth2.10 is not eth2.100: the next spare line", [] { return rt_tables_assign_vlan("eth2", 10); },
       "rt_tables.eth2_both"},
      {"no spare line of eth2 left", [] { return rt_tables_assign_vlan("eth2", 11); }, "rt_tables.eth2_both"},
      {"a spare name far into its line", [] { return rt_tables_assign_vlan("eth3", 7); }, nullptr},
      {"cust2.100", [] { return rt_tables_assign_vlan("cust2", 100); }, "rt_tables.vlans"},
      {"reset of cust2 leaves eth2's names", [] { return rt_tables_reset("cust2"); }, "rt_tables.cust2_reset"},
      {"release of a name not there", [] { return rt_tables_release_vlan("eth3", 8); }, "rt_tables.cust2_reset"},
      {"release of eth3.7", [] { return rt_tables_release_vlan("eth3", 7); }, "rt_tables.eth2_both"},
      {"release of eth2.10", [] { return rt_tables_release_vlan("eth2", 10); }, "rt_tables.eth2_100"},
      {"reset of eth2", [] { return rt_tables_reset("eth2"); }, "rt_tables"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.op(), 0) << s.what;
    if (s.golden != nullptr) {
      EXPECT_EQ(file(), testdata(s.golden)) << s.what;
    }
  }
  // The file was replaced in place, nothing was left beside it and no command moved it.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(runner_.lines().empty());
}

TEST_F(RtTablesTest, VlanRouteRefreshNamesTheTableFirst) {
  EXPECT_EQ(refresh_iface_routes("eth2.100"), 0);
  EXPECT_EQ(file(), testdata("rt_tables.eth2_100"));
  EXPECT_EQ(runner_.lines(), std::vector<std::string>{"netifcfg -R eth2.100"});
}

// A link planted at the old scratch name is not followed: the file it points at stays as it was.
TEST_F(RtTablesTest, NothingIsWrittenAtAFixedNameInTmp) {
  const std::string victim = root_.path() + "/victim";
  std::ofstream(victim) << "keep\n";
  std::filesystem::create_symlink(victim, root_.path() + "/tmp/rt_tables");
  EXPECT_EQ(rt_tables_assign_vlan("eth2", 100), 0);
  EXPECT_EQ(kit::read_file(victim), "keep\n");
  EXPECT_EQ(file(), testdata("rt_tables.eth2_100"));
}

TEST_F(RtTablesTest, UnreadableFileFails) {
  std::filesystem::remove(file_);
  EXPECT_EQ(rt_tables_assign_vlan("eth2", 100), -1);
  EXPECT_EQ(rt_tables_release_vlan("eth2", 100), -1);
  EXPECT_EQ(rt_tables_reset("eth2"), -1);
  EXPECT_FALSE(std::filesystem::exists(file_));
  // A base that is no interface name is refused before the file is read.
  std::ofstream(file_) << testdata("rt_tables");
  EXPECT_EQ(rt_tables_reset("eth2 x"), -1);
  EXPECT_EQ(file(), testdata("rt_tables"));
}

}  // namespace
}  // namespace paramdb
