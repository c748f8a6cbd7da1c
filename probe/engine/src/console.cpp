/*
 * Parses and runs text command lines that inspect and control the engine. executeCommandLine
 * splits a line at semicolons into commands and each command at spaces into tokens, then looks the
 * first token up in kCommands and calls its handler with a Context. Handlers print data sets
 * straight from the environment or go through the PTP2_Api_* calls for changes, and write their
 * replies to standard output. A handler's return value decides whether the remaining commands on
 * the line still run.
 */
#include "probe/console.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "probe/api.h"
#include "probe/report.h"
#include "ptpstack/debug.h"

namespace probe {

namespace {

constexpr std::uint16_t kConsolePort = 1;
constexpr std::uint8_t kProfileG8275 = 5;
// Intervals are base-2 logarithms of seconds: -3 is an eighth of a second and 1 is two seconds.
constexpr std::int8_t kG8275AnnounceInterval = -3;
constexpr std::int8_t kDefaultAnnounceInterval = 1;
constexpr std::size_t kAddressTextMax = 16;  // the address text is shorter than this

using Tokens = std::vector<std::string>;

// What the command wants of the rest of the line.
enum class Next { kContinue, kStop };

// Drops empty pieces, so repeated or trailing separators do no harm: "c;;d;" gives "c" and "d".
// The loop condition includes start == size, and the step past the end then finishes it.
Tokens split(std::string_view text, char separator) {
  Tokens tokens;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      tokens.emplace_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return tokens;
}

// Text without a leading number gives 0, so the handlers that refuse port 0 refuse words as well.
int number(const std::string& token) { return std::atoi(token.c_str()); }

void syntaxError() { std::puts("Syntax error"); }

// Holds references only. The tokens belong to the loop in executeCommandLine, so a handler must
// not keep the context or anything in it beyond its own call.
struct Context {
  ProbeApi& api;
  PTP2_Env_T& env;
  const Tokens& t;
};

void printPortNotValid(const std::string& token) { std::printf("%s is not a valid value for port\n", token.c_str()); }

Next cmdAnnounceInterval(Context& c) {
  if (c.t.size() < 3) {
    syntaxError();
    return Next::kContinue;
  }
  const int port = number(c.t[1]);
  const int interval = number(c.t[2]);
  if (port == 0) {
    printPortNotValid(c.t[1]);
  }
  if (PTP2_Api_setAnnounceInterval(&c.api, static_cast<std::uint16_t>(port), static_cast<std::int8_t>(interval)) != 0) {
    std::printf("Set log mean announce interval for port %i to %i\n", port, interval);
  } else {
    std::printf("Error setting log mean announce interval for port %i to %i\n", port, interval);
  }
  return Next::kContinue;
}

Next cmdTime(Context& c) {
  std::puts("*** Current Time ***");
  PTP2_Time_T now{0, 0, 1};
  // The clock call answers 0 on success; on another result only the heading appears.
  if (c.env.deps.clock.PTP2_ClockItf_T_getTime(&now) == 0) {
    PTP2_Time_T_print(&now);
  }
  return Next::kContinue;
}

Next cmdCurrentDs(Context& c) {
  PTP2_CurrentDS_T_print(&c.env.currentDS);
  return Next::kContinue;
}

Next cmdDefaultDs(Context& c) {
  PTP2_DefaultDS_T_print(&c.env.defaultDS);
  return Next::kContinue;
}

// Port numbers start at 1 and run up to and including numberPorts. A number without a port is
// passed over, so f can rely on a valid reference.
template <class F>
void forEachPort(PTP2_Env_T& env, F f) {
  for (std::uint16_t n = 1; n <= env.numberPorts; ++n) {
    if (PTP2_Port_T* port = PTP2_Env_T_getPort(&env, n)) {
      f(*port);
    }
  }
}

Next cmdForeignMasters(Context& c) {
  forEachPort(c.env, [](PTP2_Port_T& port) {
    std::printf("Foreign Data sets of port: %d\n", port.portNumber);
    if (PTP2_List_T_isEmpty(&port.foreignMasters) != 0) {
      std::puts(" ---- empty ---- ");
      // Leaves only the lambda, so the next port is still printed.
      return;
    }
    for (PTP2_ListNode_T* node = port.foreignMasters.head; node != nullptr; node = node->next) {
      // List nodes carry the record as raw bytes in data, hence the cast. It is right only because
      // this list holds foreign-master records.
      PTP2_ForeignMasterDS_T_print(reinterpret_cast<const PTP2_ForeignMasterDS_T*>(node->data));
    }
  });
  return Next::kContinue;
}

Next cmdDump(Context& c) {
  c.env.deps.engine.dumpMemory();
  return Next::kContinue;
}

Next cmdTimeProperties(Context& c) {
  timePropertiesDsPrint(&c.env.timePropertiesDS);
  return Next::kContinue;
}

Next cmdHelp(Context&) {
  printCommandHelp();
  return Next::kContinue;
}

Next cmdReinit(Context& c) {
  if (c.t.size() < 2) {
    syntaxError();
    return Next::kContinue;
  }
  const int key = number(c.t[1]);
  std::printf("Clock initialisation requested with key: %d\n", key);
  PTP2_Env_T_requestReinit(&c.env, static_cast<std::uint16_t>(key));
  return Next::kContinue;
}

Next cmdGrandmasterRecord(Context& c) {
  // Prints only for a bare "m"; with further tokens the command does nothing and stays silent.
  if (c.t.size() == 1) {
    if (PTP2_Port_T* port = PTP2_Env_T_getPort(&c.env, kConsolePort)) {
      PTP2_GmSignalingDS_T_print(&port->gm);
    }
  }
  return Next::kContinue;
}

Next cmdNvm(Context& c) {
  if (c.t.size() < 2) {
    syntaxError();
  } else if (c.t[1] == "s") {
    PTP2_Api_saveNvm(&c.api);
    std::puts("Save current values to NVM");
  } else if (c.t[1] == "r") {
    PTP2_Api_resetNvm(&c.api);
    std::puts("Reset NVM");
  }
  return Next::kContinue;
}

Next cmdPortDs(Context& c) {
  forEachPort(c.env, [](PTP2_Port_T& port) {
    std::printf("Port data set for port: %d\n", port.portNumber);
    PTP2_PortDS_T_print(&port.portDS);
  });
  return Next::kContinue;
}

Next cmdParent(Context& c) {
  printGrandmasterSummary(&c.env.parentDS);
  timePropertiesDsPrint(&c.env.timePropertiesDS);
  return Next::kContinue;
}

// Reads a clock identity and an address and hands both to PTP2_Api_setUnicastMaster for port 1.
// The build's network protocol decides the form of the address: binary for IPv6, otherwise the
// text as typed. Nothing is passed on until every check has succeeded.
Next cmdSetGrandmaster(Context& c) {
  // The IPv6 probe tells a missing address apart once the clock identity has been read.
  constexpr std::size_t kLeast = BuildTraits::kGrandmasterNetworkProtocol == kUdpIpv6Protocol ? 2 : 3;
  if (c.t.size() < kLeast) {
    syntaxError();
    return Next::kContinue;
  }
  const Tokens bytes = split(c.t[1], ':');
  // Empty pieces have already been dropped by split, so "a::6" counts as two bytes and is refused.
  // Pieces beyond the eighth are ignored.
  if (bytes.size() < 8) {
    std::puts("<clock_id> too short");
    return Next::kContinue;
  }
  std::uint8_t identity[8];
  for (int i = 0; i < 8; ++i) {
    // Each piece is read as hexadecimal without needing a leading zero: "a" becomes 0x0A and "7c"
    // 0x7C.
    identity[i] = static_cast<std::uint8_t>(std::strtoul(bytes[i].c_str(), nullptr, 16));
  }
  PortAddress address{};
  address.networkProtocol = BuildTraits::kGrandmasterNetworkProtocol;
  if constexpr (BuildTraits::kGrandmasterNetworkProtocol == kUdpIpv6Protocol) {
    // The 16 bytes of the IPv6 address the command names.
    if (c.t.size() < 3) {
      std::puts("Syntax error, can't find IPv6 address");
      return Next::kContinue;
    }
    const int converted = ::inet_pton(AF_INET6, c.t[2].c_str(), address.address);
    // inet_pton answers 1 for a converted address and 0 for text that isn't one, so testing for
    // nonzero would not be enough.
    if (converted != 1) {
      std::printf("Error parsing IPv6 address, return %d\n", converted);
      return Next::kContinue;
    }
    address.addressLength = sizeof address.address;
  } else {
    const std::string& text = c.t[2];
    // The limit lets 15 characters through, the length of the longest dotted IPv4 address. It also
    // bounds the copy below, which stores the text without a terminator; addressLength tells where
    // it ends.
    if (text.size() >= kAddressTextMax) {
      std::puts("<IP> not valid");
      return Next::kContinue;
    }
    address.addressLength = static_cast<std::uint16_t>(text.size());
    std::memcpy(address.address, text.data(), text.size());
  }
  PTP2_Api_setUnicastMaster(&c.api, kConsolePort, identity, address);
  return Next::kContinue;
}

// The resets that follow every unicast request and cancel: transmit timestamps, receive
// timestamps and the per-second samples (where the build keeps them) start afresh.
void resetMeasurement(PTP2_Env_T& env) { clearTimestampLists(env.deps); }

// Ties the letter typed after "u" to the message type whose unicast transmission is requested or
// cancelled.
struct UnicastKind {
  const char* token;
  std::uint32_t messageType;
};
constexpr UnicastKind kUnicastKinds[] = {{"s", PTP2_MSG_SYNC},
                                         {"a", PTP2_MSG_ANNOUNCE},
                                         {"d", PTP2_MSG_DELAY_RESP},
                                         {"p", PTP2_MSG_PDELAY_RESP}};

// Requests ("r") or cancels ("c") unicast transmission on port 1. The letter "s" stands for the
// whole set a slave needs, Announce, Sync and Delay_Resp, while the other letters act on one
// message type. A request or cancel that was carried out ends the command line, so in "u s c;d"
// the "d" never runs; after a syntax error the line goes on.
Next cmdUnicast(Context& c) {
  const UnicastKind* kind = nullptr;
  for (const UnicastKind& k : kUnicastKinds) {
    if (c.t.size() >= 2 && c.t[1] == k.token) {
      kind = &k;
    }
  }
  // The order of the tests matters: the size is checked before token 2 is read.
  if (kind == nullptr || c.t.size() < 3 || (c.t[2] != "r" && c.t[2] != "c")) {
    syntaxError();
    return Next::kContinue;
  }
  const bool all = kind->messageType == PTP2_MSG_SYNC;
  if (c.t[2] == "r") {
    if (c.t.size() < 5) {
      syntaxError();
      return Next::kContinue;
    }
    const auto interval = static_cast<std::int8_t>(number(c.t[3]));
    if (all) {
      // The typed interval applies to Sync and Delay_Resp only. With "u s r -4 30" these two get
      // -4, while Announce gets -3 under the profile kProfileG8275 and 1 otherwise.
      const std::int8_t announce =
          c.env.deps.clock.profile == kProfileG8275 ? kG8275AnnounceInterval : kDefaultAnnounceInterval;
      PTP2_Api_requestUnicast(&c.api, kConsolePort, PTP2_MSG_ANNOUNCE, announce, kProbeUnicastDuration);
      PTP2_Api_requestUnicast(&c.api, kConsolePort, PTP2_MSG_SYNC, interval, kProbeUnicastDuration);
      PTP2_Api_requestUnicast(&c.api, kConsolePort, PTP2_MSG_DELAY_RESP, interval, kProbeUnicastDuration);
    } else {
      PTP2_Api_requestUnicast(&c.api, kConsolePort, kind->messageType, interval, kProbeUnicastDuration);
    }
    resetMeasurement(c.env);
    return Next::kStop;
  }
  if (all) {
    for (std::uint32_t type : {PTP2_MSG_ANNOUNCE, PTP2_MSG_SYNC, PTP2_MSG_DELAY_RESP}) {
      PTP2_Api_cancelUnicast(&c.api, kConsolePort, type);
    }
  } else {
    PTP2_Api_cancelUnicast(&c.api, kConsolePort, kind->messageType);
  }
  resetMeasurement(c.env);
  if (PTP2_Port_T* port = PTP2_Env_T_getPort(&c.env, kConsolePort)) {
    reportLostPacketStats(c.env, &port->gm);
  }
  return Next::kStop;
}

// The debug categories the console toggles, by bit number.
constexpr const char* kCategories[] = {
    "PTP Environment",   "PTP PORT",           "PTP BMC Algorithm", "PTP State Machine", "PTP Frame Analyser",
    "PTP General Infos", "PTP Timer",          "PTP Header",        "PTP PTP Messages",  "PTP Managemnet",
    "PTP Multicast",     "PTP Port Interface", "PTP Timestamp ITF", "PTP Current DS",    "PTP Clock ITF",
    "PTP Loopcontrol",   "PTP Port DS",
};
// Taken from the array, so a name added at the end extends both the printed list and the accepted
// key range. The position of a name is its bit number, so inserting one in the middle would shift
// the keys after it.
constexpr int kCategoryCount = sizeof kCategories / sizeof kCategories[0];

Next cmdVerbose(Context& c) {
  if (c.t.size() < 2) {
    std::puts("To enable/disable the debug interface for the respective category, use 'v <key>' e.g. v 1");
    std::printf(" %-23s%s\n", "Category", "key");
    for (int i = 0; i < kCategoryCount; ++i) {
      std::printf(" %-23s%d\n", (std::string(kCategories[i]) + ":").c_str(), i);
    }
    return Next::kContinue;
  }
  const int key = number(c.t[1]);
  // The bounds also keep the shift below within the 32-bit mask. Key 4, for example, toggles the
  // value 16.
  if (key < 0 || key >= kCategoryCount) {
    std::printf("Key out of range: %d\n", key);
    return Next::kContinue;
  }
  PTP2_Debug_toggleMask(std::uint32_t{1} << key);
  return Next::kContinue;
}

struct CompatWord {
  const char* word;
  std::size_t compared;
  std::uint8_t mode;
};
// The position of an entry must equal its mode, because cmdV1Compat uses the mode it reads back as
// an index. Only the first compared characters count, so "offline" is taken as "off", while "o"
// matches nothing.
constexpr CompatWord kCompatWords[] = {{"on", 2, 0}, {"off", 3, 1}, {"auto", 4, 2}};

// With a port alone it shows the active mode; with a third token it sets one. Port 0, which is
// also what a word turns into, is refused before any call is made.
Next cmdV1Compat(Context& c) {
  if (c.t.size() < 2) {
    syntaxError();
    return Next::kContinue;
  }
  const int port = number(c.t[1]);
  if (port == 0) {
    printPortNotValid(c.t[1]);
    return Next::kContinue;
  }
  const auto p = static_cast<std::uint16_t>(port);
  if (c.t.size() < 3) {
    std::uint8_t mode = 0;
    // The test for mode > 2 protects the table lookup in the other branch, which has entries 0 to
    // 2.
    if (PTP2_Api_getV1HwCompatMode(&c.api, p, &mode) == 0 || mode > 2) {
      std::printf("Error getting v1 hardware compatibility mode for port %i\n", port);
    } else {
      std::printf("Active v1 hardware compatibility mode in port %i is '%s'\n", port, kCompatWords[mode].word);
    }
    return Next::kContinue;
  }
  const std::string& word = c.t[2];
  for (const CompatWord& w : kCompatWords) {
    if (std::strncmp(word.c_str(), w.word, w.compared) == 0) {
      if (PTP2_Api_setV1HwCompatMode(&c.api, p, w.mode) == 1) {
        std::printf("Set v1 hardware compatibility mode for port %i to %s\n", port, word.c_str());
      } else {
        std::printf("Error setting network protocol for port %i to %s\n", port, word.c_str());
      }
      return Next::kContinue;
    }
  }
  // A word that names no mode changes nothing.
  syntaxError();
  return Next::kContinue;
}

Next cmdPerPacket(Context& c) {
  c.env.deps.measurement.togglePerPacketOutput();
  return Next::kContinue;
}

Next cmdFormat(Context& c) {
  c.env.deps.measurement.toggleRecordFormat();
  return Next::kContinue;
}

Next cmdClearStats(Context& c) {
  if (PTP2_Port_T* port = PTP2_Env_T_getPort(&c.env, kConsolePort)) {
    PTP2_GmSignalingDS_T_clearLostCounts(&port->gm);
  }
  return Next::kContinue;
}

// Gives "t" a handler, so that the letter is accepted silently instead of being reported as not
// defined.
Next cmdNothing(Context&) { return Next::kContinue; }

struct Command {
  const char* name;
  Next (*run)(Context&);
};

// Names are compared whole, so "cc" doesn't run "c". A new command needs a handler of this
// signature and a name not yet in the table.
constexpr Command kCommands[] = {
    {"a", cmdAnnounceInterval},
    {"b", cmdTime},
    {"c", cmdCurrentDs},
    {"d", cmdDefaultDs},
    {"e", cmdForeignMasters},
    {"f", cmdDump},
    {"g", cmdTimeProperties},
    {"h", cmdHelp},
    {"i", cmdReinit},
    {"m", cmdGrandmasterRecord},
    {"n", cmdNvm},
    {"o", cmdPortDs},
    {"p", cmdParent},
    {"s", cmdSetGrandmaster},
    {"t", cmdNothing},
    {"u", cmdUnicast},
    {"v", cmdVerbose},
    {"w", cmdV1Compat},
    {"x", cmdPerPacket},
    {"y", cmdFormat},
    {"z", cmdClearStats},
};

}  // namespace

// Runs the commands of a line from left to right. An unknown name is reported and skipped, and the
// rest still runs; only a handler that returns kStop ends the line early. A null line is ignored.
void executeCommandLine(ProbeApi& api, const char* line, std::uint32_t length) {
  if (line == nullptr) {
    return;
  }
  // The text ends at the first null character or after length characters, whichever comes first,
  // so the line needs no terminator if length is right.
  const std::string_view text(line, strnlen(line, length));
  for (const std::string& command : split(text, ';')) {
    const Tokens tokens = split(command, ' ');
    // A command made up of spaces alone has no first token, and the lookup below would read past
    // the end.
    if (tokens.empty()) {
      continue;
    }
    Context context{api, api.env, tokens};
    const Command* found = nullptr;
    for (const Command& c : kCommands) {
      if (tokens[0] == c.name) {
        found = &c;
      }
    }
    if (found == nullptr) {
      std::printf("%s not defined\n", tokens[0].c_str());
      continue;
    }
    if (found->run(context) == Next::kStop) {
      return;
    }
  }
}

// The text is independent of kCommands, so a change to a command there does not show up here by
// itself.
void printCommandHelp() {
  static constexpr const char* kHelp[] = {
      " Help:",
      " b: Print current time",
      " c: Print current dataset",
      " d: Print default dataset",
      " e: Print foreign datasets for all ports",
      " f: Print packet engine to a file",
      " g: Print time properties dataset",
      " m: Print grandmaster signaling dataset",
      " o: Print port dataset for all ports",
      " p: Print grandmaster dataset",
      " s <clock_id> <IP>: Set Grandmaster: s a:7c:3e:ff:ff:0:0:6 192.168.1.11 ",
      " u <s|a|d|p> <r> <interval> <duration>: Request unicast transmission",
      " u <s|a|d|p> <c>: Cancel unicast transmission",
      " v: Adjust verbose level, used for debugging e. g. 'v 1'",
      " x <on|off>: Turn printing on or off e.g. 'x on'",
      " y: Toggle printing format",
      " z: Clear stats",
  };
  for (const char* line : kHelp) {
    std::puts(line);
  }
}

}  // namespace probe
