/*
 * Checks the configuration archive from both ends: values set in a database are saved and loaded
 * back, and hand-written texts or damaged archives are fed to the reader. Outcomes are read from
 * the database, from the files that card() locates and from the captured log lines. Most tests run
 * a table of cases through one body, so the database is renewed and the log cleared wherever an
 * earlier case could show through. Getters and actions report through file-level variables, which
 * have to be set before a load or save. Tests that bring their own tool runner select runner_
 * again at the end.
 */
#include "paramdb/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "paramdb/testing/archive_fixture.h"
#include "paramdb/testing/archive_full_config.h"

namespace paramdb::testing {
namespace {

using ArchiveRoundTrip = ArchiveTest;

// The final newline yields no empty last element, and an empty text yields no lines, so callers
// check for emptiness before using lines[0].
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) {
    out.push_back(l);
  }
  return out;
}

// The tab belongs to the prefix; without it an id would also match longer numbers that begin with
// the same digits. Lines keep their order in the file, which the callers compare.
std::vector<std::string> lines_of_id(const std::string& text, std::uint16_t id) {
  std::vector<std::string> out;
  for (const auto& l : lines_of(text)) {
    if (l.rfind(std::to_string(id) + "\t", 0) == 0) {
      out.push_back(l);
    }
  }
  return out;
}

// The saved rows that have a getter are exactly those the fixture answers from the store.
TEST_F(ArchiveRoundTrip, FixtureCoversEverySavedRowWithAGetter) {
  // Ids are collected card table first, then engine table, and compared in order, so
  // kSavedGetterRows has to follow the tables' order. A new saved row with a getter fails here
  // until the list names it.
  std::vector<std::uint16_t> with_getter;
  for (auto table : {param_table_card(), param_table_engine()}) {
    for (const ParamDescriptor& r : table) {
      if (archived_row(r) && r.get != nullptr) {
        with_getter.push_back(r.id);
      }
    }
  }
  EXPECT_EQ(with_getter, std::vector<std::uint16_t>(std::begin(kSavedGetterRows), std::end(kSavedGetterRows)));
}

