/*
 * Plays the engine's end of the serial link against the link daemon. One loop thread reads the
 * pseudo-terminal, serves the control socket and runs the timers. Received bytes pass through the
 * frame receiver, then the link layer with its sequence numbers, then the handling of values and
 * file blocks, whose replies join an outbox that is sent one frame at a time. Once the thread
 * runs, link state and tables are used with mutex_ held, because commands may also come from other
 * threads of the process. Open has to succeed before Start.
 */
#include "rtesim/pty_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "enginelink/engine_msg.h"
#include "enginelink/route.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/unix_socket.h"
#include "rtesim/image.h"

namespace rtesim {
namespace {

using enginelink::DataControlByte;
using enginelink::kCodeAck;
using enginelink::kCodeNak;
using enginelink::kCodePing;
using enginelink::kCodeReset;
using enginelink::kResetControl;
using enginelink::SupervisoryControlByte;

constexpr int kResendMs = 1000;
constexpr std::uint16_t kVersionId = 1;
constexpr std::uint16_t kStartId = 3;
constexpr std::uint32_t kStartCommand = 2;

// Numbers run 2, 3, 4, 5, 6, 7 and then 4 again. 1 belongs to the reset handshake, and 2 and 3 do
// not come back until the next connection.
std::uint8_t nextSeq(std::uint8_t s) { return s == 7 ? 4 : static_cast<std::uint8_t>(s + 1); }

std::string hexText(const std::vector<std::uint8_t>& b) {
  std::string s;
  char t[3];
  for (std::uint8_t x : b) {
    std::snprintf(t, sizeof(t), "%02x", x);
    s += t;
  }
  return s;
}

// Empty text succeeds with no bytes, so a caller that needs a payload tests for that itself. On
// failure out may already hold the pairs before the bad one.
bool parseHex(const std::string& text, std::vector<std::uint8_t>& out) {
  if (text.size() % 2 != 0) {
    return false;
  }
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    // Both characters must be consumed: "1g" stops after the first and is refused instead of
    // giving 1.
    if (end != pair.c_str() + 2) {
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

bool parseInt(const std::string& text, int lo, int hi, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // Empty text would convert to 0, hence its own test. A number too long for long is clamped by
  // strtol and still falls outside lo to hi. out is written only on success.
  if (text.empty() || *end != '\0' || v < lo || v > hi) {
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

}  // namespace

PtyEngine::PtyEngine(std::uint32_t version) { values_[{kVersionId, 0, 0}] = version; }

PtyEngine::~PtyEngine() { Stop(); }

bool PtyEngine::Open(const std::string& device) {
  master_ = plat::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  // The slave side cannot be opened until grantpt and unlockpt have succeeded.
  if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
    return false;
  }
  // The engine's side is raw as well: no echo, no line editing, bytes as they are.
  termios tio{};
  if (tcgetattr(master_.get(), &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(master_.get(), TCSANOW, &tio);
  }
  const char* slave = ::ptsname(master_.get());
  if (slave == nullptr) {
    return false;
  }
  const std::string link = plat::card_path(device);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(link).parent_path(), ec);
  // create_symlink fails on an existing path, so a link left by an earlier run is removed first.
  // Each of these calls sets ec afresh, so the test below judges the symlink alone.
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(slave, link, ec);
  if (ec) {
    return false;
  }
  plat::make_dirs(plat::card_path("/tmp"));
  control_ = plat::unix_listen(kEngineControlPath, 4, 0600);
  return control_.valid();
}

bool PtyEngine::Start() {
  // A second Start while the thread exists is refused, since assigning to a joinable std::thread
  // ends the process. After Stop the engine can start again with its link state and tables as they
  // were.
  if (!master_.valid() || thread_.joinable()) {
    return false;
  }
  stop_.store(false);
  thread_ = std::thread([this] { Run(); });
  return true;
}

// May be called twice or without a Start, as the destructor does after an explicit Stop. The loop
// looks at stop_ once per turn, so the join can wait for a poll or a control connection to finish.
void PtyEngine::Stop() {
  stop_.store(true);
  if (thread_.joinable()) {
    thread_.join();
  }
}

void PtyEngine::Run() {
  std::uint8_t buf[512];
  while (!stop_.load()) {
    pollfd fds[2] = {{master_.get(), POLLIN, 0}, {control_.get(), POLLIN, 0}};
    int waitMs = plat::scaled_ms(20);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!inbound_.empty()) {
        // Wakes when the next paced bytes fall due, but no later than the usual wait, which the
        // timers need. Overdue bytes give 0, so poll returns at once.
        waitMs = static_cast<int>(std::clamp<std::int64_t>(inbound_.front().first - plat::mono_ms(), 0, waitMs));
      }
    }
    const int ready = ::poll(fds, control_.valid() ? 2 : 1, waitMs);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      const ssize_t n = ::read(master_.get(), buf, sizeof(buf));
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (paceBytesPerS_ > 0) {
          // The bytes arrive when a line of that rate would have delivered them.
          const double now = static_cast<double>(plat::mono_ms());
          // At 3840 bytes per second, a read of 384 bytes takes 100 ms of line time. The max makes
          // bytes queue behind earlier ones on a busy line, while an idle line starts from now and
          // gains nothing from the pause.
          lineFreeMs_ = std::max(lineFreeMs_, now) + 1000.0 * static_cast<double>(n) / paceBytesPerS_;
          inbound_.emplace_back(static_cast<std::int64_t>(lineFreeMs_), Bytes(buf, buf + n));
        } else {
          OnBytes(buf, static_cast<std::size_t>(n));
        }
      }
    } else if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR)) != 0) {
      // Nobody has the port open: wait instead of spinning on the hang-up.
      ::poll(nullptr, 0, plat::scaled_ms(50));
    }
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      // Called without the mutex, because Command locks it and a std::mutex must not be locked
      // twice by one thread.
      ServeControl();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Timers();
  }
}

