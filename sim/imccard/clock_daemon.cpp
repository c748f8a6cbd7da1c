/*
 * Takes one message from each socket connection, logs it and sends scripted answers to the chosen
 * I/O cards. serve_clock drives the loop, and clock_exchange joins the recording, the reading of
 * the script and the building of the answers. clock_answers and parse_clock_script touch no files
 * or sockets, so tests can call them directly. No state is kept between messages, so an edit to
 * the script counts from the next message on.
 */
#include "clock_daemon.h"

#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <sstream>

#include "korv_ccom.h"
#include "korv_clock_wire.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

namespace imccard {

ClockScript parse_clock_script(const std::string& text) {
  ClockScript s;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string key;
    long long a = 0;
    // A line without a key and a number is skipped, and an unknown key has no effect, so such
    // lines leave the defaults or earlier values in place.
    if (!(f >> key >> a)) {
      continue;
    }
    if (key == "tai-utc") {
      s.tai_utc = static_cast<int>(a);
    } else if (key == "valid") {
      s.valid = static_cast<int>(a);
    } else if (key == "source") {
      s.source = static_cast<int>(a);
    } else if (key == "silent") {
      s.silent = a != 0;
    } else if (key == "leap") {
      long long second = 0;
      // Both numbers must be there, or the leap is dropped whole.
      if (f >> second) {
        s.leap_pending = static_cast<int>(a);
        s.leap_second = static_cast<std::uint32_t>(second);
      }
    }
  }
  return s;
}

std::vector<std::vector<std::uint8_t>> clock_answers(std::span<const std::uint8_t> msg, const ClockScript& script) {
  using namespace todd_wire;
  std::vector<std::vector<std::uint8_t>> out;
  if (msg.empty() || script.silent) {
    return out;
  }
  std::array<std::uint8_t, kCorrectionSize> buf{};
  // Copies the first n bytes out, so buf can be reused for the next message.
  auto add = [&](std::size_t n) { out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)); };
  if (msg[0] == kImcTimeSync) {
    add(encode_query(kSyncWindowOpen, buf));
  } else if (msg[0] == kUpdateConfig) {
    // The offset three times: a card takes a new one from the third differing message in a row.
    for (int i = 0; i < 3; ++i) {
      // TAI is 19 seconds ahead of GPS time, so the default 37 gives 18, sent as 0x12.
      add(encode_byte_pair(kForwardLeapSec, static_cast<std::uint8_t>(script.tai_utc - 19),
                           static_cast<std::uint8_t>(script.valid), buf));
    }
    // A leap second of 0 means that no leap is scripted.
    if (script.leap_second != 0) {
      const LeapCorrection c{static_cast<std::int8_t>(script.leap_pending), static_cast<std::uint8_t>(script.source),
                             script.leap_second};
      add(encode_correction(c, buf, kImcLeapSecCorr));
    }
    add(encode_query(kUpdateConfigDone, buf));
  }
  return out;
}

namespace {

std::string read_text(const std::string& path) {
  std::string text;
  // A file that cannot be opened gives empty text, which parses to the default script.
  if (std::FILE* f = std::fopen(path.c_str(), "re")) {
    char chunk[512];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
      text.append(chunk, n);
    }
    std::fclose(f);
  }
  return text;
}

void record(std::span<const std::uint8_t> msg, const std::string& root) {
  std::FILE* f = std::fopen((root + kClockRecordPath).c_str(), "ae");
  if (f == nullptr) {
    return;
  }
  for (std::size_t i = 0; i < msg.size(); ++i) {
    std::fprintf(f, i == 0 ? "%02X" : " %02X", msg[i]);
  }
  std::fprintf(f, "\n");
  std::fclose(f);
}

}  // namespace

std::vector<std::vector<std::uint8_t>> clock_exchange(std::span<const std::uint8_t> msg, const std::string& root) {
  // Recording comes first and does not depend on the script, so messages that get no answer are
  // logged too.
  record(msg, root);
  return clock_answers(msg, parse_clock_script(read_text(root + kClockScriptPath)));
}

void serve_clock(plat::UniqueFd listener, std::string iocs) {
  for (;;) {
    plat::UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    if (!conn) {
      continue;
    }
    std::array<std::uint8_t, 100> buf{};
    const ssize_t n = plat::recv_some(conn.get(), buf, 2000);
    conn.reset();
    if (n <= 0) {
      continue;
    }
    const std::span<const std::uint8_t> msg(buf.data(), static_cast<std::size_t>(n));
    for (const std::vector<std::uint8_t>& answer : clock_exchange(msg, plat::card_root())) {
      // One answer goes to the cards present before the next is sent, which keeps the order for
      // each card. A failed forward is ignored and does not hold up the rest.
      for (std::uint8_t card : {1, 2}) {
        if (iocs.find(static_cast<char>('0' + card)) == std::string::npos) {
          continue;
        }
        std::uint8_t result = 0;
        (void)ccom_forward(card, kClockDaemonId, answer.data(), static_cast<int>(answer.size()), &result);
      }
    }
  }
}

}  // namespace imccard
