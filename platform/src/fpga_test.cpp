#include "platform/fpga.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kit/card_root.h"
#include "kit/wait.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/paths.h"

namespace plat::fpga {
namespace {

class FpgaModelTest : public ::testing::Test {
 protected:
  kit::ScopedCardRoot root_{kit::Folders::kNone};
};

// Two cards of one chassis: the peer bits follow the other card's model and a switchover moves
// the commanded-active bit across.
TEST_F(FpgaModelTest, ChassisPairOfModels) {
  kit::TempCardRoot other_root(kit::Folders::kNone);
  Model* own = Model::attach();
  ASSERT_NE(own, nullptr);
  int fd = open_device();
  ASSERT_GE(fd, 0);
  std::uint32_t one = 1;
  std::uint32_t status = 0;
  // Alone: the signals are kept, a switchover only counted.
  own->set_status_bits(kStatusActive, true);
  ASSERT_EQ(request(fd, kHealthySignal, &one), 0);
  ASSERT_EQ(request(fd, kSwitchover, nullptr), 0);
  EXPECT_EQ(own->healthy_signal(), 1u);
  EXPECT_EQ(own->switchovers(), 1u);
  ASSERT_EQ(request(fd, kStatusWord, &status), 0);
  EXPECT_EQ(status, kStatusActive);

  ASSERT_TRUE(own->pair_with(other_root.path()));
  EXPECT_EQ(own->peer_root(), other_root.path());
  set_card_root(other_root.path());
  Model* other = Model::attach();
  ASSERT_TRUE(other->pair_with(root_.path()));
  set_card_root(root_.path());
  ASSERT_EQ(request(fd, kStatusWord, &status), 0);
  EXPECT_EQ(status, kStatusActive | kStatusPeerPresent);
  other->handle(kReadySignal, &one);
  ASSERT_EQ(request(fd, kStatusWord, &status), 0);
  EXPECT_EQ(status, kStatusActive | kStatusPeerPresent | kStatusPeerReady);

  ASSERT_EQ(request(fd, kSwitchover, nullptr), 0);
  ASSERT_EQ(request(fd, kStatusWord, &status), 0);
  EXPECT_EQ(status, kStatusPeerPresent | kStatusPeerReady);
  EXPECT_EQ(other->status_word() & kStatusActive, kStatusActive);
  other->handle(kSwitchover, nullptr);
  EXPECT_EQ(own->status_word() & kStatusActive, kStatusActive);
  EXPECT_EQ(other->status_word() & kStatusActive, 0u);

  ASSERT_TRUE(own->pair_with(""));
  EXPECT_EQ(own->status_word(), kStatusActive);
  close_device(fd);
}

TEST_F(FpgaModelTest, PowerOnDefaultsAndStatusWord) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  std::uint32_t status = 0xFFFFFFFF;
  ASSERT_EQ(request(fd, kStatusWord, &status), 0);
  EXPECT_EQ(status, 0u);
  Model::attach()->set_status_bits(kStatusActive | kStatusSlotIoc2, true);
  ASSERT_EQ(request(fd, kStatusWord, &status), 0);
  EXPECT_EQ(status, kStatusActive | kStatusSlotIoc2);
  close_device(fd);
}

// Each read of an engine's FIFO register takes the next captured word, in order and per engine;
// an empty FIFO reads 0, and an entry that does not fit whole is refused.
TEST_F(FpgaModelTest, TransmitCaptureFifoHandsOutItsWordsOnce) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  Model* m = Model::attach();
  const std::uint32_t first[] = {0x01010007, 0x00020000, 0x00030001};
  const std::uint32_t second[] = {0x01010008};
  ASSERT_TRUE(m->push_tx_capture(1, first, 3));
  ASSERT_TRUE(m->push_tx_capture(1, second, 1));
  RegAccess engine0{kEngineBase[0] + kTxCaptureFifoOffset, 0xFFFFFFFF};
  ASSERT_EQ(request(fd, kReadWord, &engine0), 0);
  EXPECT_EQ(engine0.value, 0u);
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 5; ++i) {
    RegAccess r{kEngineBase[1] + kTxCaptureFifoOffset, 0xFFFFFFFF};
    ASSERT_EQ(request(fd, kReadWord, &r), 0);
    got.push_back(r.value);
  }
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0x01010007, 0x00020000, 0x00030001, 0x01010008, 0}));
  // Going round the ring: full FIFOs refuse the entry that no longer fits.
  std::vector<std::uint32_t> words(6, 0x01010000);
  std::uint32_t pushed = 0;
  while (m->push_tx_capture(1, words.data(), words.size())) {
    pushed += 6;
  }
  EXPECT_EQ(pushed, kTxCaptureFifoWords);
  EXPECT_EQ(m->tx_capture_words(1), kTxCaptureFifoWords);
  EXPECT_EQ(m->pop_tx_capture(1), 0x01010000u);
  EXPECT_FALSE(m->push_tx_capture(1, words.data(), words.size()));
  close_device(fd);
}

