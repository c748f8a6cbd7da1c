/*
 * Reads the input one character at a time; a command key mostly leads to one library call, whose
 * result is printed, or "Command not executed" when the call returns nonzero. No state is kept
 * between commands. Only keys 2 and 6 read on for a number, and the line end after a command falls
 * to the default case, which prints the next prompt.
 */
#include "todcli.h"

#include <cstdint>
#include <optional>

#include "korv_clock.h"
#include "menucon.h"

namespace todcli {
namespace {

constexpr const char* kMenu[] = {
    "Select from following:",
    "\t1        -- get TOD source",
    "\t2 <tod>  -- set TOD source (0:GPS,1:SYS)",
    "\t3        -- get sys time",
    "\t4        -- set time offset",
    "\t5        -- get leap sec",
    "\t6 <sec>  -- set leap sec",
    "\t7        -- get leap pending",
    "\t8        -- request imc to sync ioc time",
    "\t9        -- get system holdver time",
    "\tx        -- exit",
    "\th        -- print this list",
};

constexpr const char* kNotExecuted = "Command not executed\n";
constexpr std::uint32_t kMaxTodSource = 4;  // the sources the library takes

void print_menu(std::FILE* out) {
  for (const char* line : kMenu) {
    std::fprintf(out, "%s\n", line);
  }
}

// Valid data adds no text, but the callers' formats keep the space before it, so a valid count of
// 37 prints as "37 " before the line end.
const char* validity(std::uint8_t valid) { return valid != 0 ? "" : "(not validated)"; }

// A setter's result: nothing when it went out.
void report(int rc, std::FILE* out) {
  if (rc != 0) {
    std::fprintf(out, "%s", kNotExecuted);
  }
}

void get_source(std::FILE* out) {
  std::uint32_t source = 0;
  if (clk_get_tod_source(&source) != 0) {
    std::fprintf(out, "%s", kNotExecuted);
    return;
  }
  std::fprintf(out, "TOD source: %d\n", static_cast<int>(source));
}

// "2 n": a source the library does not take is refused here, before anything is sent.
void set_source(std::FILE* in, std::FILE* out) {
  const std::optional<long long> n = menucon::decimal_operand(in);
  // An empty result must be ruled out before *n is read, and a negative number before the cast
  // below, which would turn -1 into 4294967295.
  if (!n || *n < 0 || *n > kMaxTodSource) {
    std::fprintf(out, "Invalid TOD source selection\n");
    return;
  }
  report(clk_set_tod_source(static_cast<std::uint32_t>(*n)), out);
}

void get_time(std::FILE* out) {
  // The call is given no buffer size, so text must have room for all the library writes;
  // 2023-11-14 22:13:20 needs 20 bytes with its terminator.
  char text[32] = {};
  std::uint8_t valid = 0;
  if (clk_get_sys_time(text, &valid) != 0) {
    std::fprintf(out, "%s", kNotExecuted);
    return;
  }
  std::fprintf(out, "IOC time: %s %s\n", text, validity(valid));
}

void get_leap(std::FILE* out) {
  std::uint8_t leap = 0;
  std::uint8_t valid = 0;
  if (clk_get_leap_sec(&leap, &valid) != 0) {
    std::fprintf(out, "%s", kNotExecuted);
    return;
  }
  std::fprintf(out, "Leap sec: %d %s\n", leap, validity(valid));
}

// "6 n": the low byte of the number goes to the daemon; a word that is no number sends nothing.
void set_leap(std::FILE* in, std::FILE* out) {
  const std::optional<long long> n = menucon::decimal_operand(in);
  if (!n) {
    return;
  }
  // 300 is 0x12C, so 0x2C (44) goes out; -1 goes out as 255.
  report(clk_set_leap_sec_from_user(static_cast<std::uint8_t>(*n & 0xFF)), out);
}

void get_pending(std::FILE* out) {
  std::int8_t pending = 0;
  char date[48] = {};
  if (clk_get_leap_sec_corr(&pending, date) != 0) {
    std::fprintf(out, "%s", kNotExecuted);
    return;
  }
  // The sign tells an added second from a removed one, hence the signed type and %+d, which prints
  // 1 as +1.
  if (pending != 0) {
    std::fprintf(out, "%+d second will occur at end of %s\n", pending, date);
  } else {
    std::fprintf(out, "No lead second pending\n");
  }
}

void get_holdover(std::FILE* out) {
  std::uint32_t holdover = 0;
  if (clk_get_holdover_time(&holdover) != 0) {
    std::fprintf(out, "%s", kNotExecuted);
    return;
  }
  std::fprintf(out, "Holdover time: %ld seconds\n", static_cast<long>(holdover));
}

}  // namespace

int run(std::FILE* in, std::FILE* out) {
  print_menu(out);
  std::fprintf(out, "> ");
  std::fflush(out);
  int c = 0;
  // c is an int so that EOF stays distinct from every byte value, 0xFF included.
  while ((c = std::fgetc(in)) != EOF) {
    switch (c) {
      case '1':
        get_source(out);
        break;
      case '2':
        set_source(in, out);
        break;
      case '3':
        get_time(out);
        break;
      case '4':
        std::fprintf(out, "Not supported yet\n");
        break;
      case '5':
        get_leap(out);
        break;
      case '6':
        set_leap(in, out);
        break;
      case '7':
        get_pending(out);
        break;
      case '8':
        report(clk_req_time_sync(), out);
        break;
      case '9':
        get_holdover(out);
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
    // The prompt has no line end, so without this flush it could stay in the buffer while fgetc
    // waits for the operator.
    std::fflush(out);
  }
  return 0;
}

}  // namespace todcli
