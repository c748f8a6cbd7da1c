/*
 * Gives text menus their prompts, number and word input, result pauses and once-a-second monitor
 * loops over a pair of streams. Console methods share ended_: once the input has ended, the
 * reading methods return nothing and menu_loop() stops, so nested menus unwind without further
 * reads. Input that merely fails to convert costs its line and leaves the console usable. The
 * operand readers at the end work on a bare stream and keep no such state.
 */
#include "menucon.h"

#include <sys/select.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "platform/clock.h"

namespace menucon {

// Flushes on each call, because prompts end without a newline and would otherwise stay in the
// buffer while the menu waits.
void Console::print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out_, fmt, ap);
  va_end(ap);
  std::fflush(out_);
}

// Takes the result of the failed scan. For "abc" read as a number that is 0: the message is
// printed, the rest of the line is dropped and the next read starts on the following line. End of
// input sets ended_ instead.
void Console::fail_input(int scanned) {
  print("%s", kInputFailed);
  if (scanned == EOF || std::feof(in_)) {
    ended_ = true;
    return;
  }
  // Drop the rest of the line that did not convert, so it is not read again and again.
  int ch = std::fgetc(in_);
  while (ch != EOF && ch != '\n') {
    ch = std::fgetc(in_);
  }
  if (ch == EOF) {
    ended_ = true;
  }
}

// The caller must match value to the conversion in fmt, as a void pointer leaves nothing for the
// compiler to check.
bool Console::convert(const char* fmt, void* value) {
  if (ended_) {
    return false;
  }
  std::fflush(out_);
  const int n = std::fscanf(in_, fmt, value);
  if (n == 1) {
    return true;
  }
  fail_input(n);
  return false;
}

std::optional<int> Console::number() {
  int v = 0;
  return convert("%d", &v) ? std::optional<int>(v) : std::nullopt;
}

std::optional<std::uint32_t> Console::unsigned_number() {
  unsigned v = 0;
  return convert("%u", &v) ? std::optional<std::uint32_t>(v) : std::nullopt;
}

// Consumes the whole word but keeps only its first characters: with keep at 3, "abcdef" gives
// "abc" and nothing of it is left for the next read. short_word() differs here, as its scan leaves
// "def" in the input.
std::optional<std::string> Console::word(std::size_t keep) {
  if (ended_) {
    return std::nullopt;
  }
  std::fflush(out_);
  int ch = std::fgetc(in_);
  while (ch != EOF && std::isspace(ch)) {
    ch = std::fgetc(in_);
  }
  if (ch == EOF) {
    fail_input(EOF);
    return std::nullopt;
  }
  std::string w;
  while (ch != EOF && !std::isspace(ch)) {
    if (w.size() < keep) {
      w.push_back(static_cast<char>(ch));
    }
    ch = std::fgetc(in_);
  }
  if (ch != EOF) {
    // The separator goes back so that pause() still finds the newline after a word, as it does
    // after a number.
    std::ungetc(ch, in_);
  }
  return w;
}

std::optional<std::string> Console::short_word(int max) {
  char buf[64] = {};
  char fmt[16];
  // The width is held between 1 and 63, which with the terminating zero fills buf at most: a max
  // of 100 builds "%63s".
  std::snprintf(fmt, sizeof fmt, "%%%ds", max < 1 ? 1 : (max > 63 ? 63 : max));
  if (!convert(fmt, buf)) {
    return std::nullopt;
  }
  return std::string(buf);
}

std::optional<int> Console::ask(const char* prompt) {
  print("%s", prompt);
  return number();
}

std::optional<std::uint32_t> Console::ask_unsigned(const char* prompt) {
  print("%s", prompt);
  return unsigned_number();
}

std::optional<int> Console::choose(const std::string& banner, std::span<const char* const> rows) {
  print("%s", banner.c_str());
  for (const char* row : rows) {
    print("%s\n", row);
  }
  print("    Select: ");
  return number();
}

// The banner is built anew each round, so it can show values that the last choice changed. A
// number outside 1 to last leaves the menu.
void Console::menu_loop(const std::function<std::string()>& banner, std::span<const char* const> rows, int last,
                        const std::function<void(int)>& choice) {
  while (!ended_) {
    const std::optional<int> key = choose(banner(), rows);
    if (!key) {
      // Input that did not convert shows the menu again, while ended input is caught by the loop
      // condition.
      continue;
    }
    if (*key < 1 || *key > last) {
      return;
    }
    choice(*key);
  }
}

void Console::item(int rc, const std::function<void()>& line, const char* error) {
  if (rc == 0) {
    line();
  } else {
    print("%s\n", error);
  }
}