void PtyEngine::OnBytes(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (rx_.Push(bytes[i]) == enginelink::FrameReceiver::Step::kFrame) {
      const auto frame = rx_.Frame();
      const Bytes body(frame.begin(), frame.end() - enginelink::kFrameCrcBytes);
      rx_.Stored(true);
      // While silent, bytes still go through the receiver, which keeps it in step with the frame
      // borders; only the finished frames are thrown away.
      if (!silent_) {
        OnFrame(body);
      }
    }
  }
}

void PtyEngine::OnFrame(const Bytes& body) {
  enginelink::FrameHeader h;
  // A two-byte body is just control and code. The code takes the place of the port, which is why
  // the switch below reads h.port.
  if (body.size() == 2) {
    h.control = body[0];
    h.port = body[1];
  } else if (!enginelink::DecodeFrameHeader(body, h)) {
    return;
  }
  const std::uint8_t kind = h.control & enginelink::kControlKindMask;
  if (h.length != 0 && kind == enginelink::kDataControl) {
    // A length field that disagrees with the bytes received drops the frame without an ACK.
    if (body.size() != static_cast<std::size_t>(enginelink::kFrameHeaderBytes) + h.length) {
      return;
    }
    OnData(h.control, h.port, Bytes(body.begin() + enginelink::kFrameHeaderBytes, body.end()));
    return;
  }
  if (kind != enginelink::kSupervisoryControl) {
    return;
  }
  switch (h.port) {
    case kCodeReset:
      // outbox_ is kept over a reset, so a payload whose ACK had not arrived goes out again,
      // renumbered, on the next connection.
      connected_ = false;
      sendSeq_ = recvSeq_ = 1;
      outstanding_ = false;
      SendBody({kResetControl, kCodeAck});
      break;
    case kCodeAck: {
      // S sits in bits 3 to 5 of the control byte and R in bits 0 to 2; R is the number the sender
      // expects next.
      const int s = (h.control >> 3) & 7;
      const int r = h.control & 7;
      if (s == 1 && r == 1) {
        // Once connected, a further ACK 1/1 is ignored, so it cannot set the numbers back in the
        // middle of a connection.
        if (!connected_) {
          SendBody({kResetControl, kCodeAck});
          connected_ = true;
          sendSeq_ = recvSeq_ = 2;
          outstanding_ = false;
          SendNextData(false);
        }
        break;
      }
      // Only an R one past the outstanding frame confirms it: with S 7 sent, R must be 4. Any
      // other R leaves the payload at the front of the outbox, to be sent again on a NAK or by the
      // timer.
      if (connected_ && outstanding_ && r == nextSeq(sendSeq_)) {
        outstanding_ = false;
        outbox_.pop_front();
        sendSeq_ = static_cast<std::uint8_t>(r);
        SendNextData(false);
      }
      break;
    }
    case kCodePing:
      if (connected_) {
        SendSupervisory(kCodeAck);
      }
      break;
    case kCodeNak:
      if (connected_ && outstanding_) {
        SendNextData(true);
      }
      break;
    default:
      break;
  }
}

