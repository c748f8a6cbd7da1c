// The route thread of enginelinkd: the card's programs reach the timing engine through it.
//
// Clients (libkorv_rcom) send requests to "/tmp/udpScomServer": value gets and sets become
// engine messages 304 and 305 on link port 64, raw messages (104) go to any port unchanged, and
// file requests (105) download a program file into the engine in 1024-byte blocks on port 96,
// one per acknowledgement. The engine's replies on port 48 go back to the socket that the
// request's sequence word names ("/tmp/udpToScom" and seq >> 8); no table of pending requests is
// kept. The engine's notices on port 64 become alarms, or the active reference card parameter.
//
// The request socket is created 0600, and a request that is answered must come from the socket
// its sequence word names: only root's programs talk to the engine, and no one has replies sent
// to another's socket. A program file is taken only when it is a regular file (no link followed)
// whose SHA-256 digest matches the digest file beside it ("<path>.sha256", sha256sum text).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "enginelink/engine_msg.h"
#include "enginelink/mutex.h"
#include "enginelink/thread.h"
#include "korv_local_udp.h"
#include "platform/fd.h"

namespace enginelink {

class CSPtpLink;

inline constexpr const char* kRouteServerPath = "/tmp/udpScomServer";
inline constexpr const char* kRouteReplyPrefix = "/tmp/udpToScom";
inline constexpr const char* kDigestSuffix = ".sha256";

// Status of a get or set that could not be passed to the engine.
inline constexpr std::int32_t kStatusLinkRefused = -1000100;

// Download statuses reported to the requester.
inline constexpr std::int32_t kDownloadMore = 100;
inline constexpr std::int32_t kDownloadDone = 1;
inline constexpr std::int32_t kDownloadSkipped = 0;
inline constexpr std::int32_t kDownloadInvalid = -1;
inline constexpr std::int32_t kDownloadRefused = -95;
inline constexpr std::int32_t kDownloadReadFailed = -99;
inline constexpr std::int32_t kDownloadBusy = -100;

// OpenRteFile's errors.
inline constexpr int kRteCannotOpen = -96;
inline constexpr int kRteUnreadable = -99;
inline constexpr int kRteBadHeader = -98;
inline constexpr int kRteTooSmall = -97;
inline constexpr int kRteBadDigest = -94;

inline constexpr int kRteHeaderBytes = 64;
inline constexpr int kRteMinimumSize = 100000;
// No acknowledgement of the block in flight for this long (card time) ends a download.
inline constexpr int kDownloadSilenceMs = 22000;

// The version that a program file's 64-byte header names (major << 16 | minor << 8 | patch),
// or kRteBadHeader: byte 0 "%", "50321" in the text from byte 6, "%d.%d.%d" from byte 22.
int ParseRteHeader(std::span<const std::uint8_t> header);

// What the engine's notices reach outside the daemon, besides the alarm library.
class NoticeTargets {
 public:
  virtual ~NoticeTargets() = default;
  // Opens the FPGA device unless it is open: whether it is open.
  virtual bool OpenFpga() = 0;
  // The card status word (FPGA request 5); false when it cannot be read.
  virtual bool ReadCardStatus(std::uint32_t& status) = 0;
  // Writes parameter 1118 (Active Ref Card) at the parameter daemon; the result is not used.
  virtual void SetActiveRefCard(const char* value) = 0;
};

// The card's FPGA device and libkorv_istate.
class KorvNoticeTargets : public NoticeTargets {
 public:
  ~KorvNoticeTargets() override;
  bool OpenFpga() override;
  bool ReadCardStatus(std::uint32_t& status) override;
  void SetActiveRefCard(const char* value) override;

 private:
  int fpga_ = -1;
};

class CRouteThread : public CBaseThread {
 public:
  static constexpr int kReceiveMax = 1066;
  static constexpr int kReceiveWaitMs = 1000;
  static constexpr int kReplyMax = 108;
  static constexpr int kPathMax = 100;

  CRouteThread(Runtime& runtime, CSPtpLink* link, int priority, NoticeTargets* targets);
  ~CRouteThread() override;

  int ThreadMain() override;
  int OnFrame(CMemBlock* block) override;

  // One request datagram from sender (the path RecvFrom gave). What the serve loop does with
  // each; public so that tests and the fuzz target feed it directly.
  void HandleRequest(std::span<const std::uint8_t> request, const char* sender);
  // The engine's payload on port 48 (manager thread).
  void HandleReply(std::span<const std::uint8_t> payload);
  // A notice payload from port 64 (manager thread).
  void HandleNotice(std::span<const std::uint8_t> payload);
  void MapNotice(const EngineNotice& notice);
  // Ends a download whose engine fell silent; the serve loop calls it on every pass.
  void DownloadWatchdog();

  // The engine's running program version, read at the daemon's start (0: unknown).
  void SetRunningVersion(std::uint32_t version);
  bool Downloading();
  // Binds the request socket (mode 0600); ThreadMain does it, tests that feed requests directly
  // may do it first. 1 bound, else CLocalUdp's result.
  int BindServer();

 private:
  void SendGet(const std::uint8_t* request, std::size_t n);
  void SendSet(const std::uint8_t* request, std::size_t n);
  void StartFileRequest(std::uint32_t seq, const std::string& path);
  int StartDownload(const std::string& path);
  int OpenRteFile(const std::string& path);
  int SendFileBlock();
  void HandleBlockAck(std::uint32_t seq, std::int16_t status);
  void SendDownloadStatus(std::int32_t status);
  void CloseDownload();
  void Reply(std::uint32_t seq, std::span<const std::uint8_t> reply);
  static std::string ReplyPath(std::uint32_t seq);
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  CLocalUdp server_;
  CMutexThread routeLock_{"RouteLock"};
  CSPtpLink* link_;
  NoticeTargets* targets_;
  // Download state, under routeLock_.
  plat::UniqueFd file_;
  std::uint32_t requester_ = 0;
  bool active_ = false;  // a download runs (a requester's sequence word may be 0)
  std::int64_t lastAckMs_ = 0;
  std::int32_t fileSize_ = 0;
  std::int32_t offset_ = 0;
  std::uint32_t runningVersion_ = 0;
  // Reference flags of notice code 19 (manager thread only).
  std::uint8_t refFlags_[5] = {};
};

}  // namespace enginelink
