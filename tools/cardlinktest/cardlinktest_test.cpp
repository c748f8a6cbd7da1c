#include "cardlinktest.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/cardlinkd.h"
#include "kit/card_root.h"
#include "kit/hex.h"
#include "menu_script.h"

namespace cardlinktest {
namespace {

constexpr const char* kUsage = "Usage : cardlinktest local_card_id remote_card_id  (0: IMC, 1: IOC1, 2: IOC2)\n";
constexpr const char* kUsageLocal = "Usage : cardlinktest local_card_id remote_card_id  (0: IMC, 1: IOC1, 2: IOC2) \n";

struct Outcome {
  int status;
  std::string out;
};

Outcome cardlinktest(const std::vector<const char*>& args, const std::string& input) {
  std::vector<const char*> argv{"cardlinktest"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = -1;
  const std::string out = menucon::run_script(
      [&](std::FILE* in, std::FILE* o) {
        status = run(static_cast<int>(argv.size()), argv.data(), in, o);
        return status;
      },
      input);
  return {status, out};
}

class CardlinktestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = bridge_.add_card(fake::kCardIoc1, root_.path());
    ASSERT_NE(card_, nullptr);
  }
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const fake::Bytes& r : card_->requests()) {
      out.push_back(kit::hex_text(r));
    }
    return out;
  }

  kit::ScopedCardRoot root_;
  fake::CardLinkBridge bridge_;
  fake::FakeCardLinkd* card_ = nullptr;
};

