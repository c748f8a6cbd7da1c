// A stand-in for the timing-engine link daemon's request service on "/tmp/udpScomServer".
//
// It records every datagram it receives and answers through a handler: by default like the
// daemon in front of an engine whose parameters live in a value table (GET of exactly 12 bytes
// gets a 20-byte reply, SET of exactly 16 bytes a 10-byte one, a download a number of progress
// replies and then status 1; raw messages and sequence numbers below 256 get nothing). A test
// installs its own handler to answer late, stale, malformed or not at all. Replies go to
// "/tmp/udpToScom" followed by (sequence number >> 8), like the daemon's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/serve.h"
#include "platform/fd.h"

namespace fakes {

class FakeEngineLinkd {
 public:
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    int delay_ms = 0;  // card time to wait before sending it
  };
  // The datagrams to send, in order, to the reply path of the request's sequence number.
  using Handler = std::function<std::vector<Datagram>(std::span<const std::uint8_t> request)>;

  FakeEngineLinkd();
  ~FakeEngineLinkd();
  FakeEngineLinkd(const FakeEngineLinkd&) = delete;
  FakeEngineLinkd& operator=(const FakeEngineLinkd&) = delete;

  // Binds "/tmp/udpScomServer" under the current card root and starts serving.
  bool start();
  void stop();

  // Replace the answers (an empty handler restores the engine-like default).
  void set_handler(Handler handler);
  // The engine-like default answer to one request, for handlers that change only some.
  std::vector<Datagram> default_answer(std::span<const std::uint8_t> request);

  void set_value(std::int16_t id, std::int16_t index1, std::int16_t index2, std::uint32_t value);
  std::uint32_t value(std::int16_t id, std::int16_t index1, std::int16_t index2) const;
  // Progress replies (status 100) that a download sends before its final status 1.
  void set_download_blocks(int blocks, int block_delay_ms = 0);

  std::vector<std::vector<std::uint8_t>> requests() const { return requests_.all(); }
  std::vector<std::string> senders() const;
  // Waits (card time) until at least n requests arrived.
  bool wait_requests(std::size_t n, int timeout_ms) const;

  // Reply images.
  static std::vector<std::uint8_t> get_reply(std::uint32_t seq, std::int16_t id, std::int16_t index1,
                                             std::int16_t index2, std::int32_t status, std::uint32_t value);
  static std::vector<std::uint8_t> status_reply(std::uint16_t type, std::uint32_t seq, std::int32_t status);
  // The sequence number of a GET, SET or file request (0 when the request is too short).
  static std::uint32_t sequence(std::span<const std::uint8_t> request);
  static std::uint16_t type(std::span<const std::uint8_t> request);

 private:
  void handle(int sock);

  mutable std::mutex mutex_;
  Handler handler_;
  std::map<std::tuple<std::int16_t, std::int16_t, std::int16_t>, std::uint32_t> values_;
  int download_blocks_ = 3;
  int block_delay_ms_ = 0;
  std::vector<std::string> senders_;
  RequestLog requests_;
  ServeThread serve_;
};

}  // namespace fakes
