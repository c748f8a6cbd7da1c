#include "fake_mgmt_server/mgmt_server.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "kit/card_root.h"
#include "kit/hex.h"
#include "platform/unix_socket.h"

namespace fakes {
namespace {

using kit::hex_bytes;
using kit::hex_text;
using kit::ScopedCardRoot;

// One request on a connection of its own; the reply as hex ("" when the server just closed).
std::string exchange(const std::string& request_hex) {
  plat::UniqueFd fd = plat::unix_connect("/tmp/.gmbase2", 10);
  if (!fd) {
    return "no connection";
  }
  plat::send_all(fd.get(), hex_bytes(request_hex));
  std::array<std::uint8_t, 64> buf{};
  ssize_t n = plat::recv_exact(fd.get(), buf, 5000);
  return n <= 0 ? "" : hex_text(std::span(buf).first(static_cast<std::size_t>(n)));
}

TEST(FakeMgmtServerTest, RulesAnswerInOrderUntilTheirUsesRunOut) {
  ScopedCardRoot root;
  MgmtServer server("/tmp/.gmbase2");
  server.on(7, 1, MgmtAnswer::with_status(2), 2);                 // the first two sets of 7 fail
  server.on(7, std::nullopt, MgmtAnswer::ok(10, {{8, {0x2A}}}));  // then 7 answers, get or set
  server.on(9, 0, MgmtAnswer::close());
  ASSERT_TRUE(server.start());

  struct Row {
    const char* request;
    const char* reply;
  };
  const Row rows[] = {
      {"00 07 00 01 00 00 00 02 01 00", "00 07 00 01 00 02 00 00"},
      {"00 07 00 01 00 00 00 02 01 00", "00 07 00 01 00 02 00 00"},
      {"00 07 00 01 00 00 00 02 01 00", "00 07 00 01 00 01 00 02 2A 00"},
      {"00 07 00 00 00 00 00 00", "00 07 00 00 00 01 00 02 2A 00"},
      {"00 09 00 00 00 00 00 00", ""},  // closed on purpose
      {"00 0A 00 00 00 00 00 00", ""},  // no rule: closed like an unknown id
      {"00 07 00 00 00 00 00", ""},     // fewer than 8 bytes: no answer
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.request);
    EXPECT_EQ(exchange(r.request), r.reply);
  }
  ASSERT_TRUE(server.wait_idle());
  std::vector<std::vector<std::uint8_t>> got = server.requests();
  ASSERT_EQ(got.size(), std::size(rows));
  EXPECT_EQ(hex_text(got.back()), "00 07 00 00 00 00 00");
}

}  // namespace
}  // namespace fakes