void PtyEngine::OnData(std::uint8_t control, std::uint8_t port, const Bytes& payload) {
  const std::uint8_t seq = (control >> 3) & 7;
  if (seq == recvSeq_) {
    // Advanced before the ACK is built, because the ACK carries the new R. The ACK also goes out
    // before the message is handled, so without a delay it precedes the reply.
    recvSeq_ = nextSeq(recvSeq_);
    if (port != enginelink::kPortFileBlock || enginelink::PayloadType(payload) != enginelink::kMsgFileBlock) {
      received_.emplace_back(port, payload);
    }
    SendAckOfData();
    OnEngineMessage(port, payload);
  } else if (nextSeq(seq) == recvSeq_) {
    // With recvSeq_ at 5, a frame with S 4 is acknowledged once more but not handled twice, while
    // one with S 6 gets no answer.
    SendAckOfData();  // a repeat: the daemon missed our acknowledgement
  }
}

void PtyEngine::SendAckOfData() {
  if (dropAcks_ > 0) {
    --dropAcks_;
    return;
  }
  const Bytes ack = {SupervisoryControlByte(sendSeq_, recvSeq_), kCodeAck};
  if (delayAcksMs_ > 0) {
    // The ACK is built now, so it keeps the S and R of this moment even if they move on before it
    // leaves.
    heldAcks_.push_back(HeldAck{ack, plat::mono_ms() + delayAcksMs_});
    return;
  }
  SendBody(ack);
}

void PtyEngine::SendSupervisory(std::uint8_t code) {
  SendBody({code == kCodeReset ? kResetControl : SupervisoryControlByte(sendSeq_, recvSeq_), code});
}

// Sends the front of the outbox, which stays there until its ACK arrives. again lets an
// outstanding frame go out a second time, with the same S but the current R. Without it the call
// does nothing while a frame is outstanding, so callers may use it freely after queueing.
void PtyEngine::SendNextData(bool again) {
  if (!connected_ || outbox_.empty() || (outstanding_ && !again)) {
    return;
  }
  const auto& [port, payload] = outbox_.front();
  Bytes body(enginelink::kFrameHeaderBytes);
  enginelink::EncodeFrameHeader(enginelink::FrameHeader{DataControlByte(sendSeq_, recvSeq_), port,
                                                        static_cast<std::uint16_t>(payload.size())},
                                body);
  body.insert(body.end(), payload.begin(), payload.end());
  SendBody(body);
  // Set even if SendBody wrote nothing, for example while silent; the timer then repeats the frame
  // until it gets through. Each sending starts the resend time anew.
  outstanding_ = true;
  resendDueMs_ = plat::mono_ms() + kResendMs;
}

