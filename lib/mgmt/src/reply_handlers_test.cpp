/*
 * Runs tables of hex packets through the three reply handlers and compares the return value and
 * the complete buffer afterwards. Because the handlers edit the packet in place, one vector serves
 * as both request and reply, and bytes the handler must not touch are checked along with the
 * header.
 */
#include "mgmt/reply_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/hex.h"

namespace mgmt {
namespace {

using kit::hex_bytes;
using kit::hex_text;

// One call of mgmtReplyZero. In the first row the status becomes 1 and the length 2, two 7F bytes
// turn to zero and the last two stay.
struct ReplyCase {
  const char* name;
  const char* request;  // as received, stale bytes in the payload included
  int result;
  const char* reply;  // the whole packet afterwards
};

// clang-format off
const ReplyCase kReplyZeroCases[] = {
    {"get answers two zero bytes", "00 01 00 00 00 00 00 00 7F 7F 7F 7F", 1, "00 01 00 00 00 01 00 02 00 00 7F 7F"},
    {"set is not allowed",         "00 09 00 01 00 00 00 02 05 00",       1, "00 09 00 01 00 03 00 00 05 00"},
    {"another action is a get",    "00 01 00 07 00 00 00 00 11 22",       1, "00 01 00 07 00 01 00 02 00 00"},
    {"too short to answer",        "00 01 00 00 00 00 00 00 11",          0, "00 01 00 00 00 00 00 00 11"},
};
// clang-format on

TEST(MgmtReplyZeroTest, AnswersInPlace) {
  for (const ReplyCase& c : kReplyZeroCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> packet = hex_bytes(c.request);
    EXPECT_EQ(mgmtReplyZero(packet), c.result);
    // Comparing the whole packet also catches a refused request that was altered: the 9-byte row
    // must come back unchanged with result 0.
    EXPECT_EQ(hex_text(packet), c.reply);
  }
}

struct SharedHandlerCase {
  const char* name;
  // A plain function pointer lets both handlers share a table, since their signatures are the
  // same.
  int (*handler)(std::span<std::uint8_t>);
  const char* request;
  int result;
  const char* reply;
};

// clang-format off
const SharedHandlerCase kSharedHandlerCases[] = {
    {"accept-set: get reads zero", mgmtReplyZeroAcceptSet, "00 07 00 00 00 00 00 00 7F 7F", 1, "00 07 00 00 00 01 00 02 00 00"},
    {"accept-set: set is done",    mgmtReplyZeroAcceptSet, "00 07 00 01 00 00 00 02 05 00", 1, "00 07 00 01 00 01 00 00 05 00"},
    {"set-only: set is done",      mgmtAcceptSetOnly,      "00 18 00 01 00 00 00 02 01 00", 1, "00 18 00 01 00 01 00 00 01 00"},
    {"set-only: get not allowed",  mgmtAcceptSetOnly,      "00 18 00 00 00 00 00 00",       1, "00 18 00 00 00 03 00 00"},
    {"set-only: no header",        mgmtAcceptSetOnly,      "00 18 00 01 00",                0, "00 18 00 01 00"},
};
// clang-format on

TEST(MgmtSharedHandlersTest, AnswerInPlace) {
  for (const SharedHandlerCase& c : kSharedHandlerCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> packet = hex_bytes(c.request);
    EXPECT_EQ(c.handler(packet), c.result);
    EXPECT_EQ(hex_text(packet), c.reply);
  }
}

}  // namespace
}  // namespace mgmt
