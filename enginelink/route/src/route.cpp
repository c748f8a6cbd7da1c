// The route thread's serve loop, the engine's replies and the program download.
#include "enginelink/route.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "enginelink/link.h"
#include "enginelink/mem_pool.h"
#include "enginelink/runtime.h"
#include "korv_rcom_wire.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/sha256.h"

namespace enginelink {
namespace {

// Byte offsets within the header. The text that starts at 6 is not limited to the 16 bytes before
// the version: without a NUL it runs on into it.
constexpr std::size_t kRteMarkOffset = 0;
constexpr std::size_t kRteTextOffset = 6;
constexpr std::size_t kRteVersionOffset = 22;
constexpr std::string_view kRteTag = "50321";

// A regular file opened for reading without following a link at its last step; invalid
// otherwise. O_NONBLOCK keeps a planted FIFO from blocking the open.
plat::UniqueFd openRegular(const std::string& path) {
  plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  // The type is checked on the open descriptor rather than on the path, so the answer is about the
  // very file that will be read.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return plat::UniqueFd();
  }
  return fd;
}

}  // namespace

// Returns the version packed as major, minor and patch, or kRteBadHeader when the size, the mark,
// the version text or the tag does not fit.
int ParseRteHeader(std::span<const std::uint8_t> header) {
  if (header.size() < static_cast<std::size_t>(kRteHeaderBytes) || header[kRteMarkOffset] != '%') {
    return kRteBadHeader;
  }
  // Both texts are read within the 64 header bytes, each up to its first NUL.
  char version[kRteHeaderBytes - kRteVersionOffset + 1] = {};
  // The array is one byte longer than the 42 bytes copied and starts zeroed, so sscanf finds a NUL
  // even when the header has none.
  std::memcpy(version, header.data() + kRteVersionOffset, sizeof(version) - 1);
  int major = 0;
  int minor = 0;
  int patch = 0;
  // All three numbers are required, so "5.3" and "v5.3.21" fail. Text after the third number is
  // ignored.
  if (std::sscanf(version, "%d.%d.%d", &major, &minor, &patch) != 3) {
    return kRteBadHeader;
  }
  const auto* text = reinterpret_cast<const char*>(header.data() + kRteTextOffset);
  const std::string_view tagged(text, strnlen(text, kRteHeaderBytes - kRteTextOffset));
  if (tagged.find(kRteTag) == std::string_view::npos) {
    return kRteBadHeader;
  }
  // Example: 5.3.21 gives 0x050000 | 0x0300 | 0x15 = 0x050315.
  const std::uint32_t v = static_cast<std::uint32_t>(major) << 16 | static_cast<std::uint32_t>(minor) << 8 |
                          static_cast<std::uint32_t>(patch);
  return static_cast<int>(v);
}

CRouteThread::CRouteThread(Runtime& runtime, CSPtpLink* link, int priority, NoticeTargets* targets)
    : CBaseThread(runtime, "RouteThread", priority),
      server_(plat::card_path(kRouteServerPath).c_str()),
      link_(link),
      targets_(targets) {
  routeLock_.Init(CMutexThread::kErrorChecking);
  routeLock_.SetTrace(&runtime.trace);
  SetBarrierPassed(0);
  SetCreated();
}

CRouteThread::~CRouteThread() = default;

void CRouteThread::Trace(const char* format, ...) {
  char text[enginelink::Trace::kDebugPrintMax];
  va_list args;
  va_start(args, format);
  // Longer text is cut to the buffer and still ends in a NUL.
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  GetRuntime().trace.Text(text);
}

int CRouteThread::BindServer() {
  const int rc = server_.Bind();
  if (rc == CLocalUdp::kBound) {
    // Only root's programs may send: a request can load a program into the engine.
    ::chmod(plat::card_path(kRouteServerPath).c_str(), 0600);
  }
  return rc;
}

