// The probe daemon's shell: the instance from the program name, the bonding-mode reads and the
// debug console's lines.
#include "probe/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "probe/testing/daemon_rig.h"

namespace probe::testing {
namespace {

TEST(ProbeInstance, ProgramNameSelectsTheInstance) {
  const struct {
    const char* program;
    std::uint16_t instance;
  } cases[] = {
      {"tsmonl2", 0},  {"/usr/bin/tsmonl2", 0},  {"tsmonl20", 0},
      {"tsmonl21", 1}, {"/opt/bin/tsmonl21", 1}, {"x-tsmonl21-y", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instanceFromProgramName(c.program), c.instance) << c.program;
  }
}

// Fails the first `failures` reads, then answers from the table.
class FlakyParams : public TableParams {
 public:
  int get(int id, int ind1, int ind2, int ind3, std::string& out, bool highPriority) override {
    if (failures > 0) {
      --failures;
      return -1;
    }
    return TableParams::get(id, ind1, ind2, ind3, out, highPriority);
  }
  int failures = 0;
};

TEST(ProbeBonding, ReadsUpToFiveTimesHalfASecondApart) {
  const struct {
    int failures;
    const char* value;
    int result;
    std::vector<int> sleeps;
  } cases[] = {
      {0, "255", 1, {}},
      {0, "2", 0, {}},
      {4, "255", 1, {500, 500, 500, 500}},  // the fifth read is still accepted
      {4, "3", 0, {500, 500, 500, 500}},
      {5, "255", -1, {500, 500, 500, 500}},
  };
  for (const auto& c : cases) {
    FlakyParams params;
    params.byId = {{1047, c.value}};
    params.failures = c.failures;
    std::vector<int> sleeps;
    EXPECT_EQ(getBondingMode(params, [&](int ms) { sleeps.push_back(ms); }), c.result) << c.failures << " " << c.value;
    EXPECT_EQ(sleeps, c.sleeps) << c.failures << " " << c.value;
  }
}

// The daemon's shared state over doubles, with the engine running and the command lines that
// reach the dispatcher recorded.
struct ConsoleRig : DaemonRig {
  ConsoleRig() {
    PTP2_Api_enablePort(&state->api, 1);
    state->api.env.commandLine = [this](PTP2_Env_T&, const char* line, std::uint32_t length) {
      lines.emplace_back(line, length);
    };
  }

  // Feeds the text to the console thread through a pipe and runs the queued lines.
  void type(const std::string& text) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    keyboardListenerThread(*state, fds[0]);
    ::close(fds[0]);
    PTP2_Api_processEvents(&state->api);
  }

  std::vector<std::string> lines;
};

TEST(ProbeConsole, LinesGoToTheInterpreterAndQStops) {
  ConsoleRig rig;
  const std::string sixty(60, 'a');
  rig.type("p\n" + sixty + "\nq\nnever\n");
  EXPECT_EQ(rig.state->ctx.stop.load(), 1);
  // A long line is a command of its first 49 characters; the rest is read as the next line.
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"p", std::string(49, 'a'), std::string(11, 'a')}));
}

TEST(ProbeConsole, ClosedInputEndsTheThreadWithoutStopping) {
  ConsoleRig rig;
  rig.type("u s c\n");
  EXPECT_EQ(rig.state->ctx.stop.load(), 0);
  EXPECT_EQ(rig.lines, std::vector<std::string>{"u s c"});
}

}  // namespace
}  // namespace probe::testing
