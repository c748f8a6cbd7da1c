// The FPGA device, "/dev/fpga_pci": one entry point that takes the driver's request number and
// a pointer to the request's argument.
//
// On the card the path is the driver's character device and a request is its ioctl. Anywhere
// else (the path under CARD_ROOT is not a character device) requests go to the device model:
// a memory-mapped file at the same path, created with power-on defaults on first open and
// shared by every process of one simulated card. The choice is made here and nowhere else.
//
// Request arguments (all in host order, they never leave the process):
//   1      uint32_t in          select PCI memory window (bar) 0-2 for this descriptor's
//                               4-byte reads and writes (read_word / write_word)
//   2      uint32_t in          byte offset in the selected bar of this descriptor's next
//                               4-byte read or write
//   3, 4   RegAccess            read / write one packet-engine word at a window address
//   5      uint32_t out         card status word
//   6      uint32_t in          card-healthy signal of the redundancy logic (1 healthy, 0 not)
//   7      uint32_t in          ready signal of the redundancy logic (1 ready to take over)
//   8      none (nullptr)       hand activity over to the peer card
//   10     uint8_t in           LED test mode on (1) / off (0)
//   11-15  uint8_t in           front-panel LEDs (0 off, 1-3 lit states)
//   16     uint32_t in          set the card's time of day to a GPS second
//   18     uint32_t out         time-status word: bit 0 leap insertion pending, bit 1 leap deletion
//                               pending, bit 2 time valid, bit 5 UTC offset valid; as the NTP
//                               daemon reads it, bit 8 leap insertion pending and bit 9 leap
//                               deletion pending (both: none)
//   19     uint32_t in          PTP leap indicator (0 none, 1 insertion, 2 deletion, 3 unknown)
//   20     uint32_t in          time-valid flag: sets (1) or clears (0) bit 2 of the time status
//   21     uint32_t in          sync window of the management card: 1 open, 0 closed
//   22     uint32_t out         leap-second count (GPS - UTC)
//   23     uint32_t in          write the leap-second count
//   25     uint32_t in          time-of-day source
//   26     uint32_t out         the card's time of day in GPS seconds (since 1980-01-06)
//   28     TimeOfDay out        hardware time-of-day clock
//   40     uint8_t in           written once at the start of the LED test
//   44     GpsPtpSeconds out    GPS seconds and the PTP clock's seconds
//   45     none (nullptr)       jam the PTP clock: reload it from the card's time of day
//   47     uint8_t in           the GPS-UTC offset is valid (1) or not (0)
//   48     uint32_t in          issued before a reboot
//   49     uint32_t out         word whose low bits the upgrade clamps
//   50     uint32_t in          write that word back
//   53     uint8_t in           second state of LED 13
//   54     uint32_t in          NTP leap indicator (coded as request 19)
//   55     none (nullptr)       a leap second has been applied
//   29     none (nullptr)       returns at the next one-pulse-per-second tick
//   100    uint8_t[] in         DTI FPGA image: u32 length, u32 2, u32 30, the image from byte 12
//   103    uint32_t out         DTI download state (non-zero once an image was loaded)
//   104, 105 RegAccess          DTI FPGA register read / write (byte offset below kDtiRegBytes)
//   106    uint8_t[100] in/out  DTI input get-all block of the port named in its first word
//   108    uint8_t[40] in/out   DTI output get-all block of the port named in its first word
//   109    uint8_t[136] in      DTI output set-all block, taken for the next second
//   110-112, 114 uint32_t in    DTI driver debug flags, jam sync, GPS seconds, trigger time
//   113    uint32_t in/out      DTI FPGA status (the value in, the status out)
//   117    uint32_t in          active DTI input (0, 1, 2 = none)
//   118    DtiPortState in      enable or disable a DTI output port at once
// The DTI blocks are byte images with big-endian words, as the driver takes them on the card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat::fpga {

inline constexpr const char* kDevicePath = "/dev/fpga_pci";
inline constexpr const char* kProcPath = "/proc/fpga_pci";

