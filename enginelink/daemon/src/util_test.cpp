// The utility module: the datagram queue length through the card's /proc file, descriptor
// blocking modes and the terminal settings a tool keeps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "enginelink/util.h"
#include "kit/card_root.h"
#include "kit/program.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace enginelink {
namespace {

// Runs each case in its own card root and checks both the return value and the file afterwards, so
// a needless rewrite shows as well.
TEST(DgramQueueLen, RaisedOnlyWhenBelowTheMinimum) {
  struct Case {
    const char* file;  // nullptr: no file
    int result;
    const char* after;
  };
  // The "200" case has no newline: a rewrite would leave "200\n", so the unchanged text proves
  // that a value equal to the minimum is not written.
  const Case cases[] = {
      {"10\n", 200, "200\n"},  {"300\n", 300, "300\n"}, {"200", 200, "200"}, {nullptr, 0, nullptr}, {"", 0, ""},
      {"many\n", 0, "many\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file != nullptr ? c.file : "no file");
    kit::ScopedCardRoot root;
    const std::string path = plat::card_path(kDgramQueueLenPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (c.file != nullptr) {
      std::ofstream(path) << c.file;
    }
    EXPECT_EQ(EnsureDgramQueueLen(200), c.result);
    if (c.after != nullptr) {
      EXPECT_EQ(kit::read_file(path), c.after);
    } else {
      // The function opens without O_CREAT, so a missing file stays missing.
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

// O_NOFOLLOW makes the open of a symbolic link fail, which gives 0. The target's 10 is below 200
// and would have become 200 had the link been followed.
TEST(DgramQueueLen, LinkAtTheFileIsNotFollowed) {
  kit::ScopedCardRoot root;
  const std::string path = plat::card_path(kDgramQueueLenPath);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(root.path() + "/elsewhere") << "10\n";
  std::filesystem::create_symlink(root.path() + "/elsewhere", path);
  EXPECT_EQ(EnsureDgramQueueLen(200), 0);
  EXPECT_EQ(kit::read_file(root.path() + "/elsewhere"), "10\n");
}

TEST(Descriptors, BlockingModes) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  plat::UniqueFd r(p[0]);
  plat::UniqueFd w(p[1]);
  EXPECT_EQ(SetNonBlocking(r.get()), 1);
  EXPECT_NE(::fcntl(r.get(), F_GETFL) & O_NONBLOCK, 0);
  // The flag is already set here, so this call takes the early return without F_SETFL.
  EXPECT_EQ(SetNonBlocking(r.get()), 1);
  EXPECT_EQ(SetBlocking(r.get()), 1);
  EXPECT_EQ(::fcntl(r.get(), F_GETFL) & O_NONBLOCK, 0);
  // fcntl fails on -1, and its negative result is passed on.
  EXPECT_LT(SetBlocking(-1), 0);
}

// Takes a pseudo-terminal through save, raw and recover, then checks that a pipe, which is no
// terminal, is refused.
TEST(Terminal, FirstSettingsKeptAndPutBack) {
  plat::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  plat::UniqueFd tty(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(tty.valid());
  termios original{};
  ASSERT_EQ(::tcgetattr(tty.get(), &original), 0);
  // Canonical mode must be on at the start, or the check for its absence after SetRawTerm would
  // prove nothing.
  ASSERT_NE(original.c_lflag & ICANON, 0u);

  TermSettings term;
  EXPECT_EQ(term.SaveTermSetting(tty.get()), 1);
  EXPECT_EQ(term.SetRawTerm(tty.get()), 1);
  EXPECT_EQ(term.SaveTermSetting(tty.get()), 0);  // the raw settings are not kept
  termios raw{};
  ASSERT_EQ(::tcgetattr(tty.get(), &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(term.RecoverTermSetting(tty.get()), 1);
  termios back{};
  ASSERT_EQ(::tcgetattr(tty.get(), &back), 0);
  EXPECT_EQ(back.c_lflag, original.c_lflag);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  plat::UniqueFd r(p[0]);
  plat::UniqueFd w(p[1]);
  TermSettings notTerminal;
  testing::internal::CaptureStdout();
  EXPECT_EQ(notTerminal.SaveTermSetting(r.get()), -1);
  EXPECT_EQ(notTerminal.SetRawTerm(r.get()), -1);
  // The messages go to stdout, so this text must match util.cpp's letter for letter, order
  // included.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Save term settting failed\nRetrieve term setting failed\n");
}

}  // namespace
}  // namespace enginelink
