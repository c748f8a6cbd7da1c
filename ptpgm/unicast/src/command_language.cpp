// The command language: one line of ";"-separated commands, each a first word and
// blank-separated arguments, run on the dispatcher thread against the unicast port.
#include "ptpgm/command_language.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "ptpgm/address.h"
#include "ptpgm/env.h"
#include "ptpgm/unicast_port.h"
#include "ptpstack/clock_itf.h"
#include "ptpstack/debug.h"
#include "ptpstack/ptp_time.h"
#include "unicast_internal.h"

namespace {

using Tokens = std::vector<std::string>;

// Splits as the stack's tokenizer does: a delimiter ends a token (two in a row give an empty
// one), and a delimiter at the very end starts no further token.
Tokens split(std::string_view text, char delimiter) {
  // "a;;b" gives "a", "" and "b"; "a;" gives only "a"; an empty text gives no tokens at all.
  Tokens out;
  std::size_t cursor = 0;
  while (cursor < text.size()) {
    const std::size_t p = text.find(delimiter, cursor);
    if (p == std::string_view::npos) {
      out.emplace_back(text.substr(cursor));
      break;
    }
    out.emplace_back(text.substr(cursor, p - cursor));
    cursor = p + 1;
  }
  return out;
}

// Hexadecimal fields separated by ":" into bytes; the number of fields read (at most out.size()).
std::size_t parseHexFields(const std::string& text, std::uint8_t* out, std::size_t max) {
  // An empty or non-hexadecimal field becomes 0 but still counts, so "2::5" yields the three bytes
  // 2, 0 and 5. Callers compare the returned count with the length they need.
  const Tokens fields = split(text, ':');
  std::size_t n = 0;
  for (const std::string& f : fields) {
    // Fields beyond the array are ignored rather than written past its end.
    if (n == max) {
      break;
    }
    out[n++] = static_cast<std::uint8_t>(std::strtoul(f.c_str(), nullptr, 16));
  }
  return n;
}

// Text without a leading number gives 0 and trailing characters are ignored, so "12ab" reads as
// 12.
long decimal(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// The empty check matters because split can return empty tokens between two blanks.
bool startsWith(const std::string& token, char c) { return !token.empty() && token[0] == c; }

// What a command tells the interpreter: go on with the line or end it.
enum class Next { kContinue, kEndLine };

// Runs the commands of one line against one port. It borrows the port and its environment, so both
// must outlive it, and it keeps no state from one command to the next.
class Interpreter {
 public:
  explicit Interpreter(PTP2_UnicastPort_T* port) : port_(port), env_(port->env) {}

  // The caller must pass at least one token, since the first is read unchecked. Command words
  // match in full, except that any word starting with m or k selects that command: "kx 0" works
  // like "k 0".
  Next run(const Tokens& t) {
    const std::string& cmd = t[0];
    if (cmd == "c") {
      PTP2_CurrentDS_T_print(env_->currentDs());
    } else if (cmd == "b") {
      env_->packetEngine().printBases();
    } else if (cmd == "f") {
      writeNodeFile();
    } else if (cmd == "d") {
      PTP2_DefaultDS_T_print(env_->defaultDs());
    } else if (cmd == "s") {
      nodeCommand(t);
    } else if (cmd == "g") {
      PTP2_TimePropertiesDS_T_print(env_->timePropertiesDs());
    } else if (cmd == "h") {
      printHelpMenu();
    } else if (startsWith(cmd, 'm')) {
      // An extra argument is refused, so a mistyped command with arguments does not release every
      // client.
      if (t.size() > 1) {
        std::puts("Syntax error");
      } else {
        PTP2_UnicastPort_T_releaseAllClients(port_);
      }
    } else if (cmd == "n") {
      nvmCommand(t);
    } else if (cmd == "p") {
      PTP2_ParentDS_T_print(env_->parentDs());
    } else if (cmd == "t") {
      std::puts("*** Current Time ***");
      PTP2_Time_T now{};
      PTP2_ClockItf_T_getTime(&now);
      PTP2_Time_T_print(&now);
    } else if (startsWith(cmd, 'k')) {
      if (t.size() < 2) {
        std::puts("Syntax error");
      } else {
        // Any number other than 0 is normalised to 1.
        env_->setTwoStep(decimal(t[1]) != 0 ? 1 : 0);
      }
    } else if (cmd == "v") {
      verboseCommand(t);
    } else if (cmd == "z") {
      priorityCommand(t);
    } else if (cmd == "u") {
      // The unicast command is the only one that can end the line; the others fall through to
      // kContinue.
      return unicastCommand(t);
    } else if (cmd == "r") {
      readCommand(t);
    } else if (cmd == "w") {
      writeCommand(t);
    } else {
      std::printf("%s not defined\n", cmd.c_str());
    }
    return Next::kContinue;
  }

 private:
  // ---- s -------------------------------------------------------------------------------------

  void nodeCommand(const Tokens& t) {
    // The bare word lists the nodes; with arguments the same word adds or removes one.
    if (t.size() == 1) {
      printNodes();
      return;
    }
    std::uint8_t id[8] = {};
    const std::size_t fields = parseHexFields(t[1], id, 8);
    // A full identity needs eight fields. Seven fields print "too short 7", and a ninth would be
    // ignored by the parser.
    if (fields < 8) {
      std::printf("<clock_id> too short %i\n", static_cast<int>(fields));
      return;
    }
    // Only the first letter of the third word counts, and the size test comes first so that a
    // missing word ends in the syntax error.
    if (t.size() > 2 && startsWith(t[2], 'a')) {
      addNode(t, id);
    } else if (t.size() > 2 && startsWith(t[2], 'r')) {
      removeNode(t, id);
    } else {
      std::puts("Syntax error");
    }
  }

  // Expects "s <id> a <address> v <vlan> <y|n>". Each argument is checked for presence just before
  // it is read, and the different error numbers tell which one stopped the command.
  void addNode(const Tokens& t, const std::uint8_t* id) {
    ptpgm::AddressValue value{};
    // The size test must stay on the left: it keeps t[3] from being read when no address was
    // given.
    if (t.size() < 4 || !ptpgm::Address::fromText(t[3].c_str(), value)) {
      std::printf("Wrong IPv%d address format\n", ptpgm::BuildTraits::kIpVersion);
      return;
    }
    const PortAddress address = ptpgm::makePortAddress(value);
    if (t.size() < 5) {
      std::puts("Syntax error4");
      return;
    }
    // Any word other than "v" ends the command without output and without adding a node.
    if (t[4] != "v") {
      return;
    }
    if (t.size() < 6) {
      std::puts("Syntax error1");
      return;
    }
    const auto vlan = static_cast<std::uint16_t>(decimal(t[5]));
    if (t.size() < 7) {
      std::puts("Syntax error5");
      return;
    }
    std::uint8_t noLookup = 0;
    // "y" adds the node without a lookup and "n" with one; there is no default, so the word is
    // required.
    if (startsWith(t[6], 'y')) {
      noLookup = 1;
    } else if (!startsWith(t[6], 'n')) {
      std::puts("Syntax error6");
      return;
    }
    std::uint16_t row = 0;
    const PTP2_DefaultDS_T* ds = env_->defaultDs();
    // The VLAN must belong to a known interface, and both the client count and the message rate
    // must still be below their limits. Reaching a limit is enough to refuse: a rate of 16 against
    // a maximum of 16 adds nothing. The refusal prints nothing.
    if (env_->findIfaceByVlan(vlan, &row) != 0 || ds->clientCount >= ds->maxClients ||
        ds->messageRate >= static_cast<double>(ds->maxMessageRate)) {
      return;
    }
    // The row found from the VLAN becomes the node's interface.
    PTP2_UnicastPort_T_addNode(port_, id, &address, row, 1, 0, noLookup);
  }

  void removeNode(const Tokens& t, const std::uint8_t* id) {
    if (t.size() < 4) {
      std::puts("Syntax error5");
      return;
    }
    // A fourth word starting with "c" asks for the running messages to be cancelled first, which
    // happens only in addressing mode 0. This has to precede the removal, because txCancel works
    // on the node itself.
    if (startsWith(t[3], 'c') && env_->addressingMode() == 0) {
      PTP2_UnicastNode_T* node = PTP2_UnicastPort_T_findNode(port_, id);
      if (node != nullptr) {
        for (std::uint32_t type : {PTP2_MSG_ANNOUNCE, PTP2_MSG_SYNC, PTP2_MSG_DELAY_RESP}) {
          // Message types that are not running get no cancel.
          if (node->record.enabled[ptpgm::detail::slotOf(type)] != 0) {
            env_->txCancel(node, type);
          }
        }
      }
    }
    // Reached with or without the cancels, and also when the identity is unknown.
    PTP2_UnicastPort_T_removeNode(port_, id);
  }

  template <typename Fn>
  void forEachNode(Fn fn) {
    // Numbering starts at 1 and follows list order, so a node's number can change once an earlier
    // one is removed.
    int index = 1;
    PTP2_ListNode_T* it = nullptr;
    PTP2_List_T_iterBegin(&port_->nodes, &it);
    while (!PTP2_List_T_iterEnd(&port_->nodes, it)) {
      // The iterator steps on from this node after the callback returns, so the callback must not
      // remove it.
      fn(index++, reinterpret_cast<PTP2_UnicastNode_T*>(PTP2_List_T_iterGet(&port_->nodes, it)));
      PTP2_List_T_iterNext(&port_->nodes, &it);
    }
  }

  void printNodes() {
    forEachNode([](int index, PTP2_UnicastNode_T* node) {
      std::printf("Unicast node %i\n", index);
      PTP2_UnicastNode_T_print(node);
      std::puts("");
    });
  }

  // ---- f -------------------------------------------------------------------------------------

  void writeNodeFile() {
    // Root writes into /tmp: never through a link planted there, and never with stale content.
    const std::string path = plat::card_path("/tmp/client_mem.txt");
    // With O_NOFOLLOW the open fails if the last path component is a symbolic link, which ends in
    // the error message below. O_CLOEXEC keeps the descriptor out of programs started with exec,
    // and the mode applies only when the file is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
      // If fdopen fails, the descriptor still belongs to this function and has to be closed here;
      // after success, fclose closes both.
      if (fd >= 0) {
        ::close(fd);
      }
      std::puts("Error opening client file.......");
      return;
    }
    forEachNode([file](int index, PTP2_UnicastNode_T* node) {
      std::fprintf(file, "Unicast node %i\n", index);
      PTP2_UnicastNode_T_printToFile(file, &node->record);
    });
    // The node file is complete and closed before the engine writes its own dump.
    std::fclose(file);
    env_->packetEngine().dumpMemory();
    std::puts("Done!");
  }

  // ---- n, v, z, r, w -------------------------------------------------------------------------

  void nvmCommand(const Tokens& t) {
    // A missing word is an error, while an unknown one is ignored silently.
    if (t.size() < 2) {
      std::puts("Syntax error");
    } else if (t[1] == "s") {
      env_->saveNvm();
      std::puts("Save current values to NVM");
    } else if (t[1] == "r") {
      env_->resetNvm();
      std::puts("Reset NVM");
    }
  }

  static void verboseCommand(const Tokens& t) {
    if (t.size() < 2) {
      std::puts("To enable/disable the debug interface for the respective category, use 'v <key>' e.g. v 1");
      std::puts(" Category               key");
      // The number printed beside each category is its bit position, which is the key the command
      // takes. Names are padded to 24 characters so that the keys line up.
      for (unsigned bit = 0; bit < PTP2_DEBUG_CATEGORY_COUNT; ++bit) {
        std::string name = std::string(" ") + PTP2_Debug_categoryName(bit) + ":";
        std::printf("%-24s%u\n", name.c_str(), bit);
      }
      return;
    }
    const long key = decimal(t[1]);
    // The range test protects the shift below, where a negative or too large count would be
    // undefined.
    if (key < 0 || key >= static_cast<long>(PTP2_DEBUG_CATEGORY_COUNT)) {
      std::printf("Key out of range: %d\n", static_cast<int>(key));
      return;
    }
    // The bit is toggled, so giving the same key twice restores the mask; key 20 flips 1 << 20.
    PTP2_Debug_toggleMask(1u << key);
  }

  void priorityCommand(const Tokens& t) {
    if (t.size() < 3) {
      std::puts("Syntax error");
      return;
    }
    const long selector = decimal(t[1]);
    const long value = decimal(t[2]);
    if (selector > 2 || selector < 0) {
      std::puts("First parameter must be 1 or 2");
    }
    // Tested on the long value, before the cast to eight bits; otherwise 300 would wrap to 44 and
    // be accepted.
    if (value < 0 || value > 255) {
      std::puts("Priority must be between 0 and 255");
      return;
    }
    if (selector == 1) {
      env_->setPriority1(static_cast<std::uint8_t>(value));
      std::printf("Set priority 1 to %i\n", static_cast<int>(value));
    } else {
      env_->setPriority2(static_cast<std::uint8_t>(value));
      std::printf("Set priority 2 to %i\n", static_cast<int>(value));
    }
  }

  void readCommand(const Tokens& t) {
    if (t.size() < 2) {
      std::puts("Syntax error");
      return;
    }
    const auto address = static_cast<std::uint32_t>(std::strtoul(t[1].c_str(), nullptr, 16));
    // Without a count one word is read. The count is decimal although the address is hexadecimal.
    const unsigned long count = t.size() > 2 ? std::strtoul(t[2].c_str(), nullptr, 10) : 1;
    for (unsigned long i = 0; i < count; ++i) {
      // Registers are 32-bit words at byte addresses, so "r 20000 2" reads 20000 and 20004.
      const auto at = static_cast<std::uint32_t>(address + 4 * i);
      std::uint32_t value = 0;
      env_->packetEngine().engineReadReg(at, &value);
      std::printf("Address: %08X Data: %08X\n", static_cast<unsigned>(at), static_cast<unsigned>(value));
    }
  }

  void writeCommand(const Tokens& t) {
    if (t.size() < 2) {
      std::puts("Syntax error");
      return;
    }
    if (t.size() < 3) {
      std::puts("Syntax error1");
      return;
    }
    // Address and data are both hexadecimal, with or without a 0x prefix.
    const auto address = static_cast<std::uint32_t>(std::strtoul(t[1].c_str(), nullptr, 16));
    const auto value = static_cast<std::uint32_t>(std::strtoul(t[2].c_str(), nullptr, 16));
    env_->packetEngine().engineWriteReg(address, value);
    std::printf("Wrote Address: %08X Data: %08X\n", static_cast<unsigned>(address), static_cast<unsigned>(value));
  }

  // ---- u -------------------------------------------------------------------------------------

  // An interval above the build's upper bound, or below the port's limit, becomes the upper bound.
  static std::int8_t atMost(std::int8_t interval, std::int8_t limit, std::int8_t upper) {
    // With a limit of -7 and an upper bound of 7, an interval of -7 stays, while -8 and 9 both
    // become 7. A request that is too fast therefore gets the slowest rate and not the nearest
    // permitted one.
    return interval > upper || interval < limit ? upper : interval;
  }
  static constexpr std::int8_t kSyncDelayMax = ptpgm::BuildTraits::kSyncDelayIntervalMax;
  static constexpr std::int8_t kAnnounceMax = ptpgm::BuildTraits::kAnnounceIntervalMax;

  // The limits are read from the default dataset at each call, so a changed limit applies to the
  // next start. Types without a case, such as the peer delay response, pass unchanged.
  std::int8_t boundInterval(std::uint32_t type, std::int8_t interval) const {
    const PTP2_DefaultDS_T* ds = env_->defaultDs();
    switch (type) {
      case PTP2_MSG_DELAY_RESP:
        return atMost(interval, ds->minLogInterval[PTP2_UNICAST_DELAY_RESP], kSyncDelayMax);
      case PTP2_MSG_ANNOUNCE:
        return atMost(interval, ds->minLogInterval[PTP2_UNICAST_ANNOUNCE], kAnnounceMax);
      case PTP2_MSG_SYNC:
        return atMost(interval, ds->minLogInterval[PTP2_UNICAST_SYNC], kSyncDelayMax);
      default:
        return interval;
    }
  }

  // Arguments are checked from left to right, and a complaint returns kContinue so that the rest
  // of the line still runs. Once an action is accepted the line ends, whether or not the node
  // exists; an unknown node is skipped without a message.
  Next unicastCommand(const Tokens& t) {
    if (t.size() < 2) {
      std::puts("Syntax error0");
      return Next::kContinue;
    }
    std::uint8_t id[8] = {};
    if (parseHexFields(t[1], id, 8) < 8) {
      std::puts("<clock_id> too short");
      return Next::kContinue;
    }
    if (t.size() < 3) {
      std::puts("Syntax error9");
      return Next::kContinue;
    }
    std::uint32_t type = 0;
    if (t[2] == "a") {
      type = PTP2_MSG_ANNOUNCE;
    } else if (t[2] == "s") {
      type = PTP2_MSG_SYNC;
    } else if (t[2] == "d") {
      type = PTP2_MSG_DELAY_RESP;
    } else if (t[2] == "p") {
      type = PTP2_MSG_PDELAY_RESP;
    } else {
      std::puts("Syntax error5");
      return Next::kContinue;
    }
    if (t.size() < 4) {
      std::puts("Syntax error4");
      return Next::kContinue;
    }
    // "s" and "m" must match in full and are tested first; the remaining actions go by their first
    // letter.
    const std::string& action = t[3];
    if (action == "s") {
      if (t.size() < 5) {
        std::puts("Syntax error1");
        return Next::kContinue;
      }
      if (t.size() < 6) {
        std::puts("Syntax error2");
        return Next::kContinue;
      }
      const auto interval = static_cast<std::int8_t>(decimal(t[4]));
      const auto duration = static_cast<std::uint32_t>(std::strtoul(t[5].c_str(), nullptr, 10));
      if (PTP2_UnicastNode_T* node = PTP2_UnicastPort_T_findNode(port_, id)) {
        // The interval is bounded before the start, so the node never sees the raw request from
        // this path.
        PTP2_UnicastNode_T_startMessage(node, type, boundInterval(type, interval), duration);
      }
      return Next::kEndLine;
    }
    if (action == "m") {
      if (t.size() < 5) {
        std::puts("Syntax error4");
        return Next::kContinue;
      }
      std::uint8_t mac[6] = {};
      // Parsed into a local array first, so an incomplete address leaves the node's record
      // untouched.
      if (parseHexFields(t[4], mac, 6) < 6) {
        std::puts("<mac_id> too short");
        return Next::kContinue;
      }
      if (PTP2_UnicastNode_T* node = PTP2_UnicastPort_T_findNode(port_, id)) {
        // The record has to be changed before updateMac, which receives only the node and no
        // address.
        std::memcpy(node->record.mac, mac, sizeof(mac));
        PTP2_UnicastNode_T_updateMac(node);
      }
      return Next::kEndLine;
    }
    // Stop uses the message type; pause and resume act on the whole client, yet the type word is
    // still required because it is parsed earlier.
    if (startsWith(action, 't') || startsWith(action, 'p') || startsWith(action, 'r')) {
      if (PTP2_UnicastNode_T* node = PTP2_UnicastPort_T_findNode(port_, id)) {
        if (startsWith(action, 't')) {
          PTP2_UnicastNode_T_stopMessage(node, type);
        } else if (startsWith(action, 'p')) {
          PTP2_UnicastNode_T_pause(node);
        } else {
          PTP2_UnicastNode_T_resume(node);
        }
      }
      return Next::kEndLine;
    }
    // Action f: the build's node rules convert the type of the node (a reflector build's reflector
    // service); builds without it treat the word as any unknown one.
    if (startsWith(action, 'f') && env_->nodeRules().hasConvert()) {
      if (PTP2_UnicastNode_T* node = PTP2_UnicastPort_T_findNode(port_, id)) {
        env_->nodeRules().convert(node, type);
      }
      return Next::kEndLine;
    }
    std::puts("Syntax error");
    return Next::kContinue;
  }

  PTP2_UnicastPort_T* port_;
  ptpgm::UnicastEnv* env_;
};

}  // namespace