int CRouteThread::ThreadMain() {
  // The socket is bound before the wait for the other threads, and the link registration comes
  // after it, so no frame reaches this client through these ports until that wait is over.
  BindServer();
  CBaseThread::ThreadMain();
  WaitForAllThreads();
  if (link_ != nullptr) {
    link_->RegisterClient(kPortEngineRequest, this);
    link_->RegisterClient(kPortEngineReply, this);
  }
  std::array<std::uint8_t, kReceiveMax> buffer{};
  char sender[CLocalUdp::kMaxPath + 1];
  while (!GetRuntime().Stopping()) {
    const int n =
        server_.RecvFrom(buffer.data(), static_cast<int>(buffer.size()), sender, plat::scaled_ms(kReceiveWaitMs));
    // The download's silence is measured on the card clock and looked at on every pass, so
    // steady requests cannot keep a stalled download alive.
    DownloadWatchdog();
    // A wait that brought no datagram ends here, after the watchdog has had its turn.
    if (n <= 0) {
      continue;
    }
    CountMessage();
    HandleRequest(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), sender);
  }
  return 0;
}

// The upper 24 bits of the sequence name the requester's socket: 0x00123405 gives the suffix 4660,
// which is 0x1234. The low byte plays no part in the path.
std::string CRouteThread::ReplyPath(std::uint32_t seq) {
  return plat::card_path(kRouteReplyPrefix + std::to_string(seq >> 8));
}

// A sequence below 0x100 names no reply socket, so nothing is sent. A zeroed requester_ falls
// under this rule too.
void CRouteThread::Reply(std::uint32_t seq, std::span<const std::uint8_t> reply) {
  if ((seq >> 8) == 0) {
    return;
  }
  const std::string path = ReplyPath(seq);
  server_.SendTo(reply.data(), static_cast<int>(reply.size()), path.c_str());
}

// Sorts a datagram by its type word. Get and set go on to the engine, a message goes straight to
// the link port it names, and a file request starts a download. Unknown types are dropped without
// a reply.
void CRouteThread::HandleRequest(std::span<const std::uint8_t> request, const char* sender) {
  rcom_wire::Head head;
  const std::uint16_t type = PayloadType(request);
  if (type == 0) {
    return;
  }
  // A request that is answered must come from the socket that its sequence word names.
  if (type != rcom_wire::kTypeMsg && rcom_wire::decode_head(request, head) && (head.sequence >> 8) != 0 &&
      (sender == nullptr || ReplyPath(head.sequence) != sender)) {
    Trace("Request %d from %s dropped: not the sender its sequence names\n", type, sender != nullptr ? sender : "");
    return;
  }
  switch (type) {
    case rcom_wire::kTypeGet:
      if (request.size() != rcom_wire::kGetRequestSize) {
        Trace("Internal Error: Unexpected size of get istate\n");
        return;
      }
      SendGet(request.data(), request.size());
      return;
    case rcom_wire::kTypeSet:
      if (request.size() != rcom_wire::kSetRequestSize) {
        Trace("Internal Error: Unexpected sizeo of set istate\n");
        return;
      }
      SendSet(request.data(), request.size());
      return;
    case rcom_wire::kTypeMsg: {
      std::uint8_t port = 0;
      std::span<const std::uint8_t> data;
      if (!rcom_wire::decode_msg_request(request, port, data)) {
        Trace("Message request of %zu bytes shorter than its length\n", request.size());
        return;
      }
      // The result is not looked at, as this request type gets no reply. That is also why the
      // sender check above leaves it out.
      if (link_ != nullptr) {
        link_->SendMessage(port, data.data(), static_cast<int>(data.size()));
      }
      return;
    }
    case rcom_wire::kTypeFile: {
      rcom_wire::FileRequest f;
      if (rcom_wire::decode_file_request_received(request, f)) {
        StartFileRequest(f.sequence, f.path);
      }
      return;
    }
    default:
      return;
  }
}