// Tells whether the key has a row, not whether the call was made: it is true even when the prompt
// got no number. Among rows with the same key the first one wins.
bool value_row(Console& c, std::span<const ValueRow> rows, int key, std::uint16_t port) {
  for (const ValueRow& row : rows) {
    if (row.key == key) {
      if (auto v = c.ask(row.prompt)) {
        c.result(row.call(port, *v));
      }
      return true;
    }
  }
  return false;
}

void Console::result(int rc) {
  print(rc == 0 ? "\nCommand successful! " : "\nCommand error!!! ");
  pause();
}

// Reads two characters because the newline after the last answer is still unread: the first read
// takes it, and the second waits for the operator's Enter.
void Console::pause() {
  std::fflush(out_);
  if (std::fgetc(in_) == EOF) {
    ended_ = true;
    if (style_ == PauseStyle::kReportEof) {
      print("Failed to getchar (0)\n");
    }
  }
  print("\n\n>>>>>>>>>>>>>>>>  Press Enter to continue  <<<<<<<<<<<<<<<<<");
  if (std::fgetc(in_) == EOF) {
    ended_ = true;
    if (style_ == PauseStyle::kReportEof) {
      print("Failed to getchar (1)\n");
    }
  }
}

void Console::time_line() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  // Microseconds are padded to six digits, so 5 of them print as .000005.
  print("Time: %d.%06u\n", static_cast<int>(tv.tv_sec), static_cast<unsigned>(tv.tv_usec));
}

bool Console::key_pressed() {
  const int fd = fileno(in_);
  if (ended_ || fd < 0) {
    // Counts as a key, so monitor() stops at once on ended input or on a stream without a
    // descriptor, such as a memory stream.
    return true;
  }
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval zero{};
  // The zero timeout makes this a poll. End of input counts as ready, and an error result also
  // reads as a key and ends the monitoring.
  return ::select(fd + 1, &set, nullptr, nullptr, &zero) != 0;
}

// The key is tested before the first round, so the body may not run at all. It is not consumed
// here and stays for the next read.
void Console::monitor(const std::function<void()>& body) {
  while (!key_pressed()) {
    body();
    plat::sleep_ms(1000);
  }
}

std::string name_of(std::span<const char* const> table, long long value) {
  // With four names, 3 gives the last one and 4 gives "Unknown (4)".
  if (value >= 0 && static_cast<unsigned long long>(value) < table.size()) {
    return table[static_cast<std::size_t>(value)];
  }
  return "Unknown (" + std::to_string(value) + ")";
}

std::optional<std::string> operand_word(std::FILE* in) {
  constexpr std::size_t kKeep = 64;  // longer words are no number of these tools anyway
  int c = std::fgetc(in);
  while (c != EOF && std::isspace(c)) {
    c = std::fgetc(in);
  }
  if (c == EOF) {
    return std::nullopt;
  }
  std::string word;
  while (c != EOF && !std::isspace(c)) {
    if (word.size() < kKeep) {
      word.push_back(static_cast<char>(c));
    }
    c = std::fgetc(in);
  }
  if (c != EOF) {
    std::ungetc(c, in);
  }
  return word;
}

std::optional<long long> decimal_operand(std::FILE* in) {
  const std::optional<std::string> w = operand_word(in);
  if (!w) {
    return std::nullopt;
  }
  // Overflow is reported only through errno, which a successful conversion does not reset.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(w->c_str(), &end, 10);
  // The whole word must convert, so "12x" is refused, yet it has been consumed from the input.
  if (errno != 0 || end == w->c_str() || *end != '\0') {
    return std::nullopt;
  }
  return v;
}

std::optional<std::uint32_t> hex_operand(std::FILE* in) {
  const std::optional<std::string> w = operand_word(in);
  // strtoull() accepts a sign and negates the value, so "-FFFFFFFFFFFFFFFF" would otherwise pass
  // as 1.
  if (!w || w->empty() || (*w)[0] == '-' || (*w)[0] == '+') {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(w->c_str(), &end, 16);
  // The conversion is 64 bits wide, so 1FFFFFFFF converts without an error and only the last test
  // refuses it. A leading 0x is accepted in base 16.
  if (errno != 0 || end == w->c_str() || *end != '\0' || v > 0xFFFFFFFFull) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

void list_table(Console& c, std::span<const char* const> table, const char* suffix, std::size_t count) {
  // The table's size limits a larger count, so it is never read past its end.
  for (std::size_t i = 0; i < count && i < table.size(); ++i) {
    c.print(" %d = %s%s", static_cast<int>(i), table[i], suffix);
  }
}

}  // namespace menucon
