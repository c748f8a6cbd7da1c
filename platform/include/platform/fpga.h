// The FPGA device, "/dev/fpga_pci": one entry point that takes the driver's request number and
// a pointer to the request's argument.
//
// On the card the path is the driver's character device and a request is its ioctl. Anywhere
// else (the path under CARD_ROOT is not a character device) requests go to the device model:
// a memory-mapped file at the same path, created with power-on defaults on first open and
// shared by every process of one simulated card. The choice is made here and nowhere else.
//
// Request arguments (all in host order, they never leave the process):
//   3, 4   RegAccess            read / write one packet-engine word at a window address
//   5      uint32_t out         card status word
//   10     uint8_t in           LED test mode on (1) / off (0)
//   11-15  uint8_t in           front-panel LEDs (0 off, 1-3 lit states)
//   18     uint32_t out         time-status word: bit 0 leap insertion pending, bit 1 leap deletion
//                               pending, bit 5 UTC offset valid
//   22     uint32_t out         leap-second count (GPS - UTC)
//   23     uint32_t in          write the leap-second count
//   28     TimeOfDay out        hardware time-of-day clock
//   40     uint8_t in           written once at the start of the LED test
//   48     uint32_t in          issued before a reboot
//   49     uint32_t out         word whose low bits the upgrade clamps
//   50     uint32_t in          write that word back
//   53     uint8_t in           second state of LED 13
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat::fpga {

inline constexpr const char* kDevicePath = "/dev/fpga_pci";
inline constexpr const char* kProcPath = "/proc/fpga_pci";

enum Request : unsigned {
  kReadWord = 3,
  kWriteWord = 4,
  kStatusWord = 5,
  kLedTest = 10,
  kLed11 = 11,
  kLed12 = 12,
  kLed13 = 13,
  kLed14 = 14,
  kLed15 = 15,
  kTimeStatus = 18,
  kLeapRead = 22,
  kLeapWrite = 23,
  kTimeOfDay = 28,
  kLed40 = 40,
  kPreReboot = 48,
  kUpgradeWordRead = 49,
  kUpgradeWordWrite = 50,
  kLed13Second = 53,
};

// Card status word bits (request 5).
inline constexpr std::uint32_t kStatusActive = 0x8;        // this card is commanded active
inline constexpr std::uint32_t kStatusPeerActive = 0x20;
inline constexpr std::uint32_t kStatusPeerPresent = 0x80;
inline constexpr std::uint32_t kStatusPeerReady = 0x100;
inline constexpr std::uint32_t kStatusSlotIoc2 = 0x200;    // this card sits in slot IOC2
inline constexpr std::uint32_t kStatusImcAbsent = 0x10000000;

// Packet-engine window: engine 0 at 0x00000, engine 1 at 0x80000; 1 MiB of byte addresses.
inline constexpr std::uint32_t kEngineBase[2] = {0x00000, 0x80000};
inline constexpr std::uint32_t kWindowBytes = 0x100000;
// Registers relative to an engine's base.
inline constexpr std::uint32_t kCommandWordOffset = 0x0;
inline constexpr std::uint32_t kResponseLimitOffset = 0x2C;
inline constexpr std::uint32_t kResponseCountOffset = 0x30;  // read only (set_engine_word sets it)

struct RegAccess {
  std::uint32_t address;
  std::uint32_t value;
};

struct TimeOfDay {
  std::uint32_t seconds;
  std::uint32_t nanoseconds;
};

// Open the device (card path of kDevicePath) read-write. Returns a descriptor or -1. Whether the
// descriptor talks to the driver or to the model is decided here, once, so that requests on it
// cost no extra system call; close it with close_device().
int open_device();
// Issue a request. Returns 0 on success, -1 on failure (errno set). A descriptor that did not
// come from open_device() works too, at the price of one fstat per request.
int request(int fd, unsigned req, void* arg);
// Close a descriptor returned by open_device().
void close_device(int fd);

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

  std::uint8_t led(unsigned req) const;   // requests 10-15, 40, 53
  std::uint32_t leap_count() const;
  void set_leap_count(std::uint32_t v);
  std::uint32_t time_status() const;      // request 18
  void set_time_status(std::uint32_t v);
  std::int64_t tod_offset_ns() const;     // added to the system clock for request 28
  void set_tod_offset_ns(std::int64_t v);
  std::uint32_t upgrade_word() const;     // requests 49 / 50
  void set_upgrade_word(std::uint32_t v);
  std::uint32_t pre_reboot_count() const;

  // A word of the packet-engine window. Setting it is an input of the model: it bypasses the
  // command-word behaviour and the read-only registers that request 4 honours.
  std::uint32_t engine_word(std::uint32_t address) const;
  void set_engine_word(std::uint32_t address, std::uint32_t value);
  // Command-word behaviour: a write with bit 27 (page toggle) set flips bit 26 (active page)
  // and clears 27; bit 22 (load latency compensation) is cleared on write. Both on by default.
  void set_command_word_behaviour(bool toggle_page, bool clear_latency);
  bool toggles_page() const;
  bool clears_latency() const;

  // Request counters (per request number, 0-63, 32 bits each) and failure injection.
  std::uint32_t request_count(unsigned req) const;
  void reset_counts();
  // Fail the next `times` requests of this number (-1: for ever, 0: stop failing).
  void fail_request(unsigned req, int times);
  // Fail word requests (3 and 4) at this window address (~0u clears).
  void fail_address(std::uint32_t address);
  int failing_times(unsigned req) const;     // what fail_request() left for this request
  std::uint32_t failing_address() const;     // ~0u when none
  // Power-on defaults for everything (counters and failures cleared too).
  void reset();

  // Used by request(): 0 on success, -1 (errno EIO or EINVAL) on failure.
  int handle(unsigned req, void* arg);

  // The mapped model file (see fpga.cpp for its layout).
  explicit Model(std::uint8_t* base) : base_(base) {}

 private:
  std::uint32_t word(std::size_t offset) const;
  void set_word(std::size_t offset, std::uint32_t v);
  std::uint8_t* base_;
};

}  // namespace plat::fpga
