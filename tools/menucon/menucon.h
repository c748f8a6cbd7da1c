// The console conventions that the operator menus (ptpmenu, ntpmenu, ssmmenu) share: reading a
// choice or a value, the result line after a call, the "Press Enter to continue" pause, the time
// line, the key-pressed test of the monitor loops, and the name tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace menucon {

// How the pause reports an end of input: ptpmenu prints "Failed to getchar (N)", the NTP and
// SyncE menus print nothing.
enum class PauseStyle { kReportEof, kQuiet };

class Console {
 public:
  Console(std::FILE* in, std::FILE* out, PauseStyle style) : in_(in), out_(out), style_(style) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  std::FILE* out() const { return out_; }
  void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // One number ("%d" / "%u"). Input that does not convert prints the input-check message and
  // drops the rest of its line; the end of input prints it too and ends the tool (ended()). No
  // value comes back in either case, so the caller sends nothing.
  std::optional<int> number();
  std::optional<std::uint32_t> unsigned_number();
  // One whitespace-separated word; at most `keep` characters of it are kept, the rest of the
  // word is read and dropped ("%4s" keeps the rest for the next read: see short_word).
  std::optional<std::string> word(std::size_t keep);
  // A word of at most `max` characters as "%<max>s" reads it: a longer word leaves its tail in
  // the input.
  std::optional<std::string> short_word(int max);

  // The prompt, then one number.
  std::optional<int> ask(const char* prompt);
  std::optional<std::uint32_t> ask_unsigned(const char* prompt);

  // A menu: the banner, the rows one per line, "    Select: ", then the choice (empty when it
  // did not convert).
  std::optional<int> choose(const std::string& banner, std::span<const char* const> rows);

  // Shows a menu (the banner is made afresh each time) until a choice outside 1..last or the end
  // of input ends it; `choice` runs each chosen row. A choice that does not convert shows the
  // menu again.
  void menu_loop(const std::function<std::string()>& banner, std::span<const char* const> rows, int last,
                 const std::function<void(int)>& choice);

  // One line of a summary: `line` when the call returned 0, else the item's error line.
  void item(int rc, const std::function<void()>& line, const char* error);

  // True once the input has ended: the menus return.
  bool ended() const { return ended_; }

  // "\nCommand successful! " for 0, else "\nCommand error!!! ", then the pause.
  void result(int rc);
  void pause();
  // "Time: <seconds>.<microseconds>" of the wall clock.
  void time_line();
  // Input is waiting on the input (nothing is read). An input that has ended or that is no
  // terminal or pipe (no descriptor) counts as a key, so a monitor loop never runs on for ever.
  bool key_pressed();
  // Runs `body` until a key is pressed, one card-clock second between runs.
  void monitor(const std::function<void()>& body);

 private:
  bool convert(const char* fmt, void* value);
  void fail_input(int scanned);

  std::FILE* in_;
  std::FILE* out_;
  PauseStyle style_;
  bool ended_ = false;
};

// A menu row that reads one number and passes it to one call with the port.
struct ValueRow {
  int key;
  const char* prompt;
  int (*call)(std::uint16_t port, int value);
};

// Runs the row of `key` (prompt, number, call, result line); false when the table has none.
bool value_row(Console& c, std::span<const ValueRow> rows, int key, std::uint16_t port);

// The time-source and oscillator names of the NTP and SyncE menus (index = value).
inline constexpr const char* kTimeSourceNames[] = {
    "Keep current setting", "Atomic", "GPS", "Radio", "PTP", "NTP", "HandSet", "Other", "InternalOsc"};
inline constexpr const char* kOscillatorNames[] = {"Keep current setting", "Quartz", "Rubidium"};

// The name of a value in a table indexed by value; "Unknown (<value>)" outside it.
std::string name_of(std::span<const char* const> table, long long value);

// Prints a table as " %d = %s" + suffix per entry, from `first` on (the menus list their
// choices this way).
void list_table(Console& c, std::span<const char* const> table, const char* suffix, std::size_t count);

// Operands of the one-key tools (fpgareg, todcli): the next whitespace-separated word (line ends
// skipped), its end left in the input so that the key loop sees the line end. Empty at the end
// of input, or when the word is not wholly a number: the command then sends nothing.
std::optional<std::string> operand_word(std::FILE* in);
// A decimal number, sign allowed (the range of long long).
std::optional<long long> decimal_operand(std::FILE* in);
// A hexadecimal number of at most 32 bits, "0x" allowed.
std::optional<std::uint32_t> hex_operand(std::FILE* in);

// The input-check message.
inline constexpr const char* kInputFailed = "\n Input failed conversion or EOF!\n";

}  // namespace menucon