enum Request : unsigned {
  kSelectBar = 1,
  kSetOffset = 2,
  kReadWord = 3,
  kWriteWord = 4,
  kStatusWord = 5,
  kHealthySignal = 6,
  kReadySignal = 7,
  kSwitchover = 8,
  kLedStatus = 9,  // the front LEDs' status word
  kLedTest = 10,
  kLed11 = 11,
  kLed12 = 12,
  kLed13 = 13,
  kLed14 = 14,
  kLed15 = 15,
  kSetGpsTime = 16,
  kTimeStatus = 18,
  kPtpLeapIndicator = 19,
  kTimeValidFlag = 20,
  kSyncWindow = 21,
  kLeapRead = 22,
  kLeapWrite = 23,
  kTodSource = 25,
  kGpsSeconds = 26,
  kTimeOfDay = 28,
  kLed40 = 40,
  kVersionBlock = 41,  // the FPGA's version block: its version in the low 8 bits of word 0
  kGpsPtpSeconds = 44,
  kJamPtpClock = 45,
  kLeapValid = 47,
  kPreReboot = 48,
  kUpgradeWordRead = 49,
  kUpgradeWordWrite = 50,
  kLed13Second = 53,
  kNtpLeapIndicator = 54,
  kLeapApplied = 55,
  kPortCounters = 56,  // a packet port's counters: in word 0 the port index, out kPortCounterWords words
  kTickWait = 29,
  kDtiDownload = 100,
  kDtiDownloadState = 103,
  kDtiRegRead = 104,
  kDtiRegWrite = 105,
  kDtiInputGetAll = 106,
  kDtiOutputGetAll = 108,
  kDtiOutputSetAll = 109,
  kDtiDriverDebug = 110,
  kDtiJamSync = 111,
  kDtiGpsSec = 112,
  kDtiStatus = 113,
  kDtiTriggerTime = 114,
  kDtiActiveInput = 117,
  kDtiOutputEnable = 118,
};

// The version block of request 41 (the driver fills its first word) and the counter block of
// request 56: transmitted octets, received octets, received packets, receive errors, received
// broadcast and multicast packets, transmitted packets, broadcast and multicast packets.
inline constexpr std::size_t kVersionBlockWords = 16;
inline constexpr std::size_t kPortCounterWords = 9;
inline constexpr unsigned kPacketPorts = 2;

// DTI blocks of the driver: sizes and the magic words the driver puts in the blocks it fills.
inline constexpr std::size_t kDtiInputGetAllSize = 100;
inline constexpr std::size_t kDtiOutputGetAllSize = 40;
inline constexpr std::size_t kDtiOutputSetAllSize = 136;
inline constexpr std::size_t kDtiDownloadHeaderSize = 12;
inline constexpr std::uint32_t kDtiInputGetAllMagic = 0x439EDCA4;
inline constexpr std::uint32_t kDtiOutputGetAllMagic = 0x1698ECD5;
inline constexpr std::uint32_t kDtiRegBytes = 0x400;  // the DTI register window the model keeps
inline constexpr unsigned kDtiPorts = 2;

// Card status word bits (request 5).
inline constexpr std::uint32_t kStatusActive = 0x8;  // this card is commanded active
inline constexpr std::uint32_t kStatusPeerActive = 0x20;
inline constexpr std::uint32_t kStatusPeerPresent = 0x80;
inline constexpr std::uint32_t kStatusPeerReady = 0x100;
inline constexpr std::uint32_t kStatusSlotIoc2 = 0x200;  // this card sits in slot IOC2
inline constexpr std::uint32_t kStatusImcAbsent = 0x10000000;

// Time-status word bit (request 18) of the card's time of day.
inline constexpr std::uint32_t kTimeStatusValid = 0x4;
// The PTP clock's seconds run this far ahead of the GPS seconds (1980-01-06 on the PTP epoch,
// less the 19 s between TAI and GPS time).
inline constexpr std::uint32_t kPtpMinusGpsSeconds = 315964819;

// Packet-engine window: engine 0 at 0x00000, engine 1 at 0x80000; 1 MiB of byte addresses.
inline constexpr std::uint32_t kEngineBase[2] = {0x00000, 0x80000};
inline constexpr std::uint32_t kWindowBytes = 0x100000;
// Registers relative to an engine's base.
inline constexpr std::uint32_t kCommandWordOffset = 0x0;
inline constexpr std::uint32_t kResponseLimitOffset = 0x2C;
inline constexpr std::uint32_t kResponseCountOffset = 0x30;  // read only (set_engine_word sets it)
// The transmit-capture FIFO: each read by request 3 takes the next captured word (0 when empty).
inline constexpr std::uint32_t kTxCaptureFifoOffset = 0x38080;
// Words the model's FIFO of one engine holds (seven entries of six words short of 256).
inline constexpr std::uint32_t kTxCaptureFifoWords = 252;

// The PCI memory windows (bars) of requests 1 and 2. A fresh descriptor reads and writes bar 0
// at offset 0 until it selects others. The model keeps kBarBytes of each bar.
inline constexpr unsigned kBars = 3;
inline constexpr std::uint32_t kBarBytes = 0x10000;

struct RegAccess {
  std::uint32_t address;
  std::uint32_t value;
};

struct DtiPortState {
  std::uint32_t port;
  std::uint32_t state;
};

// What the model recorded of the last DTI image download (request 100).
struct DtiDownload {
  std::uint32_t length;  // the block's first three words
  std::uint32_t word1;
  std::uint32_t word2;
  std::uint32_t checksum;  // sum of the image bytes, so a test can tell what arrived
};

