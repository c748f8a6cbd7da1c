// Running an operator menu in a test: on scripted input, or on a pseudo terminal where a monitor
// loop waits for a key.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_mgmt_server/mgmt_server.h"

namespace menucon {

using MenuRun = std::function<int(std::FILE* in, std::FILE* out)>;

// The output of a menu that reads `input` and then its end.
std::string run_script(const MenuRun& run, std::string_view input);

// "id action | payload bytes" of each request the fake daemon received, in order.
std::vector<std::string> sent_requests(const fakes::MgmtServer& srv);

// One scripted run of a menu against a fake daemon: the input, the requests it sends (each the
// start of one "id action | payload" text, in order, and no other) and a text its output holds.
struct ScriptCase {
  std::string input;
  std::vector<std::string> requests;
  std::string printed;
};
// Runs the case (clearing the daemon's record first) and checks it with the test's assertions;
// the output.
std::string expect_script(const MenuRun& run, fakes::MgmtServer& srv, const ScriptCase& c);

// The menu runs on a thread of its own with a pseudo terminal (no echo) as its input; the test
// types keys and waits for output. Closing the terminal ends the menu's input.
class PtySession {
 public:
  explicit PtySession(MenuRun run);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool ok() const { return master_ >= 0; }
  void type(std::string_view keys);
  // Wait (real time) until the output holds `text` `times` times.
  bool wait_output(std::string_view text, int times = 1, int timeout_ms = 10000);
  std::string output();
  // Wait (real time) until the menu has returned by itself.
  bool wait_exit(int timeout_ms = 10000);
  // End the input and wait for the menu; its result.
  int finish();

 private:
  int master_ = -1;
  int out_read_ = -1;
  int rc_ = -1;
  std::atomic<bool> exited_{false};
  std::thread menu_;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

}  // namespace menucon
