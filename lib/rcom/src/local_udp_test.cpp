#include "korv_local_udp.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "kit/card_file.h"
#include "kit/card_root.h"
#include "platform/paths.h"

namespace {

void touch(const std::string& p) { std::ofstream(p) << "stale"; }

// Lets the tests see the members that the daemon's derived endpoint sees.
class PeekUdp : public CLocalUdp {
 public:
  using CLocalUdp::CLocalUdp;
  int socket() const { return socket_; }
  std::string last_sender() const { return last_sender_; }
};

class LocalUdpTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.path() + "/" + name; }
  kit::TempCardRoot dir_{kit::Folders::kNone};
};

TEST_F(LocalUdpTest, BindResults) {
  PeekUdp a(path("a").c_str());
  EXPECT_EQ(a.socket(), -1);
  EXPECT_EQ(a.Bind(), CLocalUdp::kBound);
  int fd = a.socket();
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(kit::path_exists(path("a")));
  // A second Bind keeps the socket it has.
  EXPECT_EQ(a.Bind(), CLocalUdp::kAlreadyBound);
  EXPECT_EQ(a.socket(), fd);

  // No such directory: the bind fails and the endpoint is left without a socket; once the
  // directory exists the same object binds.
  std::string sub = path("sub");
  PeekUdp b((sub + "/x").c_str());
  EXPECT_EQ(b.Bind(), CLocalUdp::kBindFailed);
  EXPECT_EQ(b.socket(), -1);
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(b.Bind(), CLocalUdp::kBound);
}

TEST_F(LocalUdpTest, BindWithoutDescriptorsLeft) {
  PeekUdp a(path("a").c_str());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit none = old;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  int rc = a.Bind();
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(rc, CLocalUdp::kSocketFailed);
  EXPECT_LT(a.socket(), 0);
  EXPECT_FALSE(kit::path_exists(path("a")));
}

TEST_F(LocalUdpTest, ConstructorRemovesStaleFileDestructorOnlyWhenBound) {
  touch(path("a"));
  {
    CLocalUdp never_bound(path("a").c_str());
    EXPECT_FALSE(kit::path_exists(path("a")));  // the stale file went at construction
    touch(path("a"));
  }
  EXPECT_TRUE(kit::path_exists(path("a")));  // an unbound endpoint leaves the file system alone
  {
    CLocalUdp bound(path("a").c_str());
    ASSERT_EQ(bound.Bind(), CLocalUdp::kBound);
  }
  EXPECT_FALSE(kit::path_exists(path("a")));

  // A path with shell syntax is only ever a file name.
  std::string odd = path("plain") + ";touch " + path("c");
  touch(odd);
  { CLocalUdp e(odd.c_str()); }
  EXPECT_FALSE(kit::path_exists(odd));
  EXPECT_FALSE(kit::path_exists(path("c")));
}

TEST_F(LocalUdpTest, SendAndReceiveWithSenderPath) {
  PeekUdp a(path("a").c_str());
  PeekUdp b(path("b").c_str());
  ASSERT_EQ(a.Bind(), 1);
  ASSERT_EQ(b.Bind(), 1);
  const std::array<std::uint8_t, 5> msg{1, 2, 3, 4, 5};
  EXPECT_EQ(a.SendTo(msg.data(), 5, path("b").c_str()), 5);

  std::array<std::uint8_t, 3> small{};
  char sender[108];
  std::memset(sender, 'x', sizeof sender);
  // A datagram larger than the buffer is cut to it.
  EXPECT_EQ(b.RecvFrom(small.data(), 3, sender, 1000), 3);
  EXPECT_EQ(small, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(std::string(sender), path("a"));
  EXPECT_EQ(b.last_sender(), path("a"));

  // A time-out or a failed receive leaves the last sender as it was.
  EXPECT_EQ(b.RecvFrom(small.data(), 3, nullptr, 0), 0);
  EXPECT_EQ(b.last_sender(), path("a"));
  EXPECT_EQ(b.RecvFrom(small.data(), 3, nullptr, -1), -1);
  EXPECT_EQ(b.last_sender(), path("a"));

  // Blocking receive without a sender argument still records the sender.
  EXPECT_EQ(b.SendTo(msg.data(), 2, path("a").c_str()), 2);
  EXPECT_EQ(a.RecvFrom(small.data(), 3, nullptr), 2);
  EXPECT_EQ(a.last_sender(), path("b"));
}

TEST_F(LocalUdpTest, SendFailures) {
  PeekUdp a(path("a").c_str());
  const std::uint8_t byte = 7;
  EXPECT_EQ(a.SendTo(&byte, 1, path("b").c_str()), -1);  // not bound
  ASSERT_EQ(a.Bind(), 1);
  EXPECT_EQ(a.SendTo(&byte, 1, path("b").c_str()), -1);  // nothing bound there
  std::string long_path(108, 'p');
  EXPECT_EQ(a.SendTo(&byte, 1, long_path.c_str()), -1);
  EXPECT_EQ(a.SendTo(&byte, 1, nullptr), -1);
}

TEST_F(LocalUdpTest, ZeroLengthUnnamedAndOverlongSenders) {
  PeekUdp b(path("b").c_str());
  ASSERT_EQ(b.Bind(), 1);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strcpy(to.sun_path, path("b").c_str());
  auto to_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(to.sun_path));

  // An unnamed sender, and a zero-length datagram: 0, the same as a time-out.
  int unnamed = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(unnamed, 0);
  ASSERT_EQ(::sendto(unnamed, "", 0, 0, reinterpret_cast<sockaddr*>(&to), to_len), 0);
  char sender[108];
  std::strcpy(sender, "previous");
  std::array<std::uint8_t, 16> buf{};
  EXPECT_EQ(b.RecvFrom(buf.data(), 16, sender, 1000), 0);
  EXPECT_STREQ(sender, "");
  EXPECT_EQ(b.last_sender(), "");
  ::close(unnamed);

  // A sender bound to a path of 108 characters (no room for a terminator) is refused and its
  // datagram dropped.
  std::string long_path = dir_.path() + "/";
  long_path.append(108 - long_path.size(), 'L');
  ASSERT_EQ(long_path.size(), 108u);
  int named = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un from{};
  from.sun_family = AF_UNIX;
  std::memcpy(from.sun_path, long_path.data(), 108);
  ASSERT_EQ(::bind(named, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(::sendto(named, "abc", 3, 0, reinterpret_cast<sockaddr*>(&to), to_len), 3);
  std::strcpy(sender, "kept");
  EXPECT_EQ(b.RecvFrom(buf.data(), 16, sender, 1000), -1);
  EXPECT_STREQ(sender, "kept");
  EXPECT_EQ(b.RecvFrom(buf.data(), 16, sender, 0), 0);  // the datagram is gone
  ::close(named);
  ::unlink(long_path.c_str());
}

TEST_F(LocalUdpTest, ReceiveWithoutSocket) {
  PeekUdp a(path("a").c_str());
  std::array<std::uint8_t, 4> buf{};
  EXPECT_EQ(a.RecvFrom(buf.data(), 4, nullptr, 0), -1);
  EXPECT_EQ(a.RecvFrom(buf.data(), 4, nullptr), -1);
}

}  // namespace
