// A fake card-communication daemon for tests.
//
// Each FakeCardLinkd serves the service socket "/tmp/.cardlinkd" below its own card root and
// answers the client requests 0xB0-0xB9 with 0xB7 replies the way cardlinkd does. A
// CardLinkBridge joins the fakes of up to three cards (0 the management card, 1 IOC1, 2 IOC2):
// a forward (0xB6) to another card is answered at once and its bare payload is then delivered,
// on the bridge's delivery thread, to the socket that the destination card has registered for
// the daemon id, below the destination's root. The management card can instead be a handler
// that a test plugs in; it answers by sending payloads back with send_from_mgmt(). Links
// between cards can be marked down.
//
// Roots are explicit, so one process can hold two cards side by side; a card never serves an
// empty root (the machine's own /tmp).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fake {

inline constexpr std::uint8_t kCardImc = 0;
inline constexpr std::uint8_t kCardIoc1 = 1;
inline constexpr std::uint8_t kCardIoc2 = 2;
inline constexpr std::size_t kStatisticsWords = 19;

// Answers of a delivery to a registered socket.
inline constexpr std::uint8_t kDelivered = 0;
inline constexpr std::uint8_t kNotDelivered = 255;
inline constexpr std::uint8_t kNoRegistryRow = 238;

using Bytes = std::vector<std::uint8_t>;

class CardLinkBridge;

class FakeCardLinkd {
 public:
  // The reply hook sees each request before the fake answers it: bytes to send instead of the
  // normal reply (empty: close without a reply), or nullopt for the normal handling.
  using ReplyHook = std::function<std::optional<Bytes>(std::span<const std::uint8_t> request)>;

  FakeCardLinkd(CardLinkBridge& bridge, std::uint8_t card_id, std::string root);
  ~FakeCardLinkd();
  FakeCardLinkd(const FakeCardLinkd&) = delete;
  FakeCardLinkd& operator=(const FakeCardLinkd&) = delete;

  bool start();
  void stop();

  std::uint8_t card_id() const { return card_id_; }
  const std::string& root() const { return root_; }
  // A card path below this card's root.
  std::string path(std::string_view card_path) const { return root_ + std::string(card_path); }

  // Every request read on the service socket, in order.
  std::vector<Bytes> requests() const;
  void clear_requests();
  // Wait (bounded) until at least n requests were read.
  bool wait_requests(std::size_t n, int timeout_ms = 5000) const;

  void set_reply_hook(ReplyHook hook);
  std::uint8_t ip_set() const;
  void set_ip_set(std::uint8_t set);
  void set_statistics(const std::array<std::uint32_t, kStatisticsWords>& counters);
  // The 76-byte statistics record as the daemon sends it.
  Bytes statistics_record() const;

  // Registry of daemon ids to socket paths (card paths); the daemon's nine preset rows first.
  std::uint8_t register_daemon(std::uint8_t daemon_id, std::string_view path);  // 0 added, 255 not
  std::optional<std::string> lookup(std::uint8_t daemon_id) const;
  // Write payload to the socket registered for daemon_id: kDelivered, kNoRegistryRow or
  // kNotDelivered.
  std::uint8_t deliver(std::uint8_t daemon_id, std::span<const std::uint8_t> payload);

  // Probe channels 1 and 2 (served on the management card): listen on the probe sockets,
  // accept one reader per channel, and write records to it. A record that finds no reader is
  // held (a few at most) and written to the next reader; false when it is dropped.
  bool serve_probes();
  bool push_probe(int channel, std::span<const std::uint8_t> record);
  // Readers accepted so far on a channel, and whether one is connected now.
  int probe_accepts(int channel) const;
  bool probe_connected(int channel) const;
  bool wait_probe_reader(int channel, int accepts, int timeout_ms = 5000) const;
  // Wait until the channel's reader has gone (closed by the client or by 0xB9).
  bool wait_probe_gone(int channel, int timeout_ms = 5000) const;

 private:
  struct Registry {
    std::uint8_t id;
    std::string path;
  };
  void run();
  void serve_connection(int fd);
  std::optional<Bytes> handle(std::span<const std::uint8_t> req);
  Bytes short_reply(std::uint8_t result, std::uint8_t value) const;
  Bytes statistics_reply(std::uint8_t target) const;
  std::uint8_t status_of(std::uint8_t target, std::uint8_t& value) const;
  void close_probe(int channel);  // service thread only
  void wake();

  CardLinkBridge& bridge_;
  const std::uint8_t card_id_;
  const std::string root_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Bytes> requests_;
  ReplyHook hook_;
  std::uint8_t ip_set_ = 1;
  std::array<std::uint32_t, kStatisticsWords> statistics_{};
  std::vector<Registry> registry_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  bool serving_probes_ = false;
  int probe_listen_[2] = {-1, -1};
  int probe_conn_[2] = {-1, -1};
  int probe_accepts_[2] = {0, 0};
  std::deque<Bytes> probe_held_[2];
  bool stopping_ = false;
  std::thread thread_;
};

class CardLinkBridge {
 public:
  // The management card as a handler: a payload that a card forwarded to card 0.
  using MgmtHandler = std::function<void(std::uint8_t from_card, std::uint8_t daemon_id, Bytes payload)>;

  CardLinkBridge();
  ~CardLinkBridge();
  CardLinkBridge(const CardLinkBridge&) = delete;
  CardLinkBridge& operator=(const CardLinkBridge&) = delete;

  // Start the daemon of a card under root (its "/tmp" is created). nullptr when the root is
  // empty, the card id is above 2 or taken, or the socket cannot be made.
  FakeCardLinkd* add_card(std::uint8_t card_id, std::string root);
  FakeCardLinkd* card(std::uint8_t card_id);
  void set_mgmt_handler(MgmtHandler handler);
  // Mark the inter-card channel between two cards up or down (all are up at first).
  void set_link(std::uint8_t a, std::uint8_t b, bool up);
  // Whether card `from` can reach card `to`: the channel is up and the card is there.
  bool reachable(std::uint8_t from, std::uint8_t to) const;

  // The management card sends payload to daemon_id of card to_card (delivered on the
  // delivery thread, like a forward).
  void send_from_mgmt(std::uint8_t to_card, std::uint8_t daemon_id, Bytes payload);
  // Wait (bounded) until every queued delivery is done.
  bool flush(int timeout_ms = 5000);
  // Stop every card and the delivery thread (the destructor does it too).
  void stop();

  // Used by the cards: a forward (0 sent, 255 refused) and a probe record.
  std::uint8_t forward(std::uint8_t from, std::uint8_t to, std::uint8_t daemon_id, Bytes payload);
  void probe_record(std::uint8_t from, std::uint8_t channel, Bytes record);

 private:
  void post(std::function<void()> task);
  void run();

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false;
  bool stopping_ = false;
  std::array<std::unique_ptr<FakeCardLinkd>, 3> cards_;
  std::array<std::array<bool, 3>, 3> link_up_;
  MgmtHandler mgmt_handler_;
  std::thread worker_;
};

}  // namespace fake