TEST_F(FpgaModelTest, CommandWordTogglesPageAndClearsLatencyBit) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  for (std::uint32_t base : kEngineBase) {
    RegAccess w{base, (1u << 30) | (1u << 27) | (1u << 22)};
    ASSERT_EQ(request(fd, kWriteWord, &w), 0);
    RegAccess r{base, 0};
    ASSERT_EQ(request(fd, kReadWord, &r), 0);
    EXPECT_EQ(r.value, (1u << 30) | (1u << 26));
    w.value = (1u << 27);
    ASSERT_EQ(request(fd, kWriteWord, &w), 0);
    ASSERT_EQ(request(fd, kReadWord, &r), 0);
    EXPECT_EQ(r.value, 1u << 26);  // the page flips from what the write carried
  }
  // The response count belongs to the engine: a driver write leaves it as the engine set it.
  Model::attach()->set_engine_word(kEngineBase[1] + kResponseCountOffset, 0xFFF12345);
  RegAccess count{kEngineBase[1] + kResponseCountOffset, 0};
  ASSERT_EQ(request(fd, kWriteWord, &count), 0);
  ASSERT_EQ(request(fd, kReadWord, &count), 0);
  EXPECT_EQ(count.value, 0xFFF12345u);
  RegAccess other{0x40000, 0x12345678};
  ASSERT_EQ(request(fd, kWriteWord, &other), 0);
  EXPECT_EQ(Model::attach()->engine_word(0x40000), 0x12345678u);
  RegAccess bad{kWindowBytes, 0};
  EXPECT_EQ(request(fd, kReadWord, &bad), -1);
  close_device(fd);
}

TEST_F(FpgaModelTest, FailureInjectionAndCounters) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  Model* m = Model::attach();
  m->reset_counts();
  m->fail_request(kStatusWord, 1);
  std::uint32_t status;
  EXPECT_EQ(request(fd, kStatusWord, &status), -1);
  EXPECT_EQ(request(fd, kStatusWord, &status), 0);
  EXPECT_EQ(m->request_count(kStatusWord), 2u);
  m->fail_address(0x10);
  RegAccess r{0x10, 0};
  EXPECT_EQ(request(fd, kReadWord, &r), -1);
  m->fail_address(~0u);
  EXPECT_EQ(request(fd, kReadWord, &r), 0);
  close_device(fd);
}

