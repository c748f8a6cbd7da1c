/*
 * Feeds request bytes and script text straight to the parser and the answer builder, then compares
 * the answers, as hex text, in number, content and order.
 */
#include "clock_daemon.h"

#include <gtest/gtest.h>

#include "kit/hex.h"

namespace imccard {
namespace {

TEST(ImcClock, AnswersFromItsScript) {
  struct Case {
    const char* script;
    const char* msg;
    std::vector<std::string> answers;
  };
  // With tai-utc 38 the offset is 38 - 19 = 19, or 0x13; a pending leap of -1 travels as FF, and
  // 1482796818 is 0x5861AF12, high byte first.
  const Case cases[] = {
      {"", "64 06 00 00 00 00", {"65 02"}},
      {"", "67 02", {"69 04 12 01", "69 04 12 01", "69 04 12 01", "68 02"}},
      {"tai-utc 38\nvalid 0\nleap -1 1482796818\nsource 1\n",
       "67 02",
       {"69 04 13 00", "69 04 13 00", "69 04 13 00", "66 08 FF 01 58 61 AF 12", "68 02"}},
      {"leap +1 1482796818",
       "67 02",
       {"69 04 12 01", "69 04 12 01", "69 04 12 01", "66 08 01 00 58 61 AF 12", "68 02"}},
      {"silent 1", "64 06 00 00 00 00", {}},
      {"", "09 02", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& a : clock_answers(kit::hex_bytes(c.msg), parse_clock_script(c.script))) {
      got.push_back(kit::hex_text(a));
    }
    EXPECT_EQ(got, c.answers) << c.script << " / " << c.msg;
  }
}

}  // namespace
}  // namespace imccard