struct TimeOfDay {
  std::uint32_t seconds;
  std::uint32_t nanoseconds;
};

struct GpsPtpSeconds {
  std::uint32_t gps;
  std::uint32_t ptp;
};

// Open the device (card path of kDevicePath) read-write. Returns a descriptor or -1. Whether the
// descriptor talks to the driver or to the model is decided here, once, so that requests on it
// cost no extra system call; close it with close_device().
int open_device();
// Issue a request. Returns 0 on success, -1 on failure (errno set). A descriptor that did not
// come from open_device() works too, at the price of one fstat per request.
int request(int fd, unsigned req, void* arg);
// The 4-byte read and write on a descriptor: the word at the descriptor's offset (request 2) of
// its bar (request 1). 0 when 4 bytes moved, else -1 (errno set; EINVAL for an offset past the
// model's bar or not on a word). On the model a descriptor keeps its bar and offset from its
// open_device() to its close_device(); one numbered 1024 or above keeps none (EBADF).
int read_word(int fd, std::uint32_t* value);
int write_word(int fd, std::uint32_t value);
// Close a descriptor returned by open_device().
void close_device(int fd);

// Two GPS seconds that request 26 returned: the last, and the one before it.
struct GpsReads {
  std::uint32_t last;
  std::uint32_t before;
};

// The device model of the current card root, for tests, the simulator and fpgasim. Every
// accessor works on the shared mapping, so what one process sets another one sees.
class Model {
 public:
  // Map (and create with power-on defaults when absent) the model of the current root.
  // Returns nullptr when the file cannot be created or mapped.
  static Model* attach();

  std::uint32_t status_word() const;
  void set_status_word(std::uint32_t v);
  void set_status_bits(std::uint32_t mask, bool on);

  // The redundancy logic. Alone, the model keeps the words of requests 6 and 7 and counts
  // request 8. Paired with the model of the other card of a chassis (pair_with the other card's
  // root; "" unpairs), the peer-present bit is set, the peer-ready bit follows the other card's
  // request 7, and request 8 moves the commanded-active bit to the other card.
  std::uint32_t healthy_signal() const;
  std::uint32_t ready_signal() const;
  std::uint32_t switchovers() const;
  bool pair_with(const std::string& peer_root);
  std::string peer_root() const;

  std::uint8_t led(unsigned req) const;  // requests 10-15, 40, 53
  std::uint32_t leap_count() const;
  void set_leap_count(std::uint32_t v);
  // The card's GPS second (below) when request 23 last wrote the leap count; 0 before it did.
  std::uint32_t leap_written_at() const;
  // The GPS seconds request 26 had last returned when request 23 last wrote the leap count: the
  // writer's own clock, which a pass that missed pulses reads later than the card's runs.
  GpsReads leap_written_after() const;
  std::uint32_t time_status() const;  // request 18
  void set_time_status(std::uint32_t v);
  std::int64_t tod_offset_ns() const;  // added to the system clock for request 28
  void set_tod_offset_ns(std::int64_t v);
  std::uint32_t upgrade_word() const;  // requests 49 / 50
  std::uint32_t led_status() const;    // request 9
  void set_led_status(std::uint32_t v);
  std::uint32_t fpga_version() const;  // request 41, word 0
  void set_fpga_version(std::uint32_t v);
  // Request 56 of a packet port (0 or 1); another port index fails the request.
  std::uint32_t port_counter(unsigned port, std::size_t word) const;
  void set_port_counters(unsigned port, const std::uint32_t (&words)[kPortCounterWords]);

  // The card's time of day in GPS seconds (requests 16, 26, 29, 44). Until it is set it follows
  // the time-of-day clock of request 28 (GPS = PTP seconds - kPtpMinusGpsSeconds) at real rate.
  // Once set (request 16 or set_gps_seconds) it runs on from that second at `scale` times real
  // time (request 16: the caller's CARD_TIME_SCALE), shared by every process of the card, and
  // request 29 returns at its next whole second.
  std::uint32_t gps_seconds() const;
  std::int64_t gps_ns() const;
  void set_gps_seconds(std::uint32_t seconds, double scale);
  double gps_scale() const;  // 1 until set
  // The PTP clock's seconds of request 44 are GPS + kPtpMinusGpsSeconds + this error; request 45
  // (jam) makes it 0 again.
  std::int32_t ptp_seconds_error() const;
  void set_ptp_seconds_error(std::int32_t e);
  // The last value of request 19, 20, 21, 25, 47 or 54 (0 before the first).
  std::uint32_t tod_word(unsigned req) const;
  void set_upgrade_word(std::uint32_t v);
  std::uint32_t pre_reboot_count() const;