// Two processes of one card see the same words; another root sees its own model.
TEST_F(FpgaModelTest, ProcessesOfOneRootShareTheModel) {
  Model::attach()->set_engine_word(0x20000, 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open_device();
    RegAccess w{0x20000, 0xCAFEF00D};
    _exit(fd >= 0 && request(fd, kWriteWord, &w) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Model::attach()->engine_word(0x20000), 0xCAFEF00Du);

  kit::ScopedCardRoot other(kit::Folders::kNone);
  EXPECT_EQ(Model::attach()->engine_word(0x20000), 0u);
}

// Requests that store what the card's daemons write, and the getters that read it back.
TEST_F(FpgaModelTest, SimpleRequestsReachTheModel) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  Model* m = Model::attach();
  struct LedCase {
    unsigned req;
    std::uint8_t value;
  };
  for (LedCase c : {LedCase{kLedTest, 1}, LedCase{kLed11, 3}, LedCase{kLed12, 3}, LedCase{kLed13, 1},
                    LedCase{kLed14, 2}, LedCase{kLed15, 3}, LedCase{kLed40, 1}, LedCase{kLed13Second, 1}}) {
    std::uint8_t v = c.value;
    ASSERT_EQ(request(fd, c.req, &v), 0) << c.req;
    EXPECT_EQ(m->led(c.req), c.value) << c.req;
  }
  // The leap count, the card's GPS second when it was written, and the two seconds its writer
  // had read before: the later moves of the clock and reads do not change them.
  m->set_gps_seconds(1'000'000'000, 1);
  std::uint32_t seconds[2] = {0, 0};
  ASSERT_EQ(request(fd, kGpsSeconds, &seconds[0]), 0);
  m->set_gps_seconds(1'000'000'005, 1);
  ASSERT_EQ(request(fd, kGpsSeconds, &seconds[1]), 0);
  std::uint32_t leap = 37 - 19;
  ASSERT_EQ(request(fd, kLeapWrite, &leap), 0);
  m->set_gps_seconds(1'000'000'100, 1);
  ASSERT_EQ(request(fd, kGpsSeconds, &seconds[0]), 0);
  leap = 0;
  ASSERT_EQ(request(fd, kLeapRead, &leap), 0);
  EXPECT_EQ(leap, 18u);
  EXPECT_GE(m->leap_written_at(), 1'000'000'005u);
  EXPECT_LT(m->leap_written_at(), 1'000'000'100u);
  const GpsReads reads = m->leap_written_after();
  EXPECT_EQ(reads.last, seconds[1]);
  EXPECT_GE(reads.before, 1'000'000'000u);
  EXPECT_LT(reads.before, 1'000'000'005u);

  std::uint32_t time_status = 0;
  ASSERT_EQ(request(fd, kTimeStatus, &time_status), 0);
  EXPECT_EQ(time_status, 0x20u);  // power on: UTC offset valid
  m->set_time_status(0x21);
  ASSERT_EQ(request(fd, kTimeStatus, &time_status), 0);
  EXPECT_EQ(time_status, 0x21u);

  // The LED status word, the version block's first word and a packet port's counters.
  m->set_led_status(0x1C1);
  m->set_fpga_version(0x1234);
  const std::uint32_t port1[kPortCounterWords] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  m->set_port_counters(1, port1);
  std::uint32_t leds = 0;
  ASSERT_EQ(request(fd, kLedStatus, &leds), 0);
  EXPECT_EQ(leds, 0x1C1u);
  std::uint32_t version[kVersionBlockWords] = {};
  ASSERT_EQ(request(fd, kVersionBlock, version), 0);
  EXPECT_EQ(version[0], 0x1234u);
  std::uint32_t counters[kPortCounterWords] = {1};
  ASSERT_EQ(request(fd, kPortCounters, counters), 0);
  EXPECT_EQ(counters[8], 9u);
  counters[0] = 0;
  ASSERT_EQ(request(fd, kPortCounters, counters), 0);
  EXPECT_EQ(counters[8], 0u) << "port 0 keeps its own counters";
  counters[0] = 2;
  EXPECT_EQ(request(fd, kPortCounters, counters), -1) << "no third port";

  m->set_upgrade_word(0x3F);
  std::uint32_t up = 0;
  ASSERT_EQ(request(fd, kUpgradeWordRead, &up), 0);
  EXPECT_EQ(up, 0x3Fu);
  up = 0x47;
  ASSERT_EQ(request(fd, kUpgradeWordWrite, &up), 0);
  EXPECT_EQ(m->upgrade_word(), 0x47u);

  std::uint32_t zero = 0;
  ASSERT_EQ(request(fd, kPreReboot, &zero), 0);
  EXPECT_EQ(m->pre_reboot_count(), 1u);
  EXPECT_EQ(request(fd, 63, &zero), -1);  // no such request
  EXPECT_EQ(request(fd, kStatusWord, nullptr), -1);
  close_device(fd);
}

// Request 28 is the system clock moved by the model's offset, in either direction.
TEST_F(FpgaModelTest, TimeOfDayFollowsTheOffset) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  Model* m = Model::attach();
  for (std::int64_t offset :
       {std::int64_t{0}, std::int64_t{3600} * 1000000000 + 250000000, -std::int64_t{86400} * 1000000000}) {
    m->set_tod_offset_ns(offset);
    EXPECT_EQ(m->tod_offset_ns(), offset);
    timespec before{};
    timespec after{};
    TimeOfDay t{};
    clock_gettime(CLOCK_REALTIME, &before);
    ASSERT_EQ(request(fd, kTimeOfDay, &t), 0);
    clock_gettime(CLOCK_REALTIME, &after);
    std::int64_t got = std::int64_t{t.seconds} * 1000000000 + t.nanoseconds;
    EXPECT_LT(t.nanoseconds, 1000000000u);
    EXPECT_GE(got, before.tv_sec * std::int64_t{1000000000} + before.tv_nsec + offset);
    EXPECT_LE(got, after.tv_sec * std::int64_t{1000000000} + after.tv_nsec + offset);
  }
  close_device(fd);
}

// The model file holds engine words as the card's memory does: most significant byte first.
TEST_F(FpgaModelTest, EngineWordsAreBigEndianInTheFile) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  RegAccess w{kEngineBase[1] + 0x40000, 0x11223344};
  ASSERT_EQ(request(fd, kWriteWord, &w), 0);
  close_device(fd);
  int raw = ::open(card_path(kDevicePath).c_str(), O_RDONLY);
  ASSERT_GE(raw, 0);
  std::uint8_t b[4] = {};
  ASSERT_EQ(pread(raw, b, 4, 0x2000 + kEngineBase[1] + 0x40000), 4);
  ::close(raw);
  EXPECT_EQ(b[0], 0x11);
  EXPECT_EQ(b[1], 0x22);
  EXPECT_EQ(b[2], 0x33);
  EXPECT_EQ(b[3], 0x44);
}

// A descriptor keeps the device it was opened on; one opened without open_device() works too.
TEST_F(FpgaModelTest, DescriptorKeepsItsModel) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  Model::attach()->set_status_word(kStatusPeerPresent);
  int plain = ::open(card_path(kDevicePath).c_str(), O_RDWR);
  ASSERT_GE(plain, 0);
  std::uint32_t status = 0;
  ASSERT_EQ(request(plain, kStatusWord, &status), 0);
  EXPECT_EQ(status, kStatusPeerPresent);
  ::close(plain);

  kit::ScopedCardRoot other(kit::Folders::kNone);
  Model::attach()->set_status_word(kStatusImcAbsent);
  status = 0;
  ASSERT_EQ(request(fd, kStatusWord, &status), 0);
  EXPECT_EQ(status, kStatusPeerPresent);
  close_device(fd);
}

// Each descriptor keeps its own bar and offset for the 4-byte reads and writes: a fresh one
// works on bar 0 at offset 0; a refused selection keeps what was selected before.
TEST_F(FpgaModelTest, BarWindowsPerDescriptor) {
  Model* m = Model::attach();
  m->set_bar_word(0, 0, 0x11111111);
  m->set_bar_word(2, 0x10, 0x22222222);
  int a = open_device();
  int b = open_device();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::uint32_t bar = 2;
  std::uint32_t offset = 0x10;
  ASSERT_EQ(request(a, kSelectBar, &bar), 0);
  ASSERT_EQ(request(a, kSetOffset, &offset), 0);
  std::uint32_t v = 0;
  ASSERT_EQ(read_word(a, &v), 0);
  EXPECT_EQ(v, 0x22222222u);
  ASSERT_EQ(read_word(b, &v), 0);
  EXPECT_EQ(v, 0x11111111u);
  ASSERT_EQ(write_word(a, 0xCAFEF00D), 0);
  EXPECT_EQ(m->bar_word(2, 0x10), 0xCAFEF00Du);
  EXPECT_EQ(m->bar_word(0, 0x10), 0u);
  EXPECT_EQ(m->request_count(kSelectBar), 1u);
  EXPECT_EQ(m->request_count(kSetOffset), 1u);

  // Bar 3 and a failing selection leave bar 2 selected.
  std::uint32_t bad_bar = 3;
  EXPECT_EQ(request(a, kSelectBar, &bad_bar), -1);
  bar = 1;
  m->fail_request(kSelectBar, 1);
  EXPECT_EQ(request(a, kSelectBar, &bar), -1);
  ASSERT_EQ(read_word(a, &v), 0);
  EXPECT_EQ(v, 0xCAFEF00Du);

  // Offsets past the model's bar or off a word boundary move nothing.
  for (std::uint32_t off : {kBarBytes, kBarBytes + 4, 0x12u}) {
    ASSERT_EQ(request(a, kSetOffset, &off), 0);
    EXPECT_EQ(read_word(a, &v), -1) << off;
    EXPECT_EQ(write_word(a, 1), -1) << off;
  }
  close_device(a);
  close_device(b);
  // A descriptor opened again starts over at bar 0.
  a = open_device();
  ASSERT_EQ(read_word(a, &v), 0);
  EXPECT_EQ(v, 0x11111111u);
  close_device(a);
}

// The DTI blocks: a set-all block is kept per port; the output get-all block is the script's
// with the caller's port and size and the driver's magic; the input block comes from its script
// or, in loopback, from the set-all block of the same port with the path trace decoded.
TEST_F(FpgaModelTest, DtiBlocksScriptsAndLoopback) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  Model* m = Model::attach();

  std::uint8_t set[kDtiOutputSetAllSize] = {};
  put_be32(set, 1);
  put_be32(set + 8, 136);
  set[12] = 0x21;
  set[13] = 0x68;
  set[15] = 1;
  set[16] = 0x34;
  put_be32(set + 17, 320170);
  // Path trace: root 192.168.250.11 port 2 version 0, hop mask 0x5, priority 3, clock word, end.
  const std::uint8_t path[] = {1, 4, 192, 168,  250, 11, 2,    1, 2,    7,    1,    0,    0x15, 4, 0,
                               0, 0, 5,   0x16, 1,   3,  0x17, 4, 0x01, 0x01, 0x0a, 0x04, 9,    1, 0};
  put_be32(set + 64, sizeof path);
  std::memcpy(set + 68, path, sizeof path);
  ASSERT_EQ(request(fd, kDtiOutputSetAll, set), 0);
  std::uint8_t kept[kDtiOutputSetAllSize];
  m->dti_setall(1, kept);
  EXPECT_EQ(0, std::memcmp(kept, set, sizeof set));
  EXPECT_EQ(m->dti_setall_count(1), 1u);
  EXPECT_EQ(m->dti_setall_count(0), 0u);

  std::uint8_t script[kDtiOutputGetAllSize] = {};
  put_be32(script, 7);  // the script's port and size words are not what the driver returns
  script[8] = 0x11;
  script[32] = 0x02;
  m->set_dti_output_getall(0, script);
  std::uint8_t get[kDtiOutputGetAllSize] = {};
  put_be32(get + 4, 40);
  ASSERT_EQ(request(fd, kDtiOutputGetAll, get), 0);
  EXPECT_EQ(get_be32(get), 0u);
  EXPECT_EQ(get[8], 0x11);
  EXPECT_EQ(get[32], 0x02);
  EXPECT_EQ(get_be32(get + 36), kDtiOutputGetAllMagic);
  m->set_dti_output_bad_magic(0, true);
  ASSERT_EQ(request(fd, kDtiOutputGetAll, get), 0);
  EXPECT_EQ(get_be32(get + 36), 0u);

  std::uint8_t in[kDtiInputGetAllSize] = {};
  put_be32(in, 1);
  ASSERT_EQ(request(fd, kDtiInputGetAll, in), 0);
  EXPECT_EQ(in[10], 0);  // no script: link down
  EXPECT_EQ(get_be32(in + 96), kDtiInputGetAllMagic);
  m->set_dti_loopback(true);
  ASSERT_EQ(request(fd, kDtiInputGetAll, in), 0);
  EXPECT_EQ(in[8], 0x21);
  EXPECT_EQ(in[9], 0x68);
  EXPECT_EQ(in[10], 1);
  EXPECT_EQ(in[12], 0x34);
  EXPECT_EQ(get_be32(in + 13), 320170u);
  EXPECT_EQ(get_be32(in + 60), 0xC0A8FA0Bu);  // root address
  EXPECT_EQ(get_be32(in + 64), 2u);           // root port
  EXPECT_EQ(get_be32(in + 72), 0u);           // no own address in a root server's trace
  EXPECT_EQ(get_be32(in + 84), 5u);           // hop mask
  EXPECT_EQ(in[88], 3);                       // root priority
  EXPECT_EQ(get_be32(in + 92), 0x01010a04u);  // clock-mode word
  m->set_dti_input_bad_magic(1, true);
  ASSERT_EQ(request(fd, kDtiInputGetAll, in), 0);
  EXPECT_EQ(get_be32(in + 96), 0u);

  put_be32(in, 2);
  EXPECT_EQ(request(fd, kDtiInputGetAll, in), -1);
  put_be32(set, 2);
  EXPECT_EQ(request(fd, kDtiOutputSetAll, set), -1);
  close_device(fd);
}

// The other DTI requests: the download is recorded, the words are kept, the counters reach
// the DTI request numbers.
TEST_F(FpgaModelTest, DtiRequestsAreRecorded) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  Model* m = Model::attach();
  m->reset_counts();
  std::uint32_t state = 9;
  ASSERT_EQ(request(fd, kDtiDownloadState, &state), 0);
  EXPECT_EQ(state, 0u);
  std::vector<std::uint8_t> image(12 + 5 + 76, 0);
  put_be32(image.data(), 5);
  put_be32(image.data() + 4, 2);
  put_be32(image.data() + 8, 30);
  for (int i = 0; i < 5; ++i) {
    image[12 + i] = static_cast<std::uint8_t>(i + 1);
  }
  ASSERT_EQ(request(fd, kDtiDownload, image.data()), 0);
  DtiDownload d = m->dti_download();
  EXPECT_EQ(d.length, 5u);
  EXPECT_EQ(d.word1, 2u);
  EXPECT_EQ(d.word2, 30u);
  EXPECT_EQ(d.checksum, 15u);
  ASSERT_EQ(request(fd, kDtiDownloadState, &state), 0);
  EXPECT_EQ(state, 1u);

  RegAccess w{0x10, 0xAB};
  ASSERT_EQ(request(fd, kDtiRegWrite, &w), 0);
  RegAccess r{0x10, 0};
  ASSERT_EQ(request(fd, kDtiRegRead, &r), 0);
  EXPECT_EQ(r.value, 0xABu);
  RegAccess far{kDtiRegBytes, 0};
  EXPECT_EQ(request(fd, kDtiRegRead, &far), -1);

  for (unsigned req : {kDtiDriverDebug, kDtiJamSync, kDtiGpsSec, kDtiTriggerTime, kDtiActiveInput}) {
    std::uint32_t v = 1000 + req;
    ASSERT_EQ(request(fd, req, &v), 0);
    EXPECT_EQ(m->dti_word(req), 1000 + req);
  }
  m->set_dti_status(0x55);
  std::uint32_t status = 3;
  ASSERT_EQ(request(fd, kDtiStatus, &status), 0);
  EXPECT_EQ(status, 0x55u);
  DtiPortState ps{1, 0};
  m->set_dti_register(0, 0);
  ASSERT_EQ(request(fd, kDtiOutputEnable, &ps), 0);
  EXPECT_EQ(m->dti_output_enable(1), 0u);
  ps = {1, 1};
  ASSERT_EQ(request(fd, kDtiOutputEnable, &ps), 0);
  EXPECT_EQ(m->dti_output_enable(1), 1u);
  EXPECT_EQ(m->request_count(kDtiOutputEnable), 2u);
  EXPECT_EQ(m->request_count(kDtiActiveInput), 1u);
  m->fail_request(kDtiOutputSetAll, 1);
  std::uint8_t set[kDtiOutputSetAllSize] = {};
  EXPECT_EQ(request(fd, kDtiOutputSetAll, set), -1);
  EXPECT_EQ(request(fd, kDtiOutputSetAll, set), 0);
  close_device(fd);
}

// Request 29 returns at the next whole second of the card's clock, or at a tick given by hand.
TEST_F(FpgaModelTest, TickAtTheCardSecondOrByHand) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  {
    VirtualClock clock;
    ScopedClock scoped(clock);
    clock.advance_ms(300);
    ASSERT_EQ(request(fd, kTickWait, nullptr), 0);
    EXPECT_EQ(clock.now_ns() % 1000000000, 0);
    const std::int64_t second = clock.now_ns();
    ASSERT_EQ(request(fd, kTickWait, nullptr), 0);
    EXPECT_EQ(clock.now_ns(), second + 1000000000);
  }
  Model* m = Model::attach();
  m->set_manual_tick(true);
  const std::uint32_t asked = m->request_count(kTickWait);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    (void)request(fd, kTickWait, nullptr);
    returned = true;
  });
  // A tick given before the request is counted is not its tick: wait until it is.
  if (!kit::wait_until([&] { return m->request_count(kTickWait) == asked + 1; }, 10000)) {
    m->set_manual_tick(false);  // the clock's second ends the request, so the thread joins
    waiter.join();
    FAIL() << "the request was never counted";
  }
  timespec pause{0, 20000000};
  nanosleep(&pause, nullptr);
  EXPECT_FALSE(returned.load());
  m->give_tick();
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(m->ticks_given(), 1u);
  close_device(fd);
}