TEST_F(ArchiveRoundTrip, FullConfigurationLoadsBackIdentically) {
  // Has to return an empty list, otherwise the comparison below would cover less than the full
  // configuration. The getters are bound before the save because a row with a getter saves the
  // getter's text.
  EXPECT_EQ(fill_full_config(db()), std::vector<std::string>{});
  bind_store_getters(db());
  const StoreSnapshot before = snapshot();

  save_config(db());
  struct stat st {};
  ASSERT_EQ(::stat(card(kConfigArchivePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(db().state.own_config_crc.get().size(), kConfigCrcLen);

  // Starts from a fresh database, so that a value which was not loaded cannot pass as a leftover
  // of the first one. read_config() works on the copy at TMP_CONFIG_PATH, not on the saved
  // archive, hence the copy made here.
  renew_db();
  std::filesystem::copy_file(card(kConfigArchivePath), card(TMP_CONFIG_PATH),
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(read_config(db(), 1, 0, 0), kConfigLoaded);
  const StoreSnapshot after = snapshot();
  // Sizes are asserted first because the loop indexes both snapshots; comparing element by element
  // makes a failure show the one that differs.
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t k = 0; k < before.size(); ++k) {
    EXPECT_EQ(after[k], before[k]);
  }
}

TEST_F(ArchiveRoundTrip, EqualConfigurationsGiveEqualCrcs) {
  set(1026, 0, 0, 0, "99");
  save_config(db());
  // Three saves: the second, of unchanged values, has to repeat the CRC, and the third, after 99
  // became 98, has to change it. The CRC may therefore depend on the content only, not on when the
  // save ran.
  const std::string first = db().state.own_config_crc.get();
  save_config(db());
  EXPECT_EQ(db().state.own_config_crc.get(), first);
  set(1026, 0, 0, 0, "98");
  save_config(db());
  EXPECT_NE(db().state.own_config_crc.get(), first);
}

using ArchiveWriter = ArchiveTest;

TEST_F(ArchiveWriter, TextLayout) {
  *param_element_as<std::uint8_t>(db(), 1049) = 0;
  *param_element_as<std::uint8_t>(db(), 1050, 1) = 1;
  for (const char* rec :
       {"5,1,10.1.1.1,255.255.255.0,0.0.0.0,0.0.0.0/0,1", "6,1,10.1.2.1,255.255.255.0,0.0.0.0,0.0.0.0/0,0",
        "7,1,10.1.3.1,255.255.255.0,0.0.0.0,0.0.0.0/0,1"}) {
    set(1135, 1, 0, 0, rec);
  }
  save_config(db());
  const std::string text = saved_conf();
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "FILEVER=1 DBVER=1 CARDTYPE=1");

  // Card redundancy is saved on, whatever the store holds.
  EXPECT_EQ(lines_of_id(text, 1049), std::vector<std::string>{"1049\t0\t0\t0\t1"});
  // Port redundancy follows the last card row, in the byte form.
  std::size_t last_1207 = 0, first_1050 = 0, first_2000 = 0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (lines[k].rfind("1207\t", 0) == 0) {
      last_1207 = k;
    }
    if (first_1050 == 0 && lines[k].rfind("1050\t", 0) == 0) {
      first_1050 = k;
    }
    if (first_2000 == 0 && lines[k].rfind("2000\t", 0) == 0) {
      first_2000 = k;
    }
  }
  EXPECT_EQ(first_1050, last_1207 + 1);
  EXPECT_EQ(lines_of_id(text, 1050), (std::vector<std::string>{"1050\t0\t0\t0\t0", "1050\t1\t0\t0\t1"}));
  EXPECT_EQ(first_2000, last_1207 + 3);
  // Non-fixed records: one line each, with ind3 0; free rows write nothing.
  EXPECT_EQ(lines_of_id(text, 1135),
            (std::vector<std::string>{"1135\t1\t0\t0\t5,1,10.1.1.1,255.255.255.0,0.0.0.0,0.0.0.0/0,1",
                                      "1135\t1\t0\t0\t6,1,10.1.2.1,255.255.255.0,0.0.0.0,0.0.0.0/0,0",
                                      "1135\t1\t0\t0\t7,1,10.1.3.1,255.255.255.0,0.0.0.0,0.0.0.0/0,1"}));
  // Every element of a row, ind3 innermost.
  EXPECT_EQ(lines_of_id(text, 1026).size(), 4u);
  ASSERT_EQ(lines_of_id(text, 1040).size(), 40u);
  // The second line already has ind3 at 1 while ind1 and ind2 are still 0, which shows that ind3
  // runs fastest. The size assertion above guards the index.
  EXPECT_EQ(lines_of_id(text, 1040)[1], "1040\t0\t0\t1\t0");
  // Rows without a stored form of their own, live rows and unsaved rows write nothing.
  for (std::uint16_t id : {1001, 1013, 1138, 1141, 1111, 1085}) {
    EXPECT_TRUE(lines_of_id(text, id).empty()) << id;
  }
}

int leap_getter_result = 0;
const char* leap_getter_text = "";
// Answers with the code and text that the running case put into the two variables above, so these
// must be set before save_config() is called.
int leap_getter(std::uint16_t, std::uint16_t, std::uint16_t, char* out) {
  std::strcpy(out, leap_getter_text);
  return leap_getter_result;
}

TEST_F(ArchiveWriter, RowsWithAGetterWriteItsText) {
  struct Case {
    int result;
    const char* text;
    const char* line;  // nullptr: no line
    bool logs_failure;
    std::uint32_t store_after;
  };
  // The row holds 37 before each save. Result 0 writes the text and also stores it, so 37 becomes
  // 38. Any other result leaves both file and store alone, and of these only -1 is logged as a
  // failure; -2 and -3 pass silently. In the second case the text ends at its newline, so 39 is
  // saved and the forged 2000 line is dropped.
  const Case cases[] = {
      {0, "38", "1000\t0\t0\t0\t38", false, 38},
      {0, "39\n2000\t0\t0\t0\t1", "1000\t0\t0\t0\t39", false, 39},  // one token, never a line of its own
      {-2, "38", nullptr, false, 37},
      {-3, "38", nullptr, false, 37},
      {-1, "38", nullptr, true, 37},
  };
  for (const Case& c : cases) {
    renew_db();
    register_param_getter(db(), "istate_read_leap_sec", leap_getter);
    {
      std::lock_guard<std::mutex> lock(log_mutex_);
      logs_.clear();
    }
    leap_getter_result = c.result;
    leap_getter_text = c.text;
    save_config(db());
    const std::string text = saved_conf();
    std::vector<std::string> expect;
    if (c.line != nullptr) {
      expect.push_back(c.line);
    }
    EXPECT_EQ(lines_of_id(text, 1000), expect) << c.result << " " << c.text;
    // Row 2000 has one line of its own, so a second one could only come from the getter's text.
    EXPECT_TRUE(lines_of_id(text, 2000).size() == 1) << "no line may come from inside a value";
    EXPECT_EQ(logged("pRead failed for id 1000"), c.logs_failure) << c.result;
    EXPECT_EQ(*param_element_as<std::uint32_t>(db(), 1000), c.store_after) << c.result;
  }
  // Takes the test's getter off the database of the last case again.
  register_param_getter(db(), "istate_read_leap_sec", nullptr);
}

using ArchiveReader = ArchiveTest;

TEST_F(ArchiveReader, HeaderDecidesWhetherTheFileLoads) {
  struct Case {
    const char* header;
    int result;
  };
  // Blanks and semicolons both separate fields, unknown words are passed over, and CARDTYPE may be
  // missing while FILEVER may not. The card type is judged before the version: FILEVER=2 with
  // CARDTYPE=3 gives kConfigNotThisCard, not a version mismatch.
  const Case cases[] = {
      {"FILEVER=1 DBVER=1 CARDTYPE=1", kConfigLoaded},
      {"FILEVER=1;DBVER=1;CARDTYPE=1", kConfigLoaded},
      {"FILEVER=1 DBVER=1", kConfigLoaded},
      {"OWNER=lab FILEVER=1 ; DBVER=1 SITE", kConfigLoaded},
      {"FILEVER=2 DBVER=1 CARDTYPE=1", kConfigVersionMismatch},
      {"DBVER=1 CARDTYPE=1", kConfigVersionMismatch},
      {"", kConfigVersionMismatch},
      {"FILEVER=1 DBVER=1 CARDTYPE=3", kConfigNotThisCard},
      {"FILEVER=2 CARDTYPE=3", kConfigNotThisCard},
  };
  for (const Case& c : cases) {
    renew_db();
    *param_element_as<std::uint8_t>(db(), 1049) = 0;
    EXPECT_EQ(load_text(conf("1026\t0\t0\t0\t77\n", c.header)), c.result) << c.header;
    // Results of a load that took place are zero or above, refusals are negative. The text brings
    // 77 for 1026, and 128 is the default that remains after a refusal.
    const bool loaded = c.result >= 0;
    EXPECT_EQ(value(1026), loaded ? "77" : "128") << c.header;
    // A refused file changes nothing, not even the card redundancy that a load switches on.
    EXPECT_EQ(value(1049), loaded ? "1" : "0") << c.header;
  }
}

TEST_F(ArchiveReader, EachValueLineStandsAlone) {
  // The two lengths hit different limits. 300 digits make the whole line too long, so it is
  // dropped before its fields count. The second value has 7 + 120 = 127 characters: its line still
  // fits, but the value is refused by the check of row 1041.
  const std::string too_long = "1041\t0\t0\t0\t" + std::string(300, '1');
  const std::string long_value = "1041\t0\t0\t1\t10.0.0." + std::string(120, '1');
  struct Case {
    const char* name;
    std::string lines;
    // The element read back after the load, which need not be the one that the lines are about:
    // the case with unknown id 1500 looks at 1026 to see that the next line still loads.
    std::uint16_t id, i1, i2, i3;
    const char* expect;
    int result;
    const char* log;  // nullptr: none expected
  };
  // A refused value keeps the default and turns the result into kConfigLoadedWithChanges: 300 for
  // 1026 leaves 128. Lines with too few fields, unknown ids and unsaved rows are passed over
  // without affecting the result. In the last cases element 0 of 2004 governs input 3 and output
  // 0, element 1 governs input 4 and output 1: at 0 the input may stay on and the output is
  // switched off, at 1 it is the other way round.
  const Case cases[] = {
      {"plain", "1026\t1\t1\t0\t5\n", 1026, 1, 1, 0, "5", kConfigLoaded, nullptr},
      {"blank separators", "1026 1 1 0 6\n", 1026, 1, 1, 0, "6", kConfigLoaded, nullptr},
      {"value up to white space", "1026\t1\t1\t0\t7 trailing words\n", 1026, 1, 1, 0, "7", kConfigLoaded, nullptr},
      {"refused value", "1026\t0\t0\t0\t300\n", 1026, 0, 0, 0, "128", kConfigLoadedWithChanges,
       "Restore check id 1026 ind1 0 ind2 0 ind3 0 falied, use default"},
      {"four fields", "1026\t0\t0\t100\n", 1026, 0, 0, 0, "128", kConfigLoaded, nullptr},
      {"unknown id", "1500\t0\t0\t0\t1\n1026\t0\t0\t0\t3\n", 1026, 0, 0, 0, "3", kConfigLoaded, nullptr},
      {"read-only row", "1085\t0\t0\t0\t1\n", 1085, 0, 0, 0, "0", kConfigLoaded, nullptr},
      {"unsaved row", "1111\t0\t0\t0\t3\n", 1111, 0, 0, 0, "2", kConfigLoaded, nullptr},
      {"card redundancy", "1049\t0\t0\t0\t0\n", 1049, 0, 0, 0, "1", kConfigLoaded, nullptr},
      {"line too long, next line intact", too_long + "\n1041\t0\t0\t2\t10.9.9.9\n", 1041, 0, 0, 2, "10.9.9.9",
       kConfigLoadedWithChanges, "Restore line too long, use default"},
      {"line too long keeps the value", too_long + "\n", 1041, 0, 0, 0, "0.0.0.0", kConfigLoadedWithChanges, nullptr},
      // Static client addresses: the old width loads as before, and an IPv6 address loads ahead of
      // its port's version, which comes on a later line.
      {"address of the old width", "1041\t0\t1\t4\t192.168.100.101\n", 1041, 0, 1, 4, "192.168.100.101", kConfigLoaded,
       nullptr},
      {"IPv6 address before its port's version",
       "1041\t0\t1\t3\tffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255\n1177\t0\t1\t0\t1\n", 1041, 0, 1, 3,
       "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", kConfigLoaded, nullptr},
      {"value too long", long_value + "\n", 1041, 0, 0, 1, "0.0.0.0", kConfigLoadedWithChanges,
       "Restore check id 1041 ind1 0 ind2 0 ind3 1 falied, use default"},
      {"input 1 loads off", "2006\t1\t0\t0\t1\n", 2006, 1, 0, 0, "0", kConfigLoaded, nullptr},
      {"input 3 off by IO config", "2004\t0\t0\t0\t1\n2006\t3\t0\t0\t1\n", 2006, 3, 0, 0, "0", kConfigLoaded, nullptr},
      {"input 4 kept", "2004\t1\t0\t0\t0\n2006\t4\t0\t0\t1\n", 2006, 4, 0, 0, "1", kConfigLoaded, nullptr},
      {"output 0 off by IO config", "2004\t0\t0\t0\t0\n2013\t0\t0\t0\t1\n", 2013, 0, 0, 0, "0", kConfigLoaded, nullptr},
      {"output 1 kept", "2004\t1\t0\t0\t1\n2013\t1\t0\t0\t1\n", 2013, 1, 0, 0, "1", kConfigLoaded, nullptr},
      {"output 2 has no IO config", "2013\t2\t0\t0\t0\n", 2013, 2, 0, 0, "0", kConfigLoaded, nullptr},
  };
  for (const Case& c : cases) {
    // Defaults such as 128 are expected wherever a line has no effect, so each case needs a
    // database that no earlier case has changed.
    renew_db();
    {
      std::lock_guard<std::mutex> lock(log_mutex_);
      logs_.clear();
    }
    EXPECT_EQ(load_text(conf(c.lines)), c.result) << c.name;
    EXPECT_EQ(value(c.id, c.i1, c.i2, c.i3), c.expect) << c.name;
    if (c.log != nullptr) {
      EXPECT_TRUE(logged(c.log)) << c.name;
    }
  }
}

TEST_F(ArchiveReader, IndexErrorIsTracedEvenWithTheTrailOff) {
  // Without the flag file ordinary trail entries stay away, so the log compared below can hold the
  // two index errors and nothing else.
  ASSERT_FALSE(file_exists(card(kTrailFlagPath)));
  // One index is too high and one is negative. Both lines are skipped, yet the load still counts
  // as fully loaded. In the trail the minus sign follows the separating dash, hence "0--1-100".
  EXPECT_EQ(load_text(conf("1026\t5\t0\t0\t100\n1026\t0\t0\t-1\t100\n")), kConfigLoaded);
  EXPECT_EQ(value(1026), "128");
  EXPECT_EQ(read_file(card(kTrailLogPath)),
            "pParam-index-error-id-1026-ind-5-0-0-100\npParam-index-error-id-1026-ind-0-0--1-100\n");
}

TEST_F(ArchiveReader, DebugFlagLogsEveryRestoredValue) {
  // The first load runs without the flag file and must log nothing of the kind; only then is the
  // file created. The log is not cleared in between, so this order matters.
  EXPECT_EQ(load_text(conf("1026\t0\t1\t0\t9\n")), kConfigLoaded);
  EXPECT_FALSE(logged("Restoring id"));
  write_file(card(kRestoreDebugFlagPath), "");
  EXPECT_EQ(load_text(conf("1026\t0\t1\t0\t9\n2006\t2\t0\t0\t1\n")), kConfigLoaded);
  EXPECT_TRUE(logged("Restoring id 1026 ind1 0 ind2 1 ind3 0 value 9"));
  // The line asked for 1, but the log shows 0: what is logged is the value after the load's own
  // corrections, not the text of the file.
  EXPECT_TRUE(logged("Restoring id 2006 ind1 2 ind2 0 ind3 0 value 0"));
}

// A pulled archive replaces a non-fixed record that the port already holds instead of adding a
// second row of the same VLAN.
TEST_F(ArchiveReader, NonFixedRecordOfAHeldVlanIsReplaced) {
  // Both records begin with 9, the VLAN by which a held record is recognised; the address and
  // other fields differ, so it can be told which of them is stored.
  const std::string old_rec =
      "9,1,20010DB8000000000000000000000009,64,00000000000000000000000000000000,"
      "20010DB8000300000000000000000000/64,0";
  const std::string new_rec =
      "9,2,20010DB8000000000000000000000099,64,00000000000000000000000000000000,"
      "20010DB8000300000000000000000000/64,1";
  set(1188, 0, 1, 0, old_rec);
  // The new record comes twice in one load: replacing must also work on a record that the same
  // load has just stored. Flags 0, 1, 1 are those of a pull from the peer.
  EXPECT_EQ(load_text(conf("1188\t0\t1\t0\t" + new_rec + "\n1188\t0\t1\t0\t" + new_rec + "\n"), 0, 1, 1),
            kConfigLoaded);
  EXPECT_EQ(value(1188, 0, 1, 0), new_rec);
  // The next slot still has the form of a free row, so neither of the two lines was added as a
  // second record.
  EXPECT_EQ(value(1188, 0, 1, 1), "0,0,,0,,,0");
}

struct ActCall {
  std::uint16_t id;
  std::uint16_t i1, i2, i3;
};
// Calls in the order in which they happened. The list outlives a load, so a test that runs several
// loads clears it before each.
std::vector<ActCall> act_calls;
// What every recorded action returns: 0 for success, -1 for a refusal, -2 for not supported.
int act_result = 0;
// An action receives indexes but not the row it was called for, so each id gets a function of its
// own that knows it.
template <std::uint16_t Id>
int record_act(std::uint16_t i1, std::uint16_t i2, std::uint16_t i3, const void*) {
  act_calls.push_back({Id, i1, i2, i3});
  return act_result;
}

class ArchiveActions : public ArchiveTest {
 protected:
  // The variables are global to the file; without this reset the calls and the refusal code of one
  // test would reach the next.
  void SetUp() override {
    act_calls.clear();
    act_result = 0;
    ArchiveTest::SetUp();
  }
  // Registrations are made on one database, so they have to be repeated whenever renew_db()
  // provides another; the table test below counts on that for each case.
  void bind_db() override {
    register_param_action(db(), "istate_act_ptp_priority1", record_act<1026>);
    register_param_action(db(), "istate_act_redund_port", record_act<1050>);
    register_param_action(db(), "istate_act_intra_comm", record_act<1017>);
    register_param_action(db(), "istate_act_input_priority", record_act<2005>);
  }
  std::vector<std::uint16_t> acted() const {
    std::vector<std::uint16_t> ids;
    for (const auto& c : act_calls) {
      ids.push_back(c.id);
    }
    return ids;
  }
  // 1050 comes last here although its id is lower than 2005. The expected lists follow this order,
  // so they also show that actions run line by line as the file gives them.
  static constexpr const char* kLines = "1017\t0\t0\t0\t2\n1026\t0\t1\t0\t9\n2005\t3\t0\t0\t4\n1050\t1\t0\t0\t1\n";
};

TEST_F(ArchiveActions, WhichRowsActAndWhatIsStored) {
  struct Case {
    const char* name;
    int is_init, not_change_ip, sync_active;
    std::vector<std::uint16_t> acted;
    const char* intra_comm;
  };
  // Acting and storing are decided separately. At start-up only 1050 acts, yet all values are
  // stored. Keeping the inter-card address suppresses the action of 1017 but still stores its 2; a
  // pull from the peer suppresses both, and 1017 stays at its default 1.
  const Case cases[] = {
      {"start-up: only rows that act at start", 1, 0, 0, {1050}, "2"},
      {"restore: every row", 0, 0, 0, {1017, 1026, 2005, 1050}, "2"},
      {"restore keeping the inter-card address", 0, 1, 0, {1026, 2005, 1050}, "2"},
      {"pull from the peer", 0, 1, 1, {1026, 2005, 1050}, "1"},
  };
  for (const Case& c : cases) {
    renew_db();
    act_calls.clear();
    EXPECT_EQ(load_text(conf(kLines), c.is_init, c.not_change_ip, c.sync_active), kConfigLoaded) << c.name;
    EXPECT_EQ(acted(), c.acted) << c.name;
    EXPECT_EQ(value(1017), c.intra_comm) << c.name;
    EXPECT_EQ(value(1026, 0, 1), "9") << c.name;
    EXPECT_EQ(value(2005, 3), "4") << c.name;
  }
  // The 2000-series actions get the parameter id in place of ind3.
  ASSERT_EQ(act_calls.size(), 3u);
  // The last case left the calls 1026, 2005 and 1050, so index 1 is row 2005. Its line had ind3 0,
  // but the action received 2005 there.
  EXPECT_EQ(act_calls[1].id, 2005);
  EXPECT_EQ(act_calls[1].i3, 2005);
}

TEST_F(ArchiveActions, RefusedActionIsLoggedAndTheValueStoredAllTheSame) {
  // A refusal neither stops the load nor changes its result: 9 is stored and kConfigLoaded
  // returned, and only the log tells of it.
  act_result = -1;
  EXPECT_EQ(load_text(conf("1026\t0\t1\t0\t9\n"), 0), kConfigLoaded);
  EXPECT_TRUE(logged("Restore act id 1026 ind1 0 ind2 1 ind3 0 falied"));
  EXPECT_EQ(value(1026, 0, 1), "9");
  // Not supported is no failure.
  act_result = -2;
  {
    // The first load has left its failure line in the log; it has to go before the absence of such
    // a line can be checked.
    std::lock_guard<std::mutex> lock(log_mutex_);
    logs_.clear();
  }
  EXPECT_EQ(load_text(conf("1026\t0\t1\t0\t8\n"), 0), kConfigLoaded);
  EXPECT_FALSE(logged("Restore act id"));
}

TEST_F(ArchiveActions, ActionsRunWhileTheLoadIsMarkedRunning) {
  // Starts at -1 so that an action that never ran can be told from one that ran while the mark was
  // off, which gives 0.
  int running_seen = -1;
  register_param_action(db(), "istate_act_ptp_priority1",
                        [this, &running_seen](std::uint16_t, std::uint16_t, std::uint16_t, const void*) {
                          running_seen = db().state.action_running.load() ? 1 : 0;
                          return 0;
                        });
  EXPECT_EQ(load_text(conf("1026\t0\t1\t0\t9\n"), 0), kConfigLoaded);
  EXPECT_EQ(running_seen, 1);
  // The mark must be gone once the load has returned.
  EXPECT_FALSE(db().state.action_running.load());
}

TEST_F(ArchiveReader, UnusableArchives) {
  auto tar_of = [](const std::string& dir, const char* member) {
    // Packs with the real tar, so these archives are genuine bzip2 files and only their content is
    // unusual.
    plat::SystemRunner real;
    plat::CommandSpec cspec;
    cspec.argv = {"tar", "cjf", card(TMP_CONFIG_PATH), member};
    // Running inside dir keeps the member name free of folders, so it unpacks directly into the
    // work directory.
    cspec.cwd = dir;
    ASSERT_TRUE(real.run(cspec).ok());
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    int result;
  };
  // The first four cases fail while unpacking, including a valid archive that lacks the text file.
  // The last one unpacks properly, but the text file is a link and is refused when it is opened,
  // hence the other result code.
  const Case cases[] = {
      {"no work copy", [] {}, kConfigCannotUnpack},
      {"not bzip2", [] { write_file(card(TMP_CONFIG_PATH), conf("1026\t0\t0\t0\t5\n")); }, kConfigCannotUnpack},
      {"cut archive",
       [this] {
         make_archive(card(TMP_CONFIG_PATH), conf("1026\t0\t0\t0\t5\n"));
         std::filesystem::resize_file(card(TMP_CONFIG_PATH), 40);
       },
       kConfigCannotUnpack},
      {"no text file inside",
       [&] {
         const std::string dir = scratch_ + "/other";
         std::filesystem::create_directories(dir);
         write_file(dir + "/manifest", "x\n");
         tar_of(dir, "manifest");
       },
       kConfigCannotUnpack},
      {"text file is a link",
       [&] {
         const std::string dir = scratch_ + "/link";
         std::filesystem::create_directories(dir);
         write_file(scratch_ + "/elsewhere.conf", conf("1026\t0\t0\t0\t5\n"));
         std::filesystem::create_symlink(scratch_ + "/elsewhere.conf", dir + "/istate.conf");
         tar_of(dir, "istate.conf");
       },
       kConfigCannotOpen},
  };
  for (const Case& c : cases) {
    // Removes the archive of the previous case, so that "no work copy" and each damaged file are
    // seen on their own.
    std::filesystem::remove(card(TMP_CONFIG_PATH));
    std::filesystem::create_directories(card(kConfigWorkDir));
    c.make();
    EXPECT_EQ(read_config(db(), 1, 0, 0), c.result) << c.name;
    // The database is not renewed between cases, since none of them may change it; the 5 carried
    // by several of the texts would show here.
    EXPECT_EQ(value(1026), "128") << c.name;
  }
}

// A text file left in the work directory by an earlier save never passes for the unpacked one.
TEST_F(ArchiveReader, StaleTextFileIsNotLoaded) {
  std::filesystem::create_directories(card(kConfigWorkDir));
  write_file(card(kConfigTextPath), conf("1026\t0\t0\t0\t5\n"));
  // The unpacking tool reports success but writes nothing. The only text file around is then the
  // old one, which must be gone before unpacking, so opening fails instead of loading 5.
  runner_.on({"qorexp"}, 0);
  EXPECT_EQ(read_config(db(), 1, 0, 0), kConfigCannotOpen);
  EXPECT_EQ(value(1026), "128");
}

using InitConfig = ArchiveTest;

TEST_F(InitConfig, FallsBackFromTheSavedToTheFactoryArchive) {
  enum Kind { kNone, kGood, kVersion2, kCardType3, kGarbage };
  struct Case {
    const char* name;
    Kind saved, factory;
    const char* log;
    const char* priority;  // 1026 after the start
  };
  // The value of 1026 tells which file was loaded: 22 is the saved archive, 11 the factory one,
  // and 128 the default when neither could be used. The log calls the saved archive config 0 and
  // the factory archive config 1. 33 and 44 sit in files that must be refused and may never
  // appear.
  const Case cases[] = {
      {"first start", kNone, kGood, "Config 1 successfully loaded", "11"},
      {"saved archive", kGood, kGood, "Config 0 successfully loaded", "22"},
      {"saved of version 2", kVersion2, kGood, "Config 0 version not matching", "11"},
      {"saved of another card", kCardType3, kGood, "Config 0 is not IOC config file", "11"},
      {"saved not an archive", kGarbage, kGood, "Failed to un-tar config 0", "11"},
      {"nothing usable", kNone, kNone, "Cannot use any configuration file", "128"},
      {"nothing usable at all", kGarbage, kVersion2, "Config 1 version not matching", "128"},
  };
  // Removes the old file first, so kNone really means an absent file and nothing of the previous
  // case survives. v is used by kGood alone.
  auto place = [this](Kind k, const std::string& path, const char* v) {
    std::filesystem::remove(path);
    switch (k) {
      case kNone:
        break;
      case kGood:
        make_archive(path, conf(std::string("1026\t0\t0\t0\t") + v + "\n"));
        break;
      case kVersion2:
        make_archive(path, conf("1026\t0\t0\t0\t33\n", "FILEVER=2 DBVER=1 CARDTYPE=1"));
        break;
      case kCardType3:
        make_archive(path, conf("1026\t0\t0\t0\t44\n", "FILEVER=1 DBVER=1 CARDTYPE=3"));
        break;
      case kGarbage:
        write_file(path, "not an archive\n");
        break;
    }
  };
  for (const Case& c : cases) {
    renew_db();
    {
      std::lock_guard<std::mutex> lock(log_mutex_);
      logs_.clear();
    }
    place(c.saved, card(kConfigArchivePath), "22");
    place(c.factory, card(kFactoryArchivePath), "11");
    init_config(db());
    EXPECT_TRUE(logged(c.log)) << c.name;
    EXPECT_EQ(value(1026), c.priority) << c.name;
    // The start always leaves a saved archive of what runs.
    EXPECT_EQ(lines_of_id(saved_conf(), 1026),
              (std::vector<std::string>{std::string("1026\t0\t0\t0\t") + c.priority, "1026\t0\t1\t0\t128",
                                        "1026\t1\t0\t0\t128", "1026\t1\t1\t0\t128"}))
        << c.name;
    // The CRC is set on every path, also when no file was usable, because the start saves what it
    // runs with.
    EXPECT_EQ(db().state.own_config_crc.get().size(), kConfigCrcLen) << c.name;
  }
}

TEST_F(InitConfig, EmptiesTheNonFixedTablesBeforeLoading) {
  set(1135, 0, 0, 0, "5,1,10.1.1.1,255.255.255.0,0.0.0.0,0.0.0.0/0,1");
  make_archive(card(kConfigArchivePath), conf("1135\t0\t0\t0\t6,1,10.1.2.1,255.255.255.0,0.0.0.0,0.0.0.0/0,1\n"));
  // The database still holds record 5 when the start begins. If the table were not emptied, 5
  // would keep slot 0 and the loaded 6 would land in slot 1; instead 6 has slot 0 and slot 1 is
  // free.
  init_config(db());
  EXPECT_EQ(value(1135, 0, 0, 0), "6,1,10.1.2.1,255.255.255.0,0.0.0.0,0.0.0.0/0,1");
  EXPECT_EQ(value(1135, 0, 0, 1), "0,0,,,,,0");
}

using SaveSafety = ArchiveTest;

TEST_F(SaveSafety, FailedPackingKeepsTheSavedArchive) {
  struct Case {
    const char* name;
    int exit_code;
    const char* left_behind;  // what the failed packing leaves as the work copy
  };
  // Success is judged by the exit code and by the file: the third case exits with 0, but its empty
  // work copy still counts as failed packing.
  const Case cases[] = {
      {"packing fails half-way", 1, "BZh91AY&SY cut short"},
      {"packing killed", 137, ""},
      {"packing claims success but leaves nothing", 0, ""},
  };
  set(1026, 0, 0, 0, "50");
  save_config(db());
  const std::string saved_before = read_file(card(kConfigArchivePath));
  const std::string crc_before = db().state.own_config_crc.get();
  // Two empty strings would also compare equal below, so there must be a real archive to preserve.
  ASSERT_FALSE(saved_before.empty());
  set(1026, 0, 0, 0, "60");
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(log_mutex_);
      logs_.clear();
    }
    ToolRunner runner;
    std::string partial = c.left_behind;
    // Acts as the packing tool: it writes the broken work copy under the name in argv[1] and adds
    // a well-formed manifest of 32 characters. If the save went on after the failure, that
    // manifest would replace the CRC, and the comparison with crc_before would show it.
    runner.on({"qorcomp"}, c.exit_code, [partial](const plat::CommandSpec& cspec) {
      write_file(cspec.cwd + "/" + cspec.argv[1], partial);
      write_file(cspec.cwd + "/manifest", std::string(32, 'f') + "\n");
    });
    plat::ScopedRunner scoped(runner);
    save_config(db());
    EXPECT_TRUE(logged("save_config, qorcomp, failed")) << c.name;
    EXPECT_EQ(read_file(card(kConfigArchivePath)), saved_before) << c.name;
    EXPECT_EQ(db().state.own_config_crc.get(), crc_before) << c.name;
    // tar would only be needed to read back what was packed, so no call to it means that the save
    // stopped at the failed step.
    EXPECT_TRUE(runner.calls_of("tar").empty()) << c.name;
  }
  plat::set_runner(&runner_);
}