// Passes the query to the engine under the requester's own sequence and keeps no record of it. The
// answer arrives later through OnFrame, where HandleReply finds the requester from the echoed
// sequence.
void CRouteThread::SendGet(const std::uint8_t* request, std::size_t n) {
  rcom_wire::ValueRequest q;
  if (!rcom_wire::decode_value_request(std::span<const std::uint8_t>(request, n), q)) {
    return;
  }
  std::array<std::uint8_t, kValueGetSize> msg{};
  // The casts keep the bit pattern, so an index of -2 travels as 0xFFFE and HandleReply turns it
  // back.
  EncodeValueRequest(EngineValueRequest{kMsgValueGet, q.sequence, static_cast<std::uint16_t>(q.id),
                                        static_cast<std::uint16_t>(q.index1), static_cast<std::uint16_t>(q.index2), 0},
                     msg);
  if (link_ != nullptr && link_->SendMessage(kPortEngineRequest, msg.data(), static_cast<int>(msg.size())) == 1) {
    return;
  }
  // The engine never got the query, so no answer will come. The requester is told at once instead
  // of being left to wait.
  std::array<std::uint8_t, rcom_wire::kGetReplySize> reply{};
  rcom_wire::encode_get_reply(rcom_wire::GetReply{q.sequence, q.id, q.index1, q.index2, kStatusLinkRefused, 0}, reply);
  Reply(q.sequence, reply);
}

// Works as SendGet does, but carries the value, and a refusal is answered with the shorter status
// reply.
void CRouteThread::SendSet(const std::uint8_t* request, std::size_t n) {
  rcom_wire::ValueRequest q;
  if (!rcom_wire::decode_value_request(std::span<const std::uint8_t>(request, n), q)) {
    return;
  }
  std::array<std::uint8_t, kValueSetSize> msg{};
  EncodeValueRequest(EngineValueRequest{kMsgValueSet, q.sequence, static_cast<std::uint16_t>(q.id),
                                        static_cast<std::uint16_t>(q.index1), static_cast<std::uint16_t>(q.index2),
                                        q.value},
                     msg);
  if (link_ != nullptr && link_->SendMessage(kPortEngineRequest, msg.data(), static_cast<int>(msg.size())) == 1) {
    return;
  }
  std::array<std::uint8_t, rcom_wire::kStatusReplySize> reply{};
  rcom_wire::encode_status_reply(rcom_wire::StatusReply{rcom_wire::kTypeSet, q.sequence, kStatusLinkRefused}, reply);
  Reply(q.sequence, reply);
}

// Takes a frame from the link. On the request port the engine sends its notices, and on the reply
// port its answers and block acknowledgements.
int CRouteThread::OnFrame(CMemBlock* block) {
  const std::span<const std::uint8_t> payload(block->Data() + block->Offset(),
                                              static_cast<std::size_t>(block->Length()));
  switch (block->GetPort()) {
    case kPortEngineRequest:
      HandleNotice(payload);
      break;
    case kPortEngineReply:
      HandleReply(payload);
      break;
    default:
      Trace("Internal Error: Unexpected SPTP frame delivery to RouteThread\n");
      break;
  }
  // The payload is a view into the block, so the release must follow the handlers. Each branch
  // reaches it, unknown ports included, so the block is handed back exactly once here.
  block->Release();
  return 1;
}

void CRouteThread::HandleReply(std::span<const std::uint8_t> payload) {
  if (payload.size() > static_cast<std::size_t>(kReplyMax)) {
    return;
  }
  switch (PayloadType(payload)) {
    case kMsgValueSet: {
      EngineStatusReply r;
      if (!DecodeStatusReply(payload, r)) {
        Trace("Internal error: Unexpected response size ISTATE_SET\n");
        return;
      }
      std::array<std::uint8_t, rcom_wire::kStatusReplySize> reply{};
      rcom_wire::encode_status_reply(rcom_wire::StatusReply{rcom_wire::kTypeSet, r.seq, r.status}, reply);
      Reply(r.seq, reply);
      return;
    }
    case kMsgValueGet: {
      EngineGetReply r;
      if (!DecodeGetReply(payload, r)) {
        Trace("Internal error: Unexpected response size ISTATE_GET\n");
        return;
      }
      std::array<std::uint8_t, rcom_wire::kGetReplySize> reply{};
      rcom_wire::encode_get_reply(rcom_wire::GetReply{r.seq, static_cast<std::int16_t>(r.id),
                                                      static_cast<std::int16_t>(r.idx1),
                                                      static_cast<std::int16_t>(r.idx2), r.status, r.value},
                                  reply);
      Reply(r.seq, reply);
      return;
    }
    case kMsgFileBlock: {
      EngineStatusReply r;
      // An acknowledgement has the layout of a status reply. It is not forwarded as it stands:
      // HandleBlockAck decides what the requester hears.
      if (DecodeStatusReply(payload, r)) {
        HandleBlockAck(r.seq, r.status);
      }
      return;
    }
    default:
      Trace("Internal error: Unknown packet recved by RouteThread Istate port\n");
      return;
  }
}