// The card's time of day: it follows the time-of-day clock until set; once set (request 16, or
// by a test at a scale) it runs on from that second, request 29 ends at its next whole second,
// request 44 gives the PTP seconds with their error, which a jam (45) clears; request 20 sets the
// time-valid bit; the other time-of-day words are kept.
TEST_F(FpgaModelTest, TimeOfDayRegisters) {
  int fd = open_device();
  ASSERT_GE(fd, 0);
  Model* m = Model::attach();
  m->set_tod_offset_ns(37000000000);
  std::uint32_t gps = 0;
  ASSERT_EQ(request(fd, kGpsSeconds, &gps), 0);
  const auto expected = static_cast<std::uint32_t>(::time(nullptr) + 37 - kPtpMinusGpsSeconds);
  EXPECT_LE(gps - expected + 1, 2u) << gps << " " << expected;

  std::uint32_t set = 1482796800;
  ASSERT_EQ(request(fd, kSetGpsTime, &set), 0);
  ASSERT_EQ(request(fd, kGpsSeconds, &gps), 0);
  EXPECT_EQ(gps, set);
  m->set_gps_seconds(1000, 10);  // ten seconds to the real second
  EXPECT_EQ(m->gps_scale(), 10.0);
  // Each wait ends at the next whole second: never before it, and not a second later. A card
  // second is a tenth of a real one here, so a test held up between its two reads sees a later
  // second: that bound is judged on a few tries, of which one not held up is enough.
  bool next_second = false;
  for (int attempt = 0; attempt < 5 && !next_second; ++attempt) {
    ASSERT_EQ(request(fd, kTickWait, nullptr), 0);
    ASSERT_EQ(request(fd, kGpsSeconds, &gps), 0);
    const std::uint32_t first = gps;
    EXPECT_GE(first, 1001u);
    ASSERT_EQ(request(fd, kTickWait, nullptr), 0);
    ASSERT_EQ(request(fd, kGpsSeconds, &gps), 0);
    EXPECT_GE(gps, first + 1);
    next_second = gps == first + 1;
  }
  EXPECT_TRUE(next_second) << "each wait ended a second or more past the next whole second";

  GpsPtpSeconds both{};
  m->set_ptp_seconds_error(5);
  ASSERT_EQ(request(fd, kGpsPtpSeconds, &both), 0);
  EXPECT_EQ(both.ptp - both.gps, kPtpMinusGpsSeconds + 5);
  ASSERT_EQ(request(fd, kJamPtpClock, nullptr), 0);
  ASSERT_EQ(request(fd, kGpsPtpSeconds, &both), 0);
  EXPECT_EQ(both.ptp - both.gps, kPtpMinusGpsSeconds);

  m->set_time_status(0x20);
  std::uint32_t one = 1;
  std::uint32_t zero = 0;
  ASSERT_EQ(request(fd, kTimeValidFlag, &one), 0);
  EXPECT_EQ(m->time_status(), 0x24u);
  ASSERT_EQ(request(fd, kTimeValidFlag, &zero), 0);
  EXPECT_EQ(m->time_status(), 0x20u);

  std::uint32_t words[] = {1, 1, 3, 2};
  const unsigned reqs[] = {kPtpLeapIndicator, kSyncWindow, kTodSource, kNtpLeapIndicator};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(request(fd, reqs[i], &words[i]), 0);
    EXPECT_EQ(m->tod_word(reqs[i]), words[i]);
  }
  std::uint8_t valid = 1;
  ASSERT_EQ(request(fd, kLeapValid, &valid), 0);
  EXPECT_EQ(m->tod_word(kLeapValid), 1u);
  ASSERT_EQ(request(fd, kLeapApplied, nullptr), 0);
  EXPECT_EQ(m->request_count(kLeapApplied), 1u);
  close_device(fd);
}

TEST(FpgaDevice, AbsentOnACardWithoutItsDriver) {
  set_card_root("");
  if (access("/dev/fpga_pci", F_OK) == 0) {
    GTEST_SKIP() << "this machine has the driver";
  }
  EXPECT_EQ(open_device(), -1);
}

}  // namespace
}  // namespace plat::fpga