TEST_F(SaveSafety, ArchiveIsNotWorldWritable) {
  // With a umask of 0 nothing is taken from the mode on creation, so 0644 has to come from the
  // save itself. The umask belongs to the whole process and is put back before the first check can
  // leave the test.
  const mode_t old = ::umask(0);
  save_config(db());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(card(kConfigArchivePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(SaveSafety, PlantedLinksInTheWorkDirectoryAreNotFollowed) {
  const std::string victim = scratch_ + "/victim";
  write_file(victim, "precious\n");
  std::filesystem::create_directories(card(kConfigWorkDir));
  // Covers the text, the manifest, the archive's work copy and the manifest's copy, all linked to
  // one file: a write through any of them would spoil its content. The names are appended directly
  // because kConfigWorkDir ends in a slash.
  for (const char* name : {"istate.conf", "manifest", "ql7700_ioc_config.bz2", "manifest_copy"}) {
    std::filesystem::create_symlink(victim, card(kConfigWorkDir) + name);
  }
  save_config(db());
  EXPECT_EQ(read_file(victim), "precious\n");
  // An untouched victim would also result from a save that gave up, so the save must have produced
  // its rows as well.
  EXPECT_NE(lines_of_id(saved_conf(), 1026).size(), 0u);
  EXPECT_FALSE(std::filesystem::is_symlink(card(kConfigTextPath)));
}

TEST_F(SaveSafety, WorkDirectoryPlantedAsALinkIsReplaced) {
  const std::string elsewhere = scratch_ + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The real directory has to make way before a link can take its name. The link is created
  // without a trailing slash, as the name itself must be the link.
  std::filesystem::remove_all(card(kConfigWorkDir));
  std::filesystem::create_directory_symlink(elsewhere, card("/tmp/istate_tmp"));
  save_config(db());
  // A save that followed the link would have left its work files here.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_FALSE(std::filesystem::is_symlink(card("/tmp/istate_tmp")));
  EXPECT_TRUE(std::filesystem::is_directory(card("/tmp/istate_tmp")));
  EXPECT_NE(lines_of_id(saved_conf(), 1026).size(), 0u);
}

TEST_F(SaveSafety, WorkDirectoryOthersCanWriteIsClosed) {
  std::filesystem::create_directories(card(kConfigWorkDir));
  ::chmod(card("/tmp/istate_tmp").c_str(), 0777);
  save_config(db());
  struct stat st {};
  ASSERT_EQ(::stat(card("/tmp/istate_tmp").c_str(), &st), 0);
  // Only the write bits of group and others matter here: 0777 may become 0755, as long as 022 is
  // cleared.
  EXPECT_EQ(st.st_mode & 022, 0u);
}

TEST_F(SaveSafety, ManifestGivesTheCrc) {
  struct Case {
    const char* name;
    const char* manifest;  // nullptr: none
    const char* crc_after;
  };
  const std::string previous(32, 'a');
  // The first word of the manifest is the CRC if it has exactly 32 characters; whatever follows it
  // is ignored. A word of 31 or 33 characters, or none at all, empties the stored CRC, whereas a
  // missing manifest leaves the previous one standing.
  const Case cases[] = {
      {"32 characters", "0123456789abcdef0123456789abcdef istate.conf\n", "0123456789abcdef0123456789abcdef"},
      {"leading blanks", "  \n0123456789abcdef0123456789abcdee\n", "0123456789abcdef0123456789abcdee"},
      {"31 characters", "0123456789abcdef0123456789abcde istate.conf\n", ""},
      {"33 characters", "0123456789abcdef0123456789abcdef0\n", ""},
      {"empty", "", ""},
      {"missing", nullptr, previous.c_str()},
  };
  for (const Case& c : cases) {
    db().state.own_config_crc.set(previous);
    ToolRunner runner;
    const char* manifest = c.manifest;
    // Takes the place of unpacking the saved archive. The manifest that packing left in the same
    // directory is removed first, otherwise the "missing" case would find that one.
    runner.on({"tar", "xjf"}, 0, [manifest](const plat::CommandSpec& cspec) {
      std::filesystem::remove(cspec.cwd + "/manifest");
      if (manifest != nullptr) {
        write_file(cspec.cwd + "/manifest", manifest);
      }
    });
    plat::ScopedRunner scoped(runner);
    save_config(db());
    EXPECT_EQ(db().state.own_config_crc.get(), c.crc_after) << c.name;
    // The manifest itself does not outlive the save; its content remains in the copy checked next.
    EXPECT_FALSE(file_exists(card(kManifestPath))) << c.name;
    EXPECT_EQ(read_file(card(kManifestCopyPath)), c.manifest != nullptr ? c.manifest : "") << c.name;
  }
  plat::set_runner(&runner_);
}

using SaveCountdown = ArchiveTest;

TEST_F(SaveCountdown, TenSetsTenSecondsApartSaveOnceAMinuteAfterTheLast) {
  std::vector<int> saves;
  for (int second = 0; second < 300; ++second) {
    // Sets fall on seconds 0, 10 and so on up to 90, and each starts the 60 steps anew. The last
    // one is followed by a step in the same second, so step 60 comes at second 149, which is 90 +
    // 59.
    if (second % 10 == 0 && second < 100) {
      schedule_config_save(db());
    }
    if (config_save_countdown_step(db())) {
      saves.push_back(second);
    }
  }
  EXPECT_EQ(saves, std::vector<int>{90 + 59});
  EXPECT_FALSE(db().state.config_save_pending.load());
  EXPECT_TRUE(file_exists(card(kConfigArchivePath)));
}

TEST_F(SaveCountdown, StatesOfTheCountdown) {
  struct Case {
    const char* name;
    std::function<void()> arm;
    int steps_to_save;  // -1: never
  };
  // An armed countdown saves on its 60th step and the "soon" form on its first. A pending save
  // with 0 left also fires on the next step, so a counter at zero does not block it or run below
  // zero.
  const Case cases[] = {
      {"idle", [] {}, -1},
      {"armed", [this] { schedule_config_save(db()); }, 60},
      {"soon", [this] { schedule_config_save_soon(db()); }, 1},
      {"cancelled",
       [this] {
         schedule_config_save(db());
         cancel_config_save(db());
       },
       -1},
      {"pending with nothing left", [this] { db().state.arm_config_save(0); }, 1},
  };
  for (const Case& c : cases) {
    db().state.cancel_config_save();
    c.arm();
    int saved_at = -1;
    // 100 steps are well beyond the 60 of a full countdown, so a case that has not saved by then
    // counts as never.
    for (int step = 1; step <= 100 && saved_at < 0; ++step) {
      if (config_save_countdown_step(db())) {
        saved_at = step;
      }
    }
    EXPECT_EQ(saved_at, c.steps_to_save) << c.name;
    // A countdown that has fired or was cancelled stays quiet: the next step must not save again.
    EXPECT_FALSE(config_save_countdown_step(db())) << c.name;
  }
}

TEST_F(SaveCountdown, SaveWaitsForTheDispatcher) {
  schedule_config_save_soon(db());
  std::atomic<bool> saved{false};
  // Locked before the thread starts, so the step cannot get ahead of the pretended request.
  std::unique_lock<std::mutex> dispatcher(db().state.dispatch_mutex);
  std::thread loop([&] { saved = config_save_countdown_step(db()); });
  // The step cannot write while a request is being handled.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A slow start of the thread cannot make this fail, because the file is then missing too. The
  // pause only gives a step that ignores the lock time to be caught.
  EXPECT_FALSE(file_exists(card(kConfigArchivePath)));
  dispatcher.unlock();
  loop.join();
  EXPECT_TRUE(saved.load());
  EXPECT_TRUE(file_exists(card(kConfigArchivePath)));
}

using Trail = ArchiveTest;

TEST_F(Trail, StartUpLeavesItsTrail) {
  write_file(card(kTrailFlagPath), "");
  make_archive(card(kFactoryArchivePath), conf("1026\t0\t0\t0\t11\n"));
  init_config(db());
  // No saved archive exists, so the trail begins with the factory archive being put in place and
  // names config 1 at the end. The flags are those of a start-up load.
  EXPECT_EQ(read_file(card(kTrailLogPath)),
            "PUT-FACTORY-DEFAULT_CONFIG\n"
            "read_config-is_init=1,not_change_ip=0,sync_active=0\n"
            "Complete-loading-config-file\n"
            "Config1-successfully-loaded\n");
  EXPECT_EQ(read_file(card(kTrailFirstReadPath)), conf("1026\t0\t0\t0\t11\n"));
  EXPECT_EQ(read_file(card(kTrailFirstSavePath)), saved_conf());
  // Only the first load of the process is copied.
  load_text(conf("1026\t0\t0\t0\t12\n"));
  // The later load with 12 leaves the copy of the first text, with 11, as it was.
  EXPECT_EQ(read_file(card(kTrailFirstReadPath)), conf("1026\t0\t0\t0\t11\n"));
}

TEST_F(Trail, SavesAreComparedWithThePreviousSave) {
  write_file(card(kTrailFlagPath), "");
  save_config(db());
  // Makes the text of the first save the previous one, so that the second save is compared with a
  // known state and the difference comes from the two values changed below.
  write_file(card(kTrailPrevPath), read_file(card(kConfigTextPath)));
  set(1026, 0, 0, 0, "42");
  *param_element_as<std::uint8_t>(db(), 1066, 0, 1) = 2;
  save_config(db());
  const std::string log = read_file(card(kTrailLogPath));
  EXPECT_NE(log.find("database_diff_count-1\n"), std::string::npos);
  EXPECT_NE(log.find("1026\t0\t0\t0\t42"), std::string::npos) << log;  // from diff
  // Row 1066 was set to 2 at its second element, which is the second number here.
  EXPECT_NE(log.find("link-speed-0,2\n"), std::string::npos);
  // After the comparison the new text takes the place of the previous one, ready for the next
  // save.
  EXPECT_EQ(read_file(card(kTrailPrevPath)), saved_conf());
  EXPECT_EQ(read_file(card(kTrailTarXjfPath)), saved_conf());
}

TEST_F(Trail, NothingIsWrittenWhileTheTrailIsOff) {
  // The second line carries 400, above what 1026 accepts. A refused value leaves no trail entry
  // while the flag is missing, unlike an index error, which is traced regardless.
  make_archive(card(kFactoryArchivePath), conf("1026\t0\t0\t0\t11\n1026\t0\t0\t0\t400\n"));
  init_config(db());
  EXPECT_FALSE(file_exists(card(kTrailLogPath)));
  EXPECT_FALSE(file_exists(card(kTrailFirstSavePath)));
}

}  // namespace
}  // namespace paramdb::testing
