#include "paramcli.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <span>

#include "korv_istate.h"
#include "platform/codec.h"

namespace paramcli {
namespace {

constexpr std::size_t kWordMax = 127;  // an input word longer than this is cut

struct StatusRow {
  std::uint8_t status;
  const char* set;
  const char* get;   // nullptr: as status 0
  const char* test;  // nullptr: as status 0
};

constexpr StatusRow kStatusRows[] = {
    {1, "Action succeed", "Action only", "Action succeed"},
    {2, "Invalid Id", "Invalid Id", "Invalid Id"},
    {3, "Invalid index", "Invalid index", "Invalid index"},
    {4, "IMC not presend", "IMC not presend", "IMC not presend"},
    {5, "IMC not respond", "IMC not respond", "IMC not respond"},
    {6, "Upgradeing, command ignored", "Upgradeing, command ignored", "Upgradeing, command ignored"},
    {7, "Invalid value", "Invalid value", "Invalid value"},
    {8, "Function not allowed in this context", "Function not allowed in this context",
     "Function not allowed in this context"},
    {10, "Action failed", "Cannot access parameter", nullptr},
    {11, "Same value", nullptr, nullptr},
    {12, "Space full", nullptr, nullptr},
    {13, "Entry not found", nullptr, nullptr},
    {14, "Read only", nullptr, nullptr},
    {15, "Function not supported", nullptr, nullptr},
    {17, "Not allowed when the Packet Service Extended Mode is enabled", nullptr, nullptr},
    {18, "Action failed in the Packet Service Extended Mode is enabled", nullptr, nullptr},
    {19, "The holdover-exceeded command is not allowed while the system is in holdover", nullptr, nullptr},
    {20, "GPS Not Installed", nullptr, nullptr},
    {21, "GNSS over 2-RF", nullptr, nullptr},
};

constexpr const char* kMenu[] = {
    "Select from following:",
    "\t1 <id> <ind1> <ind2> <ind3> <value> -- set param",
    "\t2 <id> <ind1> <ind2> <ind3>         -- get param",
    "\t3 <id> <ind1> <ind2> <ind3> <value> -- test param",
    "\t4               -- get card name",
    "\tl <proc>        -- list istate param (0:imc, 1:ioc, 2:rte)",
    "\tx               -- exit",
    "\th               -- print this list",
};

void appendf(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& s, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) {
    s.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  }
}

// The next whitespace-separated word of the input, cut to kWordMax characters.
bool read_word(std::FILE* in, std::string& word) {
  word.clear();
  int c = std::fgetc(in);
  while (c != EOF && std::isspace(c)) {
    c = std::fgetc(in);
  }
  if (c == EOF) {
    return false;
  }
  while (c != EOF && !std::isspace(c)) {
    if (word.size() < kWordMax) {
      word.push_back(static_cast<char>(c));
    }
    c = std::fgetc(in);
  }
  if (c != EOF) {
    std::ungetc(c, in);
  }
  return true;
}

bool read_number(std::FILE* in, int& out) {
  std::string w;
  if (!read_word(in, w)) {
    return false;
  }
  out = static_cast<int>(std::strtol(w.c_str(), nullptr, 10));
  return true;
}

bool read_target(std::FILE* in, int& id, int& i1, int& i2, int& i3) {
  return read_number(in, id) && read_number(in, i1) && read_number(in, i2) && read_number(in, i3);
}

void print_menu(std::FILE* out) {
  for (const char* line : kMenu) {
    std::fprintf(out, "%s\n", line);
  }
}

bool is_node_record(int id) { return id >= 1079 && id <= 1082; }

void do_set_or_test(std::FILE* in, std::FILE* out, Command command) {
  int id = 0, i1 = 0, i2 = 0, i3 = 0;
  std::string value;
  if (!read_target(in, id, i1, i2, i3) || !read_word(in, value)) {
    return;
  }
  if (command == Command::kSet && static_cast<std::uint16_t>(id) == 1091) {
    for (int k = 0; k < 5; ++k) {
      std::string w;
      if (!read_word(in, w)) {
        break;
      }
      value += " " + w;
    }
  }
  std::uint8_t status = 0;
  const int rc = command == Command::kSet ? istate_set_param(id, i1, i2, i3, value.c_str(), &status)
                                          : istate_test_param(id, i1, i2, i3, value.c_str(), &status);
  if (rc != 0) {
    std::fprintf(out, "Command not executed\n");
    return;
  }
  if (const char* text = status_text(command, status); text[0] != '\0') {
    std::fprintf(out, "%s\n", text);
  } else if (command == Command::kSet) {
    std::fprintf(out, "Param set to: %s\n", value.c_str());
  } else {
    std::fprintf(out, "Param ok: %s\n", value.c_str());
  }
}

void do_get(std::FILE* in, std::FILE* out) {
  int id = 0, i1 = 0, i2 = 0, i3 = 0;
  if (!read_target(in, id, i1, i2, i3)) {
    return;
  }
  std::array<char, ISTATE_VALUE_MAX + 1> value{};
  std::uint8_t status = 0;
  if (istate_get_param(id, i1, i2, i3, value.data(), &status) != 0) {
    std::fprintf(out, "Command not executed\n");
    return;
  }
  if (const char* text = status_text(Command::kGet, status); text[0] != '\0') {
    std::fprintf(out, "%s\n", text);
  } else if (is_node_record(static_cast<std::uint16_t>(id))) {
    std::fputs(node_record_text(reinterpret_cast<const std::uint8_t*>(value.data()), ISTATE_VALUE_MAX).c_str(), out);
  } else {
    std::fprintf(out, "Param is: %s\n", value.data());
  }
}

void do_list(std::FILE* in, std::FILE* out) {
  int proc = 0;
  if (!read_number(in, proc)) {
    return;
  }
  int first = 2000;
  int last = 2038;
  if (proc == 0) {
    first = 0;
    last = 141;
  } else if (proc == 1) {
    first = 1000;
    last = 1207;
  }
  for (int id = first; id <= last; ++id) {
    std::array<char, 256> name{};
    std::uint16_t flags = 0;
    if (istate_get_param_name(id, name.data(), &flags) != 0) {
      std::fprintf(out, "Command not executed\n");
      continue;
    }
    if (static_cast<std::int16_t>(flags) >= 0) {
      std::fprintf(out, "Id %d: %s\n", id, name.data());
    }
  }
}

}  // namespace