// Entry point for one line. The text is cut at ";", each piece is cut at blanks, and the pieces
// run in order until one ends the line. A null port or text does nothing, and the text needs no
// terminator within the given length.
void executeCommandLine(PTP2_UnicastPort_T* port, const char* text, std::size_t length) {
  if (port == nullptr || text == nullptr) {
    return;
  }
  std::string_view line(text, ::strnlen(text, length));
  // Line endings are stripped first, since "c\r" would otherwise not match the command "c".
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  Interpreter interpreter(port);
  for (const std::string& command : split(line, ';')) {
    // Empty pieces, as in "c;;d", are skipped silently, whereas a piece made of blanks is reported
    // below.
    if (command.empty()) {
      continue;
    }
    const std::size_t first = command.find_first_not_of(' ');
    // A command of blanks only keeps them, so its first word is empty.
    const std::string body = first == std::string::npos ? command : command.substr(first);
    // Only leading blanks were removed: two blanks between words still produce an empty argument,
    // while one trailing blank adds none.
    const Tokens tokens = split(body, ' ');
    if (tokens.empty() || tokens[0].empty()) {
      std::puts("Syntax error for par_tok (1)");
      continue;
    }
    if (interpreter.run(tokens) == Next::kEndLine) {
      break;
    }
  }
  // Pushes the output out at the end of each line, even when stdout is a pipe or file and
  // therefore fully buffered.
  std::fflush(stdout);
}

