/*
 * Runs the Unix socket helpers against real sockets in one process: stream listen and connect,
 * bounded receives, peer credentials and datagrams. The fixture's scoped card root is in place
 * while a test uses card paths such as /tmp/.t, and card_path gives the host path for checking the
 * socket file itself. The peer-credential test needs no such path and works on a socket pair and a
 * pipe.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <thread>

#include "kit/card_root.h"
#include "platform/paths.h"

namespace plat {
namespace {

class UnixSocketTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so this root lives exactly as long as one test.
  kit::ScopedCardRoot root_;
};

TEST_F(UnixSocketTest, RequestAndExactReplyOnOneConnection) {
  UniqueFd srv = unix_listen("/tmp/.t", 5, 0600);
  ASSERT_TRUE(srv);
  struct stat st {};
  ASSERT_EQ(stat(card_path("/tmp/.t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::thread server([&] {
    UniqueFd c(::accept(srv.get(), nullptr, nullptr));
    std::array<std::uint8_t, 4> req{};
    ASSERT_EQ(recv_exact(c.get(), req, 1000), 4);
    PeerCred cred;
    EXPECT_TRUE(peer_credentials(c.get(), cred));
    EXPECT_EQ(cred.uid, getuid());
    // Echoes the first and last request bytes, 1 and 4; leaving the lambda then destroys c, which
    // ends the stream for the client.
    send_all(c.get(), std::array<std::uint8_t, 2>{req[0], req[3]});
  });
  UniqueFd c = unix_connect("/tmp/.t", 3);
  ASSERT_TRUE(c);
  ASSERT_TRUE(send_all(c.get(), std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  std::array<std::uint8_t, 8> reply{};
  EXPECT_EQ(recv_exact(c.get(), reply, 1000), 2);  // the peer closed after 2 bytes
  EXPECT_EQ(reply[0], 1);
  EXPECT_EQ(reply[1], 4);
  server.join();
}

TEST(PeerRootOrSelf, RootAndOwnUserOnlyAndUnreadablePeersRefused) {
  const uid_t self = ::geteuid();
  // Differs from both 0 and self: root tests with 1000, another user with its own uid plus 1.
  const uid_t other = self == 0 ? 1000 : self + 1;
  const struct {
    uid_t uid;
    bool allowed;
  } cases[] = {{0, true}, {self, true}, {other, false}, {static_cast<uid_t>(-1), false}};
  for (const auto& c : cases) {
    PeerCred cred;
    cred.uid = c.uid;
    EXPECT_EQ(peer_root_or_self(cred), c.allowed) << c.uid;
  }

  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]);
  UniqueFd b(pair[1]);
  // Both ends were created by this process, so the peer's uid is its own.
  EXPECT_TRUE(peer_root_or_self(a.get()));
  int pipe_fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd r(pipe_fds[0]);
  UniqueFd w(pipe_fds[1]);
  EXPECT_FALSE(peer_root_or_self(r.get()));  // no socket: no credentials
}

TEST_F(UnixSocketTest, AbsentServerAndSilentServer) {
  EXPECT_FALSE(unix_connect("/tmp/.none", 5));
  UniqueFd srv = unix_listen("/tmp/.silent", 5);
  // No accept is needed: the kernel completes the connection into the listen backlog.
  UniqueFd c = unix_connect("/tmp/.silent");
  ASSERT_TRUE(c);
  std::array<std::uint8_t, 4> buf{};
  // With nothing sent, recv_exact reports the 0 bytes it gathered, while recv_some reports -1.
  EXPECT_EQ(recv_exact(c.get(), buf, 50), 0);
  EXPECT_EQ(recv_some(c.get(), buf, 50), -1);
}

TEST_F(UnixSocketTest, DatagramsReachTheBoundPath) {
  UniqueFd rx = unix_dgram_bind("/tmp/.dg");
  ASSERT_TRUE(rx);
  UniqueFd tx = unix_dgram_socket();
  std::array<std::uint8_t, 3> msg{7, 8, 9};
  ASSERT_EQ(unix_dgram_send(tx.get(), "/tmp/.dg", msg), 3);
  std::array<std::uint8_t, 16> buf{};
  EXPECT_EQ(recv_some(rx.get(), buf, 1000), 3);
  EXPECT_EQ(buf[2], 9);
}

TEST_F(UnixSocketTest, PathTooLongForASocketIsRefused) {
  // 5 + 120 = 125 characters, more than the 108 bytes of sun_path on Linux.
  std::string longname = "/tmp/" + std::string(120, 'x');
  EXPECT_FALSE(unix_listen(longname, 1));
  EXPECT_FALSE(unix_connect(longname));
}

}  // namespace
}  // namespace plat
