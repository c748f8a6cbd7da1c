/*
 * Answers datagram requests for values and file downloads from a small in-memory store. The
 * serving thread runs handle(), which records the sender and the request, then gets its answers
 * from the test's handler or, without one, from default_answer(). Each answer goes to a socket
 * path derived from the request's sequence number, not to the sender's address. The mutex guards
 * the settings, the store and the sender list, and is not held while answers are built or sent.
 */
#include "fakes/enginelinkd.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "korv_rcom_wire.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace fakes {

FakeEngineLinkd::FakeEngineLinkd() = default;

FakeEngineLinkd::~FakeEngineLinkd() { stop(); }

bool FakeEngineLinkd::start() {
  if (serve_.running()) {
    return true;
  }
  plat::make_dirs(plat::card_path("/tmp"));
  return serve_.start(plat::unix_dgram_bind("/tmp/udpScomServer", 0660), [this](int sock) { handle(sock); });
}

void FakeEngineLinkd::stop() { serve_.stop(); }

void FakeEngineLinkd::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void FakeEngineLinkd::set_value(std::int16_t id, std::int16_t index1, std::int16_t index2, std::uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[{id, index1, index2}] = value;
}

std::uint32_t FakeEngineLinkd::value(std::int16_t id, std::int16_t index1, std::int16_t index2) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find({id, index1, index2});
  // A value that was never set reads as 0, so a get request for an unknown id still succeeds.
  return it == values_.end() ? 0 : it->second;
}

void FakeEngineLinkd::set_download_blocks(int blocks, int block_delay_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  download_blocks_ = blocks;
  block_delay_ms_ = block_delay_ms;
}

std::vector<std::string> FakeEngineLinkd::senders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return senders_;
}

bool FakeEngineLinkd::wait_requests(std::size_t n, int timeout_ms) const {
  return requests_.wait_for(n, plat::scaled_ms(timeout_ms));
}

std::vector<std::uint8_t> FakeEngineLinkd::get_reply(std::uint32_t seq, std::int16_t id, std::int16_t index1,
                                                     std::int16_t index2, std::int32_t status, std::uint32_t value) {
  std::vector<std::uint8_t> out(rcom_wire::kGetReplySize);
  rcom_wire::encode_get_reply(rcom_wire::GetReply{seq, id, index1, index2, status, value}, out);
  return out;
}

std::vector<std::uint8_t> FakeEngineLinkd::status_reply(std::uint16_t type, std::uint32_t seq, std::int32_t status) {
  std::vector<std::uint8_t> out(rcom_wire::kStatusReplySize);
  rcom_wire::encode_status_reply(rcom_wire::StatusReply{type, seq, status}, out);
  return out;
}

std::uint32_t FakeEngineLinkd::sequence(std::span<const std::uint8_t> request) {
  // A request too short to decode yields 0, which default_answer() treats as unanswerable.
  rcom_wire::Head head;
  return rcom_wire::decode_head(request, head) ? head.sequence : 0;
}

std::uint16_t FakeEngineLinkd::type(std::span<const std::uint8_t> request) {
  rcom_wire::Head head;
  return rcom_wire::decode_head(request, head) ? head.type : 0;
}

std::vector<FakeEngineLinkd::Datagram> FakeEngineLinkd::default_answer(std::span<const std::uint8_t> request) {
  std::vector<Datagram> out;
  std::uint32_t seq = sequence(request);
  // The sequence shifted right by 8 forms the reply socket's suffix, so anything below 256 would
  // give suffix 0. The smallest sequence answered is 256, with suffix 1.
  if (request.size() < 6 || seq < 256) {
    return out;
  }
  rcom_wire::ValueRequest q;
  rcom_wire::FileRequest f;
  if (rcom_wire::decode_value_request(request, q)) {
    if (q.type == rcom_wire::kTypeGet) {
      // value() and set_value() lock the mutex themselves, so this function must not hold it when
      // calling them.
      out.push_back({get_reply(seq, q.id, q.index1, q.index2, 0, value(q.id, q.index1, q.index2))});
    } else {
      set_value(q.id, q.index1, q.index2, q.value);
      out.push_back({status_reply(rcom_wire::kTypeSet, seq, 0)});
    }
  } else if (rcom_wire::decode_file_request(request, f)) {
    int blocks;
    int delay;
    {
      // Both settings are copied under one lock, so a download never mixes an old block count with
      // a new delay.
      std::lock_guard<std::mutex> lock(mutex_);
      blocks = download_blocks_;
      delay = block_delay_ms_;
    }
    // Each block is reported with status 100 and the end with status 1. With 2 blocks and a delay
    // of 10 ms, the client gets 100, 100, 1, each after a 10 ms pause. With 0 blocks only the
    // final 1 is sent.
    for (int i = 0; i < blocks; ++i) {
      out.push_back({status_reply(rcom_wire::kTypeFile, seq, 100), delay});
    }
    out.push_back({status_reply(rcom_wire::kTypeFile, seq, 1), delay});
  }
  return out;
}

void FakeEngineLinkd::handle(int sock) {
  std::vector<std::uint8_t> buf(2048);
  sockaddr_un from{};
  socklen_t from_len = sizeof from;
  ssize_t n = ::recvfrom(sock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    return;
  }
  std::vector<std::uint8_t> request(buf.begin(), buf.begin() + n);
  // An unbound sender has no path, which gives length 0 and an empty entry in the sender list. The
  // length is bounded by what the kernel returned, since sun_path need not end in a null byte.
  std::size_t path_len = from_len > offsetof(sockaddr_un, sun_path)
                             ? strnlen(from.sun_path, from_len - offsetof(sockaddr_un, sun_path))
                             : 0;
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    senders_.emplace_back(from.sun_path, path_len);
    handler = handler_;
  }
  // Logged before the answer is built, so a test that waits for a set request here may still read
  // the old value for a moment.
  requests_.add(request);
  std::vector<Datagram> answers = handler ? handler(request) : default_answer(request);
  // Sequence 517 gives 517 >> 8 = 2, so its answers go to /tmp/udpToScom2.
  std::string reply_path = "/tmp/udpToScom" + std::to_string(sequence(request) >> 8);
  for (const Datagram& d : answers) {
    if (d.delay_ms > 0) {
      // The pause runs on the serving thread, so later requests wait until all answers to this one
      // are sent.
      plat::sleep_ms(d.delay_ms);
    }
    plat::unix_dgram_send(sock, reply_path, d.bytes);
  }
}

}  // namespace fakes
