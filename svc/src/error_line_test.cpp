/*
 * Runs logErrorLine over a table of texts and endings and compares what reaches the log and
 * standard error for each.
 */
#include "svc/error_line.h"

#include <syslog.h>

#include <gtest/gtest.h>

#include <string>

#include "kit/log_capture.h"

namespace svc {
namespace {

// The text reaches both as written (a '%' in it is no format), syslog without the ending.
TEST(LogErrorLine, TextToSyslogAndWithItsEndingToStandardError) {
  struct Case {
    const char* text;
    const char* end;
    const char* printed;
  };
  const Case cases[] = {
      {"NTP: Can't create bonding thread, abort", "\n", "NTP: Can't create bonding thread, abort\n"},
      {"Failed to create socket", " \n", "Failed to create socket \n"},
      {"Failed to bind socket", "", "Failed to bind socket"},
      {"100% %s %d", "\n", "100% %s %d\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Made anew for each case, so that the count of one line below covers this case alone.
    kit::LogCapture log;
    testing::internal::CaptureStderr();
    logErrorLine(c.text, c.end);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    const auto lines = log.lines();
    // ASSERT and not EXPECT: with nothing logged, lines[0] below would be out of range.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    EXPECT_EQ(lines[0].text, c.text);
  }
}

}  // namespace
}  // namespace svc