// ---- the program download ----------------------------------------------------------------------

void CRouteThread::SetRunningVersion(std::uint32_t version) {
  // The version must be packed as ParseRteHeader packs it, since StartDownload compares the two
  // numbers directly.
  MutexHold hold(routeLock_);
  runningVersion_ = version;
}

bool CRouteThread::Downloading() {
  MutexHold hold(routeLock_);
  return active_;
}

// Starts a download and holds routeLock_ throughout, so acknowledgements and the watchdog see it
// either not begun or fully set up. The helpers called from here take no lock themselves and rely
// on the caller holding it.
void CRouteThread::StartFileRequest(std::uint32_t seq, const std::string& path) {
  Trace("Load %s to RTE\n", path.c_str());
  MutexHold hold(routeLock_);
  if (active_) {
    // Another download runs: this requester hears -100, that one goes on.
    std::array<std::uint8_t, rcom_wire::kStatusReplySize> reply{};
    rcom_wire::encode_status_reply(rcom_wire::StatusReply{rcom_wire::kTypeFile, seq, kDownloadBusy}, reply);
    Reply(seq, reply);
    return;
  }
  // Set before StartDownload because the first block already carries requester_ as its sequence,
  // and its acknowledgement is matched against it.
  requester_ = seq;
  active_ = true;
  const int status = StartDownload(path);
  if (status > 0) {
    return;  // the block acknowledgements drive the rest
  }
  std::array<std::uint8_t, rcom_wire::kStatusReplySize> reply{};
  // Uses the parameter and not requester_, which StartDownload may already have cleared through
  // CloseDownload.
  rcom_wire::encode_status_reply(rcom_wire::StatusReply{rcom_wire::kTypeFile, seq, status}, reply);
  Reply(seq, reply);
  CloseDownload();
}

// Returns 1 once the first block has been handed over, otherwise the status that the caller must
// report. The caller holds routeLock_.
int CRouteThread::StartDownload(const std::string& path) {
  const int v = OpenRteFile(path);
  // The exact cause goes to the trace only, and the requester hears one common status. A version
  // of 0.0.0 packs to 0 and is refused here as well.
  if (v <= 0) {
    Trace("Cannot open RTE code or Invalid file error=%d\n", v);
    CloseDownload();
    return kDownloadInvalid;
  }
  // A runningVersion_ of 0 matches nothing, because v is above 0 here. CloseDownload sets it to 0,
  // so the skip works again only after another SetRunningVersion.
  if (static_cast<std::uint32_t>(v) == runningVersion_) {
    Trace("Identical RTE code. Skip download\n");
    CloseDownload();
    return kDownloadSkipped;
  }
  offset_ = 0;
  // Started before the first block goes out, so that its acknowledgement gets the full silence
  // time.
  lastAckMs_ = plat::mono_ms();
  const int sent = SendFileBlock();
  if (sent != 1) {
    Trace("Download first block failed error=%d\n", sent);
    return sent;
  }
  return 1;
}

