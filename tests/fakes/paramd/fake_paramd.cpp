/*
 * Serves each connection with one receive and at most one reply: answer() decodes the packet,
 * records a SET or looks up a GET in the table, and sends the reply built from the request. The
 * test's thread fills the tables and reads the records under the same mutex_, so a changed value
 * applies from the next GET even while the server runs.
 */
#include "fakes/paramd.h"

#include <array>

#include "paramdb/packet.h"
#include "platform/unix_socket.h"

namespace fakes {

namespace {

constexpr int kReceiveTimeoutMs = 2000;
constexpr std::uint8_t kStatusOk = 0;
constexpr std::uint8_t kStatusInvalidId = 2;

}  // namespace

bool FakeParamd::start() {
  plat::UniqueFd listener = listen_at("/tmp/.paramd", 20, 0660);
  if (!listener) {
    return false;
  }
  return serve_.start_accepting(std::move(listener), [this](plat::UniqueFd conn) { answer(std::move(conn)); });
}

void FakeParamd::set(int id, int ind1, int ind2, int ind3, std::string value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[{id, ind1, ind2, ind3}] = std::move(value);
}

void FakeParamd::erase(int id, int ind1, int ind2, int ind3) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.erase({id, ind1, ind2, ind3});
}

void FakeParamd::fail(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Marks the id as a whole: its reads fail for every index combination, even for rows present in
  // values_, and a later set() does not undo it.
  failing_.insert(id);
}

int FakeParamd::reads(int id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = reads_.find(id);
  return it == reads_.end() ? 0 : it->second;
}

std::vector<std::string> FakeParamd::sets(int id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sets_.find(id);
  return it == sets_.end() ? std::vector<std::string>{} : it->second;
}

void FakeParamd::answer(plat::UniqueFd conn) {
  std::array<std::uint8_t, paramdb::kParamPacketMax> buf{};
  const ssize_t n = plat::recv_some(conn.get(), buf, kReceiveTimeoutMs);
  paramdb::ParamPacket request;
  // When nothing arrives or the packet cannot be decoded, the connection closes without a reply
  // and nothing is recorded.
  if (n <= 0 || paramdb::decode_param_packet(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)),
                                             request) != paramdb::ParamDecode::kOk) {
    return;
  }
  paramdb::ParamPacket reply = paramdb::make_param_reply(request, kStatusOk);
  if (request.command == paramdb::SET_PARAM) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept by id alone, without the indexes, and stored before the reply goes out, so a caller
    // that has its reply finds the value in sets().
    sets_[request.id].emplace_back(paramdb::param_value_text(request));
  }
  if (request.command == paramdb::GET_PARAM) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the lookup, so reads that fail are included.
    ++reads_[request.id];
    auto it = values_.find({request.id, request.ind1, request.ind2, request.ind3});
    if (failing_.count(request.id) != 0 || it == values_.end()) {
      reply.status = kStatusInvalidId;
    } else {
      (void)paramdb::set_text_reply_value(reply, it->second);
    }
  }
  std::array<std::uint8_t, paramdb::kParamPacketMax> out{};
  const std::size_t len = paramdb::encode_param_packet(reply, out);
  (void)plat::send_all(conn.get(), std::span<const std::uint8_t>(out.data(), len));
}

}  // namespace fakes
