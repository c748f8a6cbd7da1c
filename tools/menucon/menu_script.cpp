/*
 * Lets tests operate a menu in two ways. run_script() feeds a fixed text and returns the output,
 * and expect_script() adds a fake management server whose recorded requests are compared with the
 * case. PtySession instead runs the menu on its own thread behind a pseudo terminal, while a
 * second thread collects the output under a mutex for the test to poll. Its finish() ends the
 * input and joins both threads.
 */
#include "menu_script.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "kit/hex.h"

namespace menucon {

std::string run_script(const MenuRun& run, std::string_view input) {
  std::string in_text(input);
  char* out_buf = nullptr;
  std::size_t out_size = 0;
  // A memory stream of size zero may be refused, so an empty script reads the null device, which
  // is at its end at once.
  std::FILE* in = in_text.empty() ? std::fopen("/dev/null", "r") : fmemopen(in_text.data(), in_text.size(), "r");
  std::FILE* out = open_memstream(&out_buf, &out_size);
  run(in, out);
  std::fclose(in);
  std::fclose(out);
  // Both streams are closed by now, which is what makes the buffer and its size valid.
  std::string result(out_buf, out_size);
  std::free(out_buf);
  return result;
}

std::vector<std::string> sent_requests(const fakes::MgmtServer& srv) {
  std::vector<std::string> out;
  for (const auto& r : srv.requests()) {
    // Without a full header of eight bytes the payload below would start past the end of the
    // request.
    if (r.size() < 8) {
      out.push_back("short | " + kit::hex_text(r));
      continue;
    }
    const std::vector<std::uint8_t> payload(r.begin() + 8, r.end());
    // Id and action are 16-bit numbers with the high byte first, so bytes 1 and 2 read as 258.
    // Bytes 4 to 7 are left out of the text.
    out.push_back(std::to_string((r[0] << 8) | r[1]) + " " + std::to_string((r[2] << 8) | r[3]) + " | " +
                  kit::hex_text(payload));
  }
  return out;
}

std::string expect_script(const MenuRun& run, fakes::MgmtServer& srv, const ScriptCase& c) {
  SCOPED_TRACE(c.input);
  srv.clear_requests();
  const std::string out = run_script(run, c.input);
  EXPECT_TRUE(srv.wait_idle());
  const std::vector<std::string> got = sent_requests(srv);
  EXPECT_EQ(got.size(), c.requests.size()) << ::testing::PrintToString(got);
  // Stops at the shorter list, as a difference in length has already been reported.
  for (std::size_t i = 0; i < got.size() && i < c.requests.size(); ++i) {
    // Only the start has to agree: an expected "7 2 |" accepts any payload for id 7 and action 2.
    EXPECT_EQ(got[i].rfind(c.requests[i], 0), 0u) << got[i] << " does not start with " << c.requests[i];
  }
  EXPECT_NE(out.find(c.printed), std::string::npos) << out;
  return out;
}

PtySession::PtySession(MenuRun run) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    return;
  }
  const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  int pipe_fds[2];
  if (slave < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::close(master_);
    master_ = -1;
    return;
  }
  termios tio{};
  ::tcgetattr(slave, &tio);
  // With echo on, typed keys would also come back on the master side, which nothing here reads.
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(slave, TCSANOW, &tio);
  out_read_ = pipe_fds[0];
  std::FILE* in = ::fdopen(slave, "r");
  std::FILE* out = ::fdopen(pipe_fds[1], "w");
  menu_ = std::thread([this, run = std::move(run), in, out] {
    rc_ = run(in, out);
    std::fclose(in);
    std::fclose(out);
    // Set last, so once wait_exit() sees it the result is stored and both streams are closed.
    exited_ = true;
  });
  reader_ = std::thread([this] {
    char buf[4096];
    ssize_t n;
    // Ends when the menu thread closes its output, the only write end of the pipe.
    while ((n = ::read(out_read_, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      output_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

PtySession::~PtySession() { finish(); }

// The terminal stays in line mode, so keys reach the menu once a newline is typed.
void PtySession::type(std::string_view keys) {
  if (master_ >= 0) {
    (void)!::write(master_, keys.data(), keys.size());
  }
}

bool PtySession::wait_output(std::string_view text, int times, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      int found = 0;
      // Steps on by one character, so overlapping matches count: "aa" is found twice in "aaa". The
      // count covers all output since the start, so waiting for a second prompt needs times = 2.
      for (std::size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) {
        ++found;
      }
      if (found >= times) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool PtySession::wait_exit(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!exited_) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string PtySession::output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

// The order matters: closing the master ends the menu's input, the returning menu closes the pipe,
// and that lets the reader finish. Each step is guarded, so the destructor can call this again
// after the test did.
int PtySession::finish() {
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
  if (menu_.joinable()) {
    menu_.join();
  }
  if (reader_.joinable()) {
    reader_.join();
  }
  if (out_read_ >= 0) {
    ::close(out_read_);
    out_read_ = -1;
  }
  return rc_;
}

}  // namespace menucon