// Returns the file's version, or an error code with file_ left empty. Header, size and digest are
// all checked through one descriptor, which is then kept for sending, so a path renamed in between
// cannot swap in another file.
int CRouteThread::OpenRteFile(const std::string& path) {
  file_.reset();
  const std::string cardPath = plat::card_path(path);
  plat::UniqueFd fd = openRegular(cardPath);
  if (!fd) {
    return kRteCannotOpen;
  }
  std::array<std::uint8_t, kRteHeaderBytes> header{};
  if (::pread(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
    return kRteUnreadable;
  }
  const int version = ParseRteHeader(header);
  if (version == kRteBadHeader) {
    return kRteBadHeader;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return kRteUnreadable;
  }
  if (st.st_size < kRteMinimumSize) {
    return kRteTooSmall;
  }
  // The program comes from outside: it must match the digest published beside it.
  plat::UniqueFd digest = openRegular(cardPath + kDigestSuffix);
  if (!digest || !plat::file_matches_digest(fd.get(), digest.get())) {
    return kRteBadDigest;
  }
  // Capped at the largest 32-bit signed value so that the cast cannot turn the size negative.
  fileSize_ = static_cast<std::int32_t>(std::min<off_t>(st.st_size, 0x7FFFFFFF));
  file_ = std::move(fd);
  return version;
}

int CRouteThread::SendFileBlock() {
  if (!file_) {
    return kDownloadReadFailed;
  }
  // The last block may be shorter. EncodeFileBlock pads it, so the message keeps its full size and
  // the engine relies on fileSize and offset.
  const std::size_t n = static_cast<std::size_t>(std::min<std::int32_t>(fileSize_ - offset_, kFileBlockData));
  std::array<std::uint8_t, kFileBlockData> data{};
  // A short read counts as a failure too, for instance when the file has been truncated since it
  // was opened.
  if (::pread(file_.get(), data.data(), n, offset_) != static_cast<ssize_t>(n)) {
    Trace("Cannot read downloadable file offset=%d\n", offset_);
    return kDownloadReadFailed;
  }
  std::array<std::uint8_t, kFileBlockSize> msg{};
  EncodeFileBlock(EngineFileBlock{requester_, static_cast<std::uint32_t>(fileSize_),
                                  static_cast<std::uint32_t>(offset_), std::span<const std::uint8_t>(data.data(), n)},
                  msg);
  // A refusal (link down, no buffer) is not acted on: the watchdog ends the download.
  if (link_ != nullptr) {
    link_->SendMessage(kPortFileBlock, msg.data(), static_cast<int>(msg.size()));
  }
  return 1;
}

// Moves the download on by one step. Only one block is outstanding at a time, and the next is sent
// from here once the engine has accepted the last.
void CRouteThread::HandleBlockAck(std::uint32_t seq, std::int16_t status) {
  MutexHold hold(routeLock_);
  if (!active_ || seq != requester_) {
    return;  // a stray acknowledgement neither counts nor keeps a download alive
  }
  lastAckMs_ = plat::mono_ms();
  // Zero counts as a refusal; any positive status accepts the block.
  if (status <= 0) {
    SendDownloadStatus(kDownloadRefused);
    CloseDownload();
    return;
  }
  // Advances by a whole block even after a short one, hence the >= below. A file one byte longer
  // than a block takes two acknowledgements and ends with offset_ at two blocks.
  offset_ += static_cast<std::int32_t>(kFileBlockData);
  if (offset_ >= fileSize_) {
    SendDownloadStatus(kDownloadDone);
    CloseDownload();
    return;
  }
  SendDownloadStatus(kDownloadMore);
  const int sent = SendFileBlock();
  if (sent != 1) {
    // The file can no longer be read: the requester hears it now rather than at the watchdog.
    SendDownloadStatus(sent);
    CloseDownload();
  }
}

// Ends a download whose last valid acknowledgement, or start, lies kDownloadSilenceMs or more in
// the past. The requester hears the same status as for a refused block.
void CRouteThread::DownloadWatchdog() {
  MutexHold hold(routeLock_);
  if (active_ && plat::mono_ms() - lastAckMs_ >= kDownloadSilenceMs) {
    SendDownloadStatus(kDownloadRefused);
    CloseDownload();
  }
}

// Must come before CloseDownload, which zeroes requester_: afterwards the reply would have no
// socket to go to.
void CRouteThread::SendDownloadStatus(std::int32_t status) {
  std::array<std::uint8_t, rcom_wire::kStatusReplySize> reply{};
  rcom_wire::encode_status_reply(rcom_wire::StatusReply{rcom_wire::kTypeFile, requester_, status}, reply);
  Reply(requester_, reply);
}

// Returns to the idle state with routeLock_ held by the caller. Repeated calls do no harm, and
// StartFileRequest relies on that when StartDownload has already closed.
void CRouteThread::CloseDownload() {
  file_.reset();
  requester_ = 0;
  active_ = false;
  runningVersion_ = 0;
}

}  // namespace enginelink
