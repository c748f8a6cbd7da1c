/*
 * Reads one-letter commands from a stream and turns each into requests on a single open FPGA
 * device descriptor. The window commands depend on state kept behind that descriptor: a bar
 * selected once holds for later reads and writes, and an offset is set before each word is moved.
 * The engine commands carry offset and value in one request and use neither. A handler reads its
 * own operands from the same stream, and a bad operand or failed request prints a message without
 * ending the loop.
 */
#include "fpgareg.h"

#include <cstdint>
#include <optional>

#include "menucon.h"
#include "platform/fpga.h"

namespace fpgareg {
namespace {

namespace fpga = plat::fpga;

constexpr const char* kMenu[] = {
    "Select from following:",
    "\tb <bar>          -- select bar (0:bar0, 1:bar1, 2:bar2)",
    "\tr <off>          -- read long word from offset",
    "\tw <off> <val>    -- write long word to offset",
    "\tR <off>          -- read long word from PTP section",
    "\tW <off> <val>    -- write long word to PTP section",
    "\tx                -- exit",
    "\th                -- print this list",
};

void print_menu(std::FILE* out) {
  for (const char* line : kMenu) {
    std::fprintf(out, "%s\n", line);
  }
}

// "b": a bar above 2 (negative ones too, taken as unsigned) goes nowhere.
void select_bar(int fd, std::FILE* in, std::FILE* out) {
  const std::optional<long long> v = menucon::decimal_operand(in);
  if (!v) {
    return;
  }
  const int bar = static_cast<int>(*v);
  // As unsigned, -1 becomes 0xFFFFFFFF, so the one comparison refuses negative bars too, while the
  // message still shows -1.
  std::uint32_t arg = static_cast<std::uint32_t>(bar);
  if (arg > 2) {
    std::fprintf(out, "Invalid bar value %d\n", bar);
    return;
  }
  if (fpga::request(fd, fpga::kSelectBar, &arg) != 0) {
    std::fprintf(out, "Failed select bar%d\n", bar);
  }
}

// "r": the word at the offset of the descriptor's bar (the driver's current one until "b").
void read_window(int fd, std::FILE* in, std::FILE* out) {
  const std::optional<std::uint32_t> off = menucon::hex_operand(in);
  // The 0 is only a filler: without an operand the condition below stops before any request is
  // sent.
  std::uint32_t offset = off.value_or(0);
  std::uint32_t value = 0;
  // The order matters, since read_word takes no offset and relies on the one set just before it.
  if (off && fpga::request(fd, fpga::kSetOffset, &offset) == 0 && fpga::read_word(fd, &value) == 0) {
    std::fprintf(out, "R: 0x%lX: 0x%08lX\n", static_cast<unsigned long>(*off), static_cast<unsigned long>(value));
  } else {
    std::fprintf(out, "R: failed\n");
  }
}

// The value is asked for only after a readable offset, so "w 20" without a value leaves the device
// untouched. The success line repeats the operands; the word is not read back.
void write_window(int fd, std::FILE* in, std::FILE* out) {
  const std::optional<std::uint32_t> off = menucon::hex_operand(in);
  const std::optional<std::uint32_t> value = off ? menucon::hex_operand(in) : std::nullopt;
  std::uint32_t offset = off.value_or(0);
  // A value exists only if the offset did, so testing value alone also makes *off valid below.
  if (value && fpga::request(fd, fpga::kSetOffset, &offset) == 0 && fpga::write_word(fd, *value) == 0) {
    std::fprintf(out, "W: 0x%lX: 0x%08lX\n", static_cast<unsigned long>(*off), static_cast<unsigned long>(*value));
  } else {
    std::fprintf(out, "W: failed\n");
  }
}

// "R" and "W": the packet-engine section through the daemons' word requests.
void read_engine(int fd, std::FILE* in, std::FILE* out) {
  const std::optional<std::uint32_t> off = menucon::hex_operand(in);
  // The request fills in the value field, which starts at 0.
  fpga::RegAccess a{off.value_or(0), 0};
  if (off && fpga::request(fd, fpga::kReadWord, &a) == 0) {
    std::fprintf(out, "R: 0x%X\n", static_cast<unsigned>(a.value));
  } else {
    std::fprintf(out, "R: failed\n");
  }
}

// Offset and value travel together, so the selected bar and its offset play no part.
void write_engine(int fd, std::FILE* in, std::FILE* out) {
  const std::optional<std::uint32_t> off = menucon::hex_operand(in);
  const std::optional<std::uint32_t> value = off ? menucon::hex_operand(in) : std::nullopt;
  fpga::RegAccess a{off.value_or(0), value.value_or(0)};
  if (value && fpga::request(fd, fpga::kWriteWord, &a) == 0) {
    std::fprintf(out, "W: ok\n");
  } else {
    std::fprintf(out, "W: failed\n");
  }
}

}  // namespace

// Returns -1 before the menu if the device does not open; otherwise both "x" and the end of input
// close the descriptor and return 0.
int run(std::FILE* in, std::FILE* out) {
  const int fd = fpga::open_device();
  if (fd < 0) {
    std::fprintf(out, "Cannot open pci device\n");
    std::fflush(out);
    return -1;
  }
  print_menu(out);
  std::fprintf(out, "> ");
  std::fflush(out);
  int c = 0;
  // An int keeps EOF distinct from every character.
  while ((c = std::fgetc(in)) != EOF) {
    switch (c) {
      case 'b':
        select_bar(fd, in, out);
        break;
      case 'r':
        read_window(fd, in, out);
        break;
      case 'w':
        write_window(fd, in, out);
        break;
      case 'R':
        read_engine(fd, in, out);
        break;
      case 'W':
        write_engine(fd, in, out);
        break;
      case 'x':
      case 'X':
        fpga::close_device(fd);
        return 0;
      case 'h':
      case 'H':
        print_menu(out);
        break;
      // The line end after a command lands here and prints the next prompt, so "b 2", which prints
      // nothing itself, shows "> > " with the opening prompt.
      default:
        // A line end or any other character asks for the next command.
        std::fprintf(out, "> ");
        break;
    }
    // Flushed before the next read blocks, so that the operator sees the answer and prompt.
    std::fflush(out);
  }
  fpga::close_device(fd);
  return 0;
}

}  // namespace fpgareg