  // A word of the packet-engine window. Setting it is an input of the model: it bypasses the
  // command-word behaviour and the read-only registers that request 4 honours.
  std::uint32_t engine_word(std::uint32_t address) const;
  void set_engine_word(std::uint32_t address, std::uint32_t value);
  // Command-word behaviour: a write with bit 27 (page toggle) set flips bit 26 (active page)
  // and clears 27; bit 22 (load latency compensation) is cleared on write. Both on by default.
  void set_command_word_behaviour(bool toggle_page, bool clear_latency);
  // A word of a bar window (bar 0-2, byte offset below kBarBytes; others read 0, set nothing).
  std::uint32_t bar_word(unsigned bar, std::uint32_t offset) const;
  void set_bar_word(unsigned bar, std::uint32_t offset, std::uint32_t value);
  bool toggles_page() const;
  bool clears_latency() const;

  // The one-pulse-per-second tick of request 29. By default it comes at each whole second of
  // the card's clock (platform/clock.h, so CARD_TIME_SCALE speeds it up); in manual mode only
  // give_tick() (a test, fpgasim) ends a waiting request: any tick given after the request
  // was counted (request_count(29)).
  void set_manual_tick(bool manual);
  bool manual_tick() const;
  void give_tick();
  std::uint32_t ticks_given() const;

  // DTI blocks. The last set-all block written per port (zeros before the first) and how many.
  void dti_setall(unsigned port, std::uint8_t out[kDtiOutputSetAllSize]) const;
  std::uint32_t dti_setall_count(unsigned port) const;
  // What request 108 / 106 fills in for a port: the scripted block's bytes after the port and
  // size words; the magic word is the driver's unless bad_magic is set, then 0.
  void set_dti_output_getall(unsigned port, const std::uint8_t block[kDtiOutputGetAllSize]);
  void set_dti_output_bad_magic(unsigned port, bool bad);
  bool dti_output_bad_magic(unsigned port) const;
  void set_dti_input_getall(unsigned port, const std::uint8_t block[kDtiInputGetAllSize]);
  void set_dti_input_bad_magic(unsigned port, bool bad);
  bool dti_input_bad_magic(unsigned port) const;
  // Loopback: an input port's get-all block comes from the last set-all block of the same port
  // (device type, status flag, the link up while that port is enabled, the TOD message and the
  // decoded path trace) instead of its script.
  void set_dti_loopback(bool on);
  bool dti_loopback() const;
  void dti_input_getall(unsigned port, std::uint8_t out[kDtiInputGetAllSize]) const;  // as 106 fills it
  // Words the DTI requests leave or take.
  DtiDownload dti_download() const;
  std::uint32_t dti_download_state() const;
  void set_dti_download_state(std::uint32_t v);
  std::uint32_t dti_register(std::uint32_t offset) const;
  void set_dti_register(std::uint32_t offset, std::uint32_t v);
  std::uint32_t dti_status() const;  // request 113 answers this
  void set_dti_status(std::uint32_t v);
  std::uint32_t dti_word(unsigned req) const;            // last value of 110, 111, 112, 114 or 117
  std::uint32_t dti_output_enable(unsigned port) const;  // last state request 118 gave the port

  // The transmit-capture FIFO of engine 0 or 1, fed by the engine: the words of one entry go in
  // together or, when they do not fit, not at all (false: the entry is lost, as on a full FIFO).
  // pop_tx_capture is what a read of the FIFO register gives.
  bool push_tx_capture(unsigned engine, const std::uint32_t* words, std::size_t count);
  std::uint32_t pop_tx_capture(unsigned engine);
  std::uint32_t tx_capture_words(unsigned engine) const;  // words waiting

  // Request counters (per request number, 0-127, 32 bits each) and failure injection.
  std::uint32_t request_count(unsigned req) const;
  void reset_counts();
  // Fail the next `times` requests of this number (-1: for ever, 0: stop failing).
  void fail_request(unsigned req, int times);
  // Fail word requests (3 and 4) at this window address (~0u clears).
  void fail_address(std::uint32_t address);
  int failing_times(unsigned req) const;  // what fail_request() left for this request
  std::uint32_t failing_address() const;  // ~0u when none
  // Power-on defaults for everything (counters and failures cleared too).
  void reset();

  // Used by request(): 0 on success, -1 (errno EIO or EINVAL) on failure.
  int handle(unsigned req, void* arg);

  // The mapped model file (see fpga.cpp for its layout).
  explicit Model(std::uint8_t* base) : base_(base) {}

 private:
  std::uint32_t word(std::size_t offset) const;
  Model* peer() const;  // the paired model, or nullptr
  void wait_tick(std::uint32_t ticks_before);
  void set_word(std::size_t offset, std::uint32_t v);
  std::uint8_t* base_;
};

}  // namespace plat::fpga