// Card ids that are missing or outside 0-2 end the tool after the menu with its usage line and
// status 0, before any key is read or any request sent.
TEST_F(CardlinktestTest, ArgumentsAndUsage) {
  struct Case {
    std::vector<const char*> args;
    const char* usage;  // nullptr: the menu runs
  };
  const Case cases[] = {
      {{}, kUsage},
      {{"1"}, kUsage},
      {{"3", "0"}, kUsageLocal},
      {{"-1", "0"}, kUsageLocal},
      {{"x", "0"}, kUsageLocal},
      {{"1", "3"}, kUsage},
      {{"1", "2x"}, kUsage},
      {{"1", "0"}, nullptr},
      {{"2", "0", "9"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 0 ? c.args[0] : "(none)");
    card_->clear_requests();
    const Outcome o = cardlinktest(c.args, "4\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.rfind("Select from following:\n\t1\t\t\t-- Register daemon to CCOM\n", 0), 0u) << o.out;
    if (c.usage != nullptr) {
      EXPECT_EQ(o.out.substr(o.out.size() - std::string(c.usage).size() - 2), std::string("> ") + c.usage);
      EXPECT_TRUE(requests().empty());
    } else {
      EXPECT_NE(o.out.find("-- print this list\n> Status : "), std::string::npos) << o.out;
      EXPECT_EQ(requests().size(), 1u);
    }
  }
}

// Each key and the requests it sends (their bytes), with the local card 1 and the remote card 2.
TEST_F(CardlinktestTest, KeysToRequests) {
  struct Case {
    const char* keys;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"1", {"B0 00 13 05 2E 2F 74 6D 70 2F 2E 61 70 70 2D 73 65 72 76 69 63 65"}},
      {"2", {"B3 00 01 00"}},
      {"3", {"B4 00 01 01", "B4 00 01 02"}},
      {"4", {"B1 00 01 01"}},
      {"5", {"B2 00 01 01"}},
      {"6", {"B6 00 10 02 05 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E"}},
      {"7", {"B6 00 10 02 05 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E"}},
      {"h\n?", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    card_->clear_requests();
    EXPECT_EQ(cardlinktest({"1", "2"}, c.keys).status, 0);
    EXPECT_EQ(requests(), c.requests);
  }
}

// The statistics printout of a known record; word 14 is not shown.
TEST_F(CardlinktestTest, StatisticsPrintout) {
  std::array<std::uint32_t, fake::kStatisticsWords> words{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = static_cast<std::uint32_t>(100 + i);
  }
  words[1] = 0xFFFFFFFF;
  card_->set_statistics(words);
  const Outcome o = cardlinktest({"1", "0"}, "5");
  const char* golden =
      "Local statistic info,  data length: 76 \n"
      "Local service send message count                - 100 \n"
      "Local service rcv message count                 - -1 \n"
      "Local Eth0 send message count                   - 102 \n"
      "Local Eth0 rcv message count                    - 103 \n"
      "Local Eth1 send message count                   - 104 \n"
      "Local Eth1 rcv message count                    - 105 \n"
      "Local Eth0 lost connection count                - 106 \n"
      "Local Eth1 lost connection count                - 107 \n"
      "Local Eth0 keep-alive send message count        - 108 \n"
      "Local Eth0 keep-alive rcv message count         - 109 \n"
      "Local Eth1 keep-alive send message count        - 110 \n"
      "Local Eth1 keep-alive rcv message count         - 111 \n"
      "Local IP set switching count                    - 112 \n"
      "Local Alarm count                               - 113 \n"
      "Probe #1 Received MSG count                     - 115 \n"
      "Probe #1 Sent MSG count                         - 116 \n"
      "Probe #2 Received MSG count                     - 117 \n"
      "Probe #2 Sent MSG count                         - 118 \n";
  EXPECT_NE(o.out.find(std::string("-- print this list\n> ") + golden), std::string::npos) << o.out;
}

// With the daemon down: the status byte the call could not fill reads ff, the statistics print
// nothing, and no key waits for an answer that cannot come.
TEST(CardlinktestDown, StatusAndStatistics) {
  kit::ScopedCardRoot root;
  const Outcome o = cardlinktest({"1", "0"}, "4\n5\n6\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("-- print this list\n> Status : ff \n> > > "), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("Local statistic info"), std::string::npos);
}

// Receiving with the daemon down waits for the space like any other receive, and an input that
// ends (no space can come any more) ends it too.
TEST(CardlinktestDown, ProbeReceiveStillEnds) {
  kit::ScopedCardRoot root;
  menucon::PtySession tool([](std::FILE* in, std::FILE* out) {
    const char* argv[] = {"cardlinktest", "2", "0"};
    return run(3, argv, in, out);
  });
  ASSERT_TRUE(tool.ok());
  tool.type("b\n \n4\n");
  EXPECT_TRUE(tool.wait_output("Status : ff \n", 1, 20000)) << tool.output();
  tool.type("x\n");
  EXPECT_TRUE(tool.wait_exit());
  EXPECT_EQ(tool.finish(), 0);
  EXPECT_EQ(cardlinktest({"1", "0"}, "a").status, 0);
}

TEST(CardlinktestProbeRecord, PrintedWithinItsLength) {
  std::array<std::uint8_t, CCOM_PROBE_BLOCK_SIZE> full;
  full.fill('x');
  struct Case {
    std::string bytes;
    std::int32_t length;
    std::string printed;
  };
  const Case cases[] = {
      {"ok\n", 3, "ok\n"}, {std::string("ab\0cd", 5), 5, "ab"}, {"abcdef", 2, "ab"}, {"abc", 0, ""}, {"abc", -1, ""},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, CCOM_PROBE_BLOCK_SIZE> buf{};
    std::copy(c.bytes.begin(), c.bytes.end(), buf.begin());
    char* text = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&text, &len);
    print_probe_record(buf, c.length, out);
    std::fclose(out);
    EXPECT_EQ(std::string(text, len), c.printed) << c.bytes;
    std::free(text);
  }
  // A record filling the whole buffer has no zero byte: nothing past the buffer is printed.
  char* text = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&text, &len);
  print_probe_record(full, CCOM_PROBE_BLOCK_SIZE, out);
  print_probe_record(full, CCOM_PROBE_BLOCK_SIZE + 8, out);
  std::fclose(out);
  EXPECT_EQ(std::string(text, len), std::string(2 * CCOM_PROBE_BLOCK_SIZE, 'x'));
  std::free(text);
}

// "a": every record of probe channel 1 is printed as it arrives, until the operator types a
// space; then the menu goes on. The channel is disabled before and after.
TEST_F(CardlinktestTest, ProbeReceiveEndsAtASpace) {
  ASSERT_TRUE(card_->serve_probes());
  menucon::PtySession tool([](std::FILE* in, std::FILE* out) {
    const char* argv[] = {"cardlinktest", "1", "0"};
    return run(3, argv, in, out);
  });
  ASSERT_TRUE(tool.ok());
  tool.type("a\n");
  ASSERT_TRUE(card_->wait_probe_reader(1, 1, 10000));
  const std::string first = "0:first record\n";
  ASSERT_TRUE(card_->push_probe(1, std::vector<std::uint8_t>(first.begin(), first.end())));
  EXPECT_TRUE(tool.wait_output(first));
  const std::string whole(CCOM_PROBE_BLOCK_SIZE, 'z');
  ASSERT_TRUE(card_->push_probe(1, std::vector<std::uint8_t>(whole.begin(), whole.end())));
  EXPECT_TRUE(tool.wait_output(whole));
  const std::string last = "1:last record\n";
  ASSERT_TRUE(card_->push_probe(1, std::vector<std::uint8_t>(last.begin(), last.end())));
  EXPECT_TRUE(tool.wait_output(whole + last)) << tool.output();

  tool.type("q \n");
  EXPECT_TRUE(card_->wait_probe_gone(1, 10000));
  tool.type("4\n");
  EXPECT_TRUE(tool.wait_output("Status : "));
  tool.type("x\n");
  EXPECT_TRUE(tool.wait_exit());
  EXPECT_EQ(tool.finish(), 0);
  std::size_t disables = 0;
  for (const std::string& r : requests()) {
    disables += r == "B9 00 01 01" ? 1 : 0;
  }
  EXPECT_EQ(disables, 2u);
}

}  // namespace
}  // namespace cardlinktest