const char* status_text(Command command, std::uint8_t status) {
  for (const StatusRow& row : kStatusRows) {
    if (row.status != status) {
      continue;
    }
    const char* text = command == Command::kSet ? row.set : command == Command::kGet ? row.get : row.test;
    return text != nullptr ? text : "";
  }
  return "";
}

namespace {

// The binary value of the PTP node parameters (1079-1082):
//   offset  size  field
//        0     2  length       of the whole record, the header included
//        2     4  address      IPv4, host order of the card
//        6     2  VLAN id
//        8     8  clock identity
//       16     2  (not shown)
//       18     -  data         length - 18 bytes
inline constexpr std::size_t kNodeRecordHeader = 18;

struct NodeRecord {
  std::uint16_t length = 0;
  std::uint32_t address = 0;
  std::uint16_t vlan = 0;
  std::array<std::uint8_t, 8> clock_id{};
  std::span<const std::uint8_t> data;  // within the value: never past its end
};

bool decode_node_record(std::span<const std::uint8_t> value, NodeRecord& out) {
  plat::BeReader r(value);
  NodeRecord n;
  if (!r.u16(n.length) || !r.u32(n.address) || !r.u16(n.vlan) || !r.bytes(n.clock_id) || !r.skip(2)) {
    return false;
  }
  const std::size_t total = std::min<std::size_t>(n.length, value.size());
  if (total > kNodeRecordHeader) {
    n.data = value.subspan(kNodeRecordHeader, total - kNodeRecordHeader);
  }
  out = n;
  return true;
}

}  // namespace

std::string node_record_text(const std::uint8_t* value, std::size_t size) {
  std::string s = "Param is:";
  NodeRecord n;
  if (!decode_node_record(std::span(value, size), n)) {
    return s + "\n";
  }
  appendf(s, "  IP addr:  0x%08X\n", n.address);
  appendf(s, "  VLAN Id:  %d\n", n.vlan);
  appendf(s, "  Clock Id: %02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X\n", n.clock_id[0], n.clock_id[1], n.clock_id[2],
          n.clock_id[3], n.clock_id[4], n.clock_id[5], n.clock_id[6], n.clock_id[7]);
  appendf(s, "  Data len: %d\n", static_cast<int>(n.length) - static_cast<int>(kNodeRecordHeader));
  if (!n.data.empty()) {
    s += "  Data    :";
    for (std::size_t k = 0; k < n.data.size(); ++k) {
      if (k > 0 && k % 16 == 0) {
        s += "\n           ";
      } else if (k % 16 == 8) {
        s += "  ";
      }
      appendf(s, " %02X", n.data[k]);
    }
    s += "\n";
  }
  return s;
}

int run(std::FILE* in, std::FILE* out) {
  print_menu(out);
  std::fprintf(out, "> ");
  std::fflush(out);
  int c = 0;
  while ((c = std::fgetc(in)) != EOF) {
    switch (c) {
      case '1':
        do_set_or_test(in, out, Command::kSet);
        break;
      case '2':
        do_get(in, out);
        break;
      case '3':
        do_set_or_test(in, out, Command::kTest);
        break;
      case '4':
        std::fprintf(out, "Card = %s\n", istate_get_card_name());
        break;
      case 'l':
        do_list(in, out);
        break;
      case 'h':
      case 'H':
        print_menu(out);
        break;
      case 'x':
      case 'X':
        return 0;
      default:
        // A line end or any other character asks for the next command.
        std::fprintf(out, "> ");
        break;
    }
    std::fflush(out);
  }
  return 0;
}

}  // namespace paramcli
