// A fake PTP, NTP or SyncE daemon management server for tests: listens on a card path
// ("/tmp/.gmbase2", "/tmp/.ntpsrv42", "/tmp/.ssmd"), takes one connection at a time like the
// real daemons, records every request and answers from a table of rules.
//
//   fakes::MgmtServer srv("/tmp/.gmbase2");
//   srv.on(10, 0, fakes::MgmtAnswer::ok(10, {{8, {64}}}));   // get of id 10: status 1, 64 at 8
//   srv.on(2, 1, fakes::MgmtAnswer::with_status(2), 3);           // the next 3 sets of id 2 fail
//   ASSERT_TRUE(srv.start());
//   ... calls ...
//   srv.requests()   // the bytes of every request received, in order
//
// A request is read with one receive of at most max_request bytes (418, 14 or 12 on the card).
// Fewer than 8 bytes get no answer. The first rule that matches the request's id and action
// and has uses left gives the answer; without one the connection is closed unanswered, as a
// daemon does with an id it has no handler for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kit/hex.h"
#include "platform/fd.h"

namespace fakes {

struct MgmtAnswer {
  enum class Kind {
    kReply,  // send a reply
    kClose,  // close without a reply
  };
  Kind kind = Kind::kReply;

  // The reply, built in the request packet as the daemons do: the request's bytes (padded
  // with zeros to `size`), the status and a payload length of size - 8 written into the
  // header, then `fields` written at their offsets, then the first `size` bytes are sent.
  std::uint16_t status = 1;
  std::size_t size = 8;
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> fields;
  std::optional<std::uint16_t> id;              // replaces the id that comes back
  std::optional<std::uint16_t> payload_length;  // replaces size - 8

  // When set, the reply is exactly these bytes (the fields above are not used).
  std::optional<std::vector<std::uint8_t>> raw;
  // When set, the reply is what this returns for the request (the fields above are not used).
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> request)> make;

  // Wait for release() (or the server's stop) before answering: a late or silent daemon.
  bool hold = false;

  static MgmtAnswer ok(std::size_t size = 8,
                       std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> fields = {});
  static MgmtAnswer with_status(std::uint16_t status, std::size_t size = 8);
  static MgmtAnswer bytes(std::vector<std::uint8_t> reply);
  static MgmtAnswer close();
  static MgmtAnswer held(MgmtAnswer answer);
};

class MgmtServer {
 public:
  explicit MgmtServer(std::string card_path, std::size_t max_request = 1024);
  ~MgmtServer();
  MgmtServer(const MgmtServer&) = delete;
  MgmtServer& operator=(const MgmtServer&) = delete;

  // Rules, tried in the order added. id or action nullopt match anything; times is how many
  // requests the rule answers (-1 for ever).
  void on(std::optional<std::uint16_t> id, std::optional<std::uint16_t> action, MgmtAnswer answer, int times = -1);
  void on_any(MgmtAnswer answer, int times = -1) { on(std::nullopt, std::nullopt, std::move(answer), times); }
  void clear_rules();

  // Listen on the card path (under the current card root) and serve in a thread.
  bool start();
  // Stop serving and remove the socket file (held answers end with a close).
  void stop();

  // Let every held answer (and each one held later, until the next call with false) go.
  void release(bool on = true);

  std::vector<std::vector<std::uint8_t>> requests() const;
  void clear_requests();
  // Connections served to the end (answered or closed).
  std::size_t served() const;
  // Wait (bounded, real time) until this many requests arrived / connections were served.
  bool wait_requests(std::size_t n, int timeout_ms = 5000) const;
  bool wait_served(std::size_t n, int timeout_ms = 5000) const;
  // Wait until every connection accepted so far has been served (a caller that got its reply
  // may return before the server counts the connection as served).
  bool wait_idle(int timeout_ms = 5000) const;

 private:
  struct Rule {
    std::optional<std::uint16_t> id;
    std::optional<std::uint16_t> action;
    MgmtAnswer answer;
    int times;
  };

  void run();
  void serve(int conn);
  std::optional<MgmtAnswer> pick(std::uint16_t id, std::uint16_t action);
  bool wait_readable(int fd);

  std::string path_;
  std::size_t max_request_;
  plat::UniqueFd listen_fd_;
  plat::UniqueFd wake_rd_;
  plat::UniqueFd wake_wr_;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Rule> rules_;
  std::vector<std::vector<std::uint8_t>> requests_;
  std::size_t accepted_ = 0;
  std::size_t served_ = 0;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace fakes
