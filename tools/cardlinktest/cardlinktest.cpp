/*
 * An interactive console tool that turns single typed characters into calls to the
 * card-communication library. After checking two card ids, run loops over the input: the local id
 * serves status and statistics, the remote id the forwarded data. Most calls discard their
 * results, so only status, statistics and probe data are printed. Sending probe data never
 * returns, while receiving it hands the input to a second thread until a space or the end of
 * input.
 */
#include "cardlinktest.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/thread.h"

namespace cardlinktest {
namespace {

// The keys shown here are matched by hand in the switch of run, so the two must be changed
// together.
constexpr const char* kMenu[] = {
    "Select from following:",
    "\t1\t\t\t-- Register daemon to CCOM",
    "\t2\t\t\t-- Get the IP set from CCOM",
    "\t3\t\t\t-- Setup the IP set to CCOM",
    "\t4\t\t\t-- Get the CCOM status",
    "\t5\t\t\t-- Get the CCOM statistics",
    "\t6\t\t\t-- Forward data without ACK",
    "\t7\t\t\t-- Froward data with ACK ",
    "\t8\t\t\t-- Froward probe #1 data to CLI ",
    "\t9\t\t\t-- Froward probe #2 data to CLI ",
    "\ta\t\t\t-- Receive and print probe #1 data on console ",
    "\tb\t\t\t-- Receive and print probe #2 data on console ",
    "\tx\t\t\t-- exit",
    "\th\t\t\t-- print this list",
};

// The statistics words as printed: words 0-13, then (word 14 is not shown) words 15-18.
struct StatisticsLine {
  // Index into the decoded 32-bit words, not a byte offset. It must stay below kStatisticsWords,
  // as nothing checks it when printing.
  std::size_t word;
  const char* label;
};
constexpr StatisticsLine kStatisticsLines[] = {
    {0, "Local service send message count"},
    {1, "Local service rcv message count"},
    {2, "Local Eth0 send message count"},
    {3, "Local Eth0 rcv message count"},
    {4, "Local Eth1 send message count"},
    {5, "Local Eth1 rcv message count"},
    {6, "Local Eth0 lost connection count"},
    {7, "Local Eth1 lost connection count"},
    {8, "Local Eth0 keep-alive send message count"},
    {9, "Local Eth0 keep-alive rcv message count"},
    {10, "Local Eth1 keep-alive send message count"},
    {11, "Local Eth1 keep-alive rcv message count"},
    {12, "Local IP set switching count"},
    {13, "Local Alarm count"},
    {15, "Probe #1 Received MSG count"},
    {16, "Probe #1 Sent MSG count"},
    {17, "Probe #2 Received MSG count"},
    {18, "Probe #2 Sent MSG count"},
};
constexpr std::size_t kStatisticsWords = CCOM_STATISTICS_SIZE / 4;

constexpr std::uint8_t kTestDaemon = 5;
constexpr const char* kTestPath = "./tmp/.app-service";
// A character array without a closing zero, so sizeof gives exactly the 14 bytes to send.
constexpr char kTestPayload[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n'};
constexpr const char* kFloodTexts[2] = {
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDDDDDD"
    "D"
    "DDDDDDDDDEEEEEEEEEEEEEE\n",
    "111111111111111111111111111111112222222222222222222222222222222222333333333333333333333333333344444444444444444444"
    "4"
    "44444444455555555555555\n",
};
constexpr int kFloodPauseUs = 200;
constexpr int kReceivePriority = 62;
// The keyboard thread sits above the receive loop, so a typed space is always taken.
constexpr int kKeyboardPriority = kReceivePriority + 1;
// Keeps the keyboard thread, which runs above the receive loop, from holding the processor when
// much input is waiting.
constexpr int kKeyPauseMs = 2;
constexpr int kDisableWaitMs = 2000;
// A receive that brought nothing (no daemon, or its connection closed) waits this long before
// the next one, so the loop at real-time priority never spins.
constexpr int kIdleReceiveMs = 10;

void print_menu(std::FILE* out) {
  for (const char* line : kMenu) {
    std::fprintf(out, "%s\n", line);
  }
}

// A card id 0-2 given as a decimal number.
std::optional<std::uint8_t> card_id(const char* text) {
  // strtol sets errno only on failure, so an old value has to be cleared first. Empty text,
  // trailing characters and numbers outside 0-2 are all refused: "2" is accepted, "3" and "1x" are
  // not.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 2) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

// Sends numbered lines on probe 1 or 2 until the process is ended. The probe number picks the text
// at index probe - 1, so any other number would read outside the array.
[[noreturn]] void flood(int probe) {
  char text[256];
  for (int count = 0;; ++count) {
    // snprintf returns the full length even when it cuts the text, so n is a valid byte count only
    // while the line fits. The present texts with their counter do; a longer one needs a larger
    // buffer. The closing zero is not sent.
    const int n = std::snprintf(text, sizeof text, "%d:%s", count, kFloodTexts[probe - 1]);
    (void)ccom_forward_probe(CCOM_DAEMON_PROBE, static_cast<std::uint8_t>(probe), text, n);
    plat::sleep_us(kFloodPauseUs);
  }
}

// Prints what arrives on a probe channel until the operator types a space (or the input ends:
// no space can come any more).
void receive_probe(int probe, std::FILE* in, std::FILE* out) {
  (void)plat::set_current_priority(kReceivePriority, "cardlinktest");
  // Carries the latest key from the keyboard thread to the receive loop. That thread ends at the
  // space, so no later key can overwrite it.
  std::atomic<int> last{0};
  pthread_t keyboard{};
  // The thread borrows this function's locals and reads the same input as run. It must therefore
  // be joined before returning, or it would use dead variables and compete for the next command.
  const bool started = plat::start_thread(
      "cardlinktest keyboard", kKeyboardPriority,
      [&] {
        for (;;) {
          const int c = std::fgetc(in);
          last.store(c == EOF ? ' ' : c);
          if (c == EOF || c == ' ') {
            return;
          }
          plat::sleep_ms(kKeyPauseMs);
        }
      },
      false, &keyboard);
  if (!started) {
    return;
  }
  (void)ccom_probe_disable(probe);
  // The keyboard thread is already running, so a space typed during this wait is kept and the loop
  // below is then skipped.
  plat::sleep_ms(kDisableWaitMs);
  std::uint8_t buffer[CCOM_PROBE_BLOCK_SIZE];
  // The key is looked at only between receives, so a space takes effect once the current
  // ccom_get_probe_data call has returned.
  while (last.load() != ' ') {
    std::memset(buffer, 0, sizeof buffer);
    std::int32_t length = 0;
    // Both tests matter: a successful call may still bring no bytes, and that case must take the
    // pause as well.
    if (ccom_get_probe_data(probe, buffer, &length) == 0 && length > 0) {
      print_probe_record(buffer, length, out);
      std::fflush(out);
    } else {
      plat::sleep_ms(kIdleReceiveMs);
    }
  }
  (void)ccom_probe_disable(probe);
  // The loop ends only after the thread has stored its final space, so this join has next to
  // nothing to wait for.
  pthread_join(keyboard, nullptr);
}

void print_statistics(std::uint8_t local, std::FILE* out) {
  std::uint8_t record[CCOM_STATISTICS_SIZE] = {};
  // A record the daemon did not send is not shown: zeros would read as counts.
  if (ccom_get_statistic(local, record) != 0) {
    return;
  }
  std::fputs(statistics_text(record).c_str(), out);
}

}  // namespace

// Decodes the record as big-endian 32-bit words and prints the chosen ones by label. Bytes 00 00
// 01 02 appear as 258. The span's fixed size makes a record of the wrong length a compile error
// wherever the size is known.
std::string statistics_text(std::span<const std::uint8_t, CCOM_STATISTICS_SIZE> record) {
  std::uint32_t words[kStatisticsWords] = {};
  plat::BeReader r(record);
  // There are as many words as whole groups of four bytes in the record, so these reads can't run
  // past its end.
  for (std::uint32_t& w : words) {
    r.u32(w);
  }
  std::string s;
  char line[128];
  std::snprintf(line, sizeof line, "Local statistic info,  data length: %d \n", static_cast<int>(record.size()));
  s += line;
  for (const StatisticsLine& l : kStatisticsLines) {
    // Labels are padded to 48 columns to line up the numbers. Even with the longest number the
    // line stays well under 128 characters.
    std::snprintf(line, sizeof line, "%-48s- %d \n", l.label, static_cast<int>(words[l.word]));
    s += line;
  }
  return s;
}

// Prints at most length bytes, limited to the buffer, and a negative length counts as zero. The
// precision in the format means no closing zero is needed, but output still stops at the first
// zero byte: "ab", zero, "cd" prints only "ab".
void print_probe_record(std::span<const std::uint8_t> buffer, std::int32_t length, std::FILE* out) {
  const std::size_t n = std::min(buffer.size(), static_cast<std::size_t>(length > 0 ? length : 0));
  std::fprintf(out, "%.*s", static_cast<int>(n), reinterpret_cast<const char*>(buffer.data()));
}

// Takes its streams as arguments, so it can be driven from files as well as a terminal. It returns
// 0 on each path, wrong arguments included, so the exit status tells nothing about success.
int run(int argc, const char* const* argv, std::FILE* in, std::FILE* out) {
  const char* name = argc > 0 ? argv[0] : "cardlinktest";
  print_menu(out);
  std::fprintf(out, "> ");
  if (argc < 3) {
    std::fprintf(out, "Usage : %s local_card_id remote_card_id  (0: IMC, 1: IOC1, 2: IOC2)\n", name);
    return 0;
  }
  const std::optional<std::uint8_t> local = card_id(argv[1]);
  if (!local) {
    std::fprintf(out, "Usage : %s local_card_id remote_card_id  (0: IMC, 1: IOC1, 2: IOC2) \n", name);
    return 0;
  }
  const std::optional<std::uint8_t> remote = card_id(argv[2]);
  if (!remote) {
    std::fprintf(out, "Usage : %s local_card_id remote_card_id  (0: IMC, 1: IOC1, 2: IOC2)\n", name);
    return 0;
  }
  // Shows the menu and prompt before the first read blocks.
  std::fflush(out);
  std::uint8_t result = 0;
  // An int, not a char, so that EOF stays distinct from every input byte.
  int c = 0;
  while ((c = std::fgetc(in)) != EOF) {
    switch (c) {
      case '1':
        (void)ccom_register(kTestDaemon, kTestPath, &result);
        break;
      case '2':
        (void)ccom_get_ipaddr_set(&result);
        break;
      // Requests set 1 and then set 2, so set 2 is the last one asked for.
      case '3':
        (void)ccom_set_ipaddr_set(1, &result);
        (void)ccom_set_ipaddr_set(2, &result);
        break;
      case '4': {
        // If the call fails without writing a status, the line shows ff.
        std::uint8_t status = 0xFF;
        (void)ccom_get_status(*local, &status);
        std::fprintf(out, "Status : %x \n", status);
        break;
      }
      case '5':
        print_statistics(*local, out);
        break;
      case '6':
        (void)ccom_forward(*remote, kTestDaemon, kTestPayload, sizeof kTestPayload, &result);
        break;
      case '7':
        (void)ccom_forward_ack(*remote, kTestDaemon, kTestPayload, sizeof kTestPayload, &result);
        break;
      case '8':
      case '9':
        std::fflush(out);
        // '8' gives probe 1 and '9' gives probe 2. No break follows because flood never returns.
        flood(c - '7');
      case 'a':
      case 'b':
        std::fflush(out);
        // 'a' gives probe 1 and 'b' gives probe 2. Keys typed while receiving are consumed there
        // and don't run as commands.
        receive_probe(c - 'a' + 1, in, out);
        break;
      case 'x':
      case 'X':
        return 0;
      case 'h':
      case 'H':
        print_menu(out);
        break;
      default:
        // A line end or any other character asks for the next command.
        std::fprintf(out, "> ");
        break;
    }
    std::fflush(out);
  }
  // The end of the input leaves the tool just as x does.
  return 0;
}

}  // namespace cardlinktest