void printHelpMenu() {
  static constexpr const char* kLines[] = {
      "****************************** Help Menu ******************************",
      "***** Print Information Menu *****",
      " c: Print current dataset",
      " d: Print default dataset",
      " g: Print time properties dataset",
      " b: Print fpga base addresses",
      " p: Print parent dataset",
      " t: Print current time",
      " s: Print all node datasets",
      " f: Print all node datasets to a file",
      " m: Remove all node datasets",
      "***** Add/Remove static clients *****",
      " s <clk_id> <a> <IP> <v> <VLAN>: Add slave: s 0:15:12:FF:FF:15:88:1 a 192.168.5.101 v 125",
      " s <clk_id> <r>: Remove slave: s 0:15:12:FF:FF:15:88:1 r",
      "***** Start/Stop message transmission *****",
      " u <clk_id> <s|a|d|p> <s> <interval> <duration>: Start unicast transmission",
      " u <clk_id> <s|a|d|p> <t>: Turn off unicast transmission",
      " u <clk_id> a p: Pause unicast client",
      " u <clk_id> a r: Resume unicast client",
      "***** Other Commands *****",
      " k <0|1>: Set Two-Step Clock e.g. 'k 1'",
      " v: Adjust verbose level, used for debugging e. g. 'v 1'",
      " z <priority> <value>: Set priority e.g. 'z 1 30'",
      " r <address> <length>: Read packet engine FPGA memory e.g. 'r 3F82A0 1'",
      " w <address> <data>:  Write packet engine FPGA memory e.g. 'w 3F82A0 356F5A'",
      "***********************************************************************",
  };
  for (const char* line : kLines) {
    std::puts(line);
  }
}