void PtyEngine::SendBody(const Bytes& body) {
  if (silent_) {
    return;
  }
  Bytes wire(enginelink::kMaxWireFrame);
  wire.resize(enginelink::EncodeEngineLinkFrame(body, wire));
  if (wire.empty()) {
    return;
  }
  if (corruptCrc_ > 0) {
    --corruptCrc_;
    // The CRC's low byte sits just before the two closing flags; flip a bit that keeps it
    // clear of the flag and escape values.
    std::uint8_t& b = wire[wire.size() - 3];
    b = b == 0x5E || b == 0x5D ? static_cast<std::uint8_t>(b ^ 0x01) : static_cast<std::uint8_t>(b ^ 0x40);
    if (b == enginelink::kFrameFlag || b == enginelink::kFrameEscape) {
      b ^= 0x01;
    }
  }
  std::size_t done = 0;
  while (done < wire.size()) {
    const ssize_t n = ::write(master_.get(), wire.data() + done, wire.size() - done);
    // A failed write abandons the frame uncounted. sentFrames_ counts frames written whole,
    // repeats and ACKs included.
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  ++sentFrames_;
}

void PtyEngine::Timers() {
  const std::int64_t now = plat::mono_ms();
  // Paced bytes come first, so an ACK among them can clear the outstanding frame before the resend
  // test below.
  while (!inbound_.empty() && inbound_.front().first <= now) {
    const Bytes bytes = std::move(inbound_.front().second);
    inbound_.pop_front();
    OnBytes(bytes.data(), bytes.size());
  }
  while (!heldAcks_.empty() && heldAcks_.front().dueMs <= now) {
    SendBody(heldAcks_.front().body);
    heldAcks_.pop_front();
  }
  if (connected_ && outstanding_ && now >= resendDueMs_) {
    SendNextData(true);
  }
}

void PtyEngine::Queue(std::uint8_t port, Bytes payload) {
  outbox_.emplace_back(port, std::move(payload));
  SendNextData(false);
}

// Runs with the link's ACK already dealt with, so a message that is dropped here for its port or
// content has been acknowledged but gets no reply.
void PtyEngine::OnEngineMessage(std::uint8_t port, const Bytes& payload) {
  if (port == enginelink::kPortFileBlock) {
    OnFileBlock(payload);
    return;
  }
  enginelink::EngineValueRequest q;
  if (port != enginelink::kPortEngineRequest || !enginelink::DecodeValueRequest(payload, q)) {
    return;
  }
  const auto override = replyStatus_.find(q.id);
  const std::int16_t status = override == replyStatus_.end() ? 0 : override->second;
  if (q.type == enginelink::kMsgValueGet) {
    // An error status from reply-status does not hold back the value; the reply carries both.
    const auto it = values_.find({q.id, q.idx1, q.idx2});
    Bytes reply(enginelink::kValueGetReplySize);
    enginelink::EncodeGetReply(enginelink::EngineGetReply{q.seq, status, q.id, q.idx1, q.idx2,
                                                          it == values_.end() ? 0 : it->second},
                               reply);
    Queue(enginelink::kPortEngineReply, std::move(reply));
    return;
  }
  // A negative status leaves the table as it was, yet the reply still goes out with that status.
  // Zero and positive ones store the value.
  if (status >= 0) {
    values_[{q.id, q.idx1, q.idx2}] = q.value;
    if (q.id == kStartId && q.value == kStartCommand && !loaded_.empty()) {
      // The start command runs the program taken last: its header names the version.
      const std::size_t n = std::min(loaded_.size(), kImageHeaderBytes);
      Bytes header(loaded_.begin(), loaded_.begin() + static_cast<std::ptrdiff_t>(n));
      // Pads a program shorter than a header with zeros, so the parser is given the full length.
      header.resize(kImageHeaderBytes);
      const int v = enginelink::ParseRteHeader(header);
      if (v > 0) {
        values_[{kVersionId, 0, 0}] = static_cast<std::uint32_t>(v);
      }
    }
  }
  Bytes reply(enginelink::kStatusReplySize);
  enginelink::EncodeStatusReply(enginelink::EngineStatusReply{enginelink::kMsgValueSet, q.seq, status}, reply);
  Queue(enginelink::kPortEngineReply, std::move(reply));
}

void PtyEngine::OnFileBlock(const Bytes& payload) {
  enginelink::EngineFileBlock block;
  // Besides refusing nonsense, the offset test keeps fileSize - offset below from wrapping around.
  if (!enginelink::DecodeFileBlock(payload, block) || block.offset > block.fileSize) {
    return;
  }
  std::int16_t status = 1;
  // With refuse-block 3 the counter goes 3, 2, 1, 0: two blocks are taken and the third is refused
  // and not stored. At 0 the test is off.
  if (refuseBlock_ > 0 && --refuseBlock_ == 0) {
    status = 0;
  } else {
    if (block.offset == 0) {
      image_.clear();
      imageBlocks_ = 0;
    }
    // Drops what lies beyond the file's end: a block with 1024 data bytes at offset 99328 of a
    // 100000-byte file contributes 672.
    const std::size_t n = std::min<std::size_t>(block.fileSize - block.offset, block.data.size());
    // Only a block that continues the image is appended, so a repeated later block does not add
    // its bytes twice.
    if (block.offset == image_.size()) {
      image_.insert(image_.end(), block.data.begin(), block.data.begin() + static_cast<std::ptrdiff_t>(n));
      ++imageBlocks_;
    }
    if (image_.size() == block.fileSize) {
      // Copied only when complete, so the previous program stays available while a new one is
      // coming in.
      loaded_ = image_;
      loadedBlocks_ = imageBlocks_;
    }
  }
  if (silentBlocks_) {
    return;
  }
  Bytes ack(enginelink::kStatusReplySize);
  enginelink::EncodeStatusReply(enginelink::EngineStatusReply{enginelink::kMsgFileBlock, block.seq, status}, ack);
  Queue(enginelink::kPortEngineReply, std::move(ack));
}

// Expects at least one word and mutex_ held, both of which Command sees to. Arguments that fail a
// check fall through to the unknown command answer, except a bad V, which has its own.
std::string PtyEngine::EngineCommand(const std::vector<std::string>& w) {
  int n[4] = {};
  const std::string& word = w[0];
  if (word == "value" && (w.size() == 4 || w.size() == 5) && parseInt(w[1], 0, 65535, n[0]) &&
      parseInt(w[2], 0, 65535, n[1]) && parseInt(w[3], 0, 65535, n[2])) {
    const auto key = std::make_tuple(static_cast<std::uint16_t>(n[0]), static_cast<std::uint16_t>(n[1]),
                                     static_cast<std::uint16_t>(n[2]));
    if (w.size() == 4) {
      const auto it = values_.find(key);
      return std::to_string(it == values_.end() ? 0 : it->second);
    }
    char* end = nullptr;
    // Base 0 accepts decimal and 0x notation: 0x050315 and 328469 set the same value.
    const unsigned long v = std::strtoul(w[4].c_str(), &end, 0);
    if (*end != '\0') {
      return "error: value ID I1 I2 [V]";
    }
    values_[key] = static_cast<std::uint32_t>(v);
    return "ok";
  }
  if (word == "reply-status" && w.size() == 3 && parseInt(w[1], 0, 65535, n[0]) &&
      parseInt(w[2], -32768, 32767, n[1])) {
    replyStatus_[static_cast<std::uint16_t>(n[0])] = static_cast<std::int16_t>(n[1]);
    return "ok";
  }
  if (word == "refuse-block" && w.size() == 2 && parseInt(w[1], 0, 1000000, n[0])) {
    refuseBlock_ = n[0];
    return "ok";
  }
  if (word == "silent-blocks" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    silentBlocks_ = w[1] == "on";
    return "ok";
  }
  if (word == "image" && w.size() == 1) {
    Bytes header(loaded_.begin(),
                 loaded_.begin() + static_cast<std::ptrdiff_t>(std::min(loaded_.size(), kImageHeaderBytes)));
    header.resize(kImageHeaderBytes);
    const int v = enginelink::ParseRteHeader(header);
    return "blocks " + std::to_string(loadedBlocks_) + " bytes " + std::to_string(loaded_.size()) + " sha256 " +
           plat::digest_hex(plat::Sha256::of(loaded_)) + " version " + std::to_string(v > 0 ? v : 0);
  }
  if (word == "notice" && w.size() == 4 && parseInt(w[1], 0, 65535, n[0]) && parseInt(w[2], 0, 255, n[1]) &&
      parseInt(w[3], 0, 255, n[2])) {
    Bytes notice(enginelink::kNoticeSize);
    enginelink::EncodeNotice(enginelink::EngineNotice{enginelink::kMsgNotice, static_cast<std::uint16_t>(n[0]),
                                                      static_cast<std::uint8_t>(n[1]), static_cast<std::uint8_t>(n[2])},
                             notice);
    Queue(enginelink::kPortEngineRequest, std::move(notice));
    return "ok";
  }
  if (word == "pace" && w.size() == 2 && parseInt(w[1], 0, 10000000, n[0])) {
    paceBytesPerS_ = n[0];
    return "ok";
  }
  return "error: unknown command";
}

void PtyEngine::ServeControl() {
  plat::UniqueFd conn(::accept4(control_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid()) {
    return;
  }
  std::string line;
  std::uint8_t buf[4096];
  // The engine's loop stands still while this waits for the line. A client that stops sending
  // before the newline has what arrived run as its command.
  while (line.find('\n') == std::string::npos && line.size() < 8192) {
    const ssize_t n = plat::recv_some(conn.get(), buf, 1000);
    if (n <= 0) {
      break;
    }
    line.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  line = line.substr(0, line.find('\n'));
  const std::string answer = Command(line) + "\n";
  plat::send_all(conn.get(),
                 std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
}

std::string PtyEngine::Command(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  std::string a;
  std::string b;
  in >> word >> a >> b;
  // Held to the end of the command, EngineCommand included, so neither may call anything that
  // locks mutex_ again.
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  if (word == "send") {
    Bytes payload;
    if (!parseInt(a, 0, 255, n) || !parseHex(b, payload) || payload.empty() ||
        payload.size() > static_cast<std::size_t>(enginelink::kMaxFramePayload)) {
      return "error: send PORT HEX (1 to 1050 bytes)";
    }
    // Accepted while disconnected too; the payload then waits in the outbox for the connection.
    outbox_.emplace_back(static_cast<std::uint8_t>(n), std::move(payload));
    SendNextData(false);
    return "ok";
  }
  if (word == "received") {
    std::string out;
    for (const auto& [port, payload] : received_) {
      out += std::to_string(port) + " " + hexText(payload) + "\n";
    }
    // The closing "end" tells an empty list from a missing answer. Listing does not clear the
    // payloads.
    return out + "end";
  }
  if (word == "status") {
    return std::string("state ") + (connected_ ? "CONN" : "DISC") + " S " + std::to_string(sendSeq_) + " R " +
           std::to_string(recvSeq_) + " sent " + std::to_string(sentFrames_);
  }
  if (word == "drop-acks" || word == "delay-acks" || word == "corrupt-crc") {
    if (!parseInt(a, 0, 1000000, n)) {
      return "error: " + word + " N";
    }
    (word == "drop-acks" ? dropAcks_ : word == "delay-acks" ? delayAcksMs_ : corruptCrc_) = n;
    return "ok";
  }
  if (word == "nak" || word == "ping") {
    SendSupervisory(word == "nak" ? kCodeNak : kCodePing);
    return "ok";
  }
  if (word == "reset") {
    connected_ = false;
    sendSeq_ = recvSeq_ = 1;
    outstanding_ = false;
    SendSupervisory(kCodeReset);
    return "ok";
  }
  if (word == "silent" && (a == "on" || a == "off")) {
    silent_ = a == "on";
    return "ok";
  }
  std::vector<std::string> words;
  // Split again from the whole line, because the first reading stops at three words and "value ID
  // I1 I2 V" has five.
  std::istringstream all(line);
  for (std::string t; all >> t;) {
    words.push_back(t);
  }
  if (words.empty()) {
    return "error: unknown command";
  }
  return EngineCommand(words);
}

}  // namespace rtesim
