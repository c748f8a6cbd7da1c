/*
 * Runs a text menu that reads a key, asks for values and turns them into PTP_ calls on the
 * selected port, then shows result codes or the values read back. One Menu object keeps what
 * outlives a single key: port, client address, VLAN and clock override values. The main menu tries
 * a table of simple prompts before its own cases, two of which open the client and management
 * menus. Both of these use the same selected client, so it has to be entered before commands that
 * address it. The free functions at the end parse and build data without using the console.
 */
#include "ptpmenu.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "menucon.h"
#include "platform/codec.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace ptpmenu {

namespace {

using menucon::Console;
using menucon::name_of;

// The position of a name is the number the daemon reports, because summary() looks it up by index,
// and key 31 sends the typed number on unchanged. The order must therefore stay as it is.
constexpr std::array<const char*, 8> kProfiles = {"Telecom-2008",     "IP-Default",   "IP-Hybrid",    "ITU G.8265.1",
                                                  "Ethernet-Default", "ITU G.8275.1", "ITU G.8275.2", "Enterprise"};
// Indexed by the number that PTP_getPortState returns: 6 prints Master and 9 prints Slave. A name
// inserted in the middle would shift the ones after it.
constexpr std::array<const char*, 11> kPortStates = {"Undefined",    "Initializing", "Faulty", "Disabled",
                                                     "Listening",    "Pre-Master",   "Master", "Passive",
                                                     "Uncalibrated", "Slave",        "Unknown"};
// Uses the numbering of the prompt at key 39, 0 to 3, so that summary() shows a speed under the
// number it was set with.
constexpr std::array<const char*, 4> kLinkSpeeds = {"NONE", "100M", "1000M", "10000M"};

// The profiles the tool offers at key 31 (a daemon refuses what it does not serve).
constexpr std::size_t kOfferedProfiles = 6;
// Bounds the index into the table entries in set_acceptable_masters() and is also sent as the
// table's maximum size, so it must not exceed the room the daemon's structure has.
constexpr int kMaxAcceptableMasters = 2;
// The management ids are written in hex here but the menu prints them in decimal, so 0x201A
// appears on the console as 8218.
constexpr std::uint16_t kIdAcceptableMasters = 0x201A;
constexpr std::uint16_t kIdPriority1 = 0x2005;
constexpr std::uint16_t kIdClockDescription = 1;
constexpr std::uint16_t kIdPrivateSlaveStatus = 0xC401;
// Keys 21 and 22 both pass this path, so the active and the standby command refer to the same file
// name.
constexpr const char* kStateFile = "/tmp/card_red.dat";
// Largest settings file accepted, in bytes. load_upgrade_settings() reads one byte beyond it to
// notice a longer file.
constexpr std::size_t kSettingsMax = 4096;

// These rows are text only. What a key does is decided by kValueRows and the switch in
// main_choice(), so a new row needs a handler there, and the 43 in main_menu() has to follow the
// last key.
constexpr const char* kMainRows[] = {
    " 1: Set Port Number ",
    " 2: Get Grandmaster Info ",
    " 3: Set Port Enable ",
    " 4: Set Time-To-Live Value ",
    " 5: Set Client List Timeout Value ",
    " 6: Set Priority 1 ",
    " 7: Set Priority 2 ",
    " 8: Set Timescale ",
    " 9: Set Time Valid ",
    "10: Set Time Questionable ",
    "11: Set Timesource ",
    "12: Set DiffServ ",
    "13: Set RTE mode ",
    "14: Set Leap Seconds ",
    "15: Set Auto Negotiation ",
    "16: Set Active Port ",
    "17: Set Announce Extra ",
    "18: Go to Client Menu ",
    "19: Go to Management Menu ",
    "20: Set Card Reduncancy Active or Standby ",
    "21: Active Card Backup ",
    "22: Standby Card Restore ",
    "23: Set Packet Engine Dithering ",
    "24: Show PTP Threads Health ",
    "25: Set Correction Values ",
    "26: Set Multicast Announce Timeout ",
    "27: Set Multicast Info ",
    "28: Set Managment Addressing Mode",
    "29: Set PQL Value",
    "30: Set SSM Option",
    "31: Set Profile",
    "32: Show debug data",
    "33: Generate FPGA memory file",
    "34: Set Alarm Threashold",
    "35: Set Clock Accuracy Override Option",
    "36: Set Clock Override Param",
    "37: Get Clock Override Param",
    "38: Set Clock Override State",
    "39: Set Ethernet Link Speed",
    "40: Set Ethernet Link Speed Enable",
    "41: Set Jumbo Enable",
    "42: Set Reflector Timeout",
    "43: Set Lease Time extension",
    " 0: Quit application ",
};

constexpr const char* kClientRows[] = {
    " 1: Enter new client ip ",
    " 2: Program this client ",
    " 3: Remove this client ",
    " 4: Set this client msg intervals ",
    " 5: Cancel this client msg intervals ",
    " 6: Set max msg interval and duration limits ",
    " 7: Show this client information ",
    " 8: Show Client List ",
    " 9: Show Number of clients and Packets ",
    "10: Loop Number of clients and Packets ",
    "11: Set Max Number of clients ",
    " 0: Return to main menu............. ",
};

constexpr const char* kManagementRows[] = {
    " 1: Enter new client ip ",
    " 2: Set Acceptable Master Table ",
    " 3: Request Acceptable Master Table ",
    " 4: Request NULL Management Command ",
    " 5: Request Priorty 1 ",
    " 6: Request Clock Description ",
    " 7: Request Private Slave Status ",
    " 8: Send Private Reset command ",
    " 9: Send Private Upgrade command ",
    " 0: Return to main menu............. ",
};

// Shared by the override dialogues of keys 36 to 38. The numbers start at 0 and serve as index
// into override_states_, whereas the prompt of key 13 counts from 1: Normal is 3 here and 4 there.
constexpr const char* kSlotPrompt = "\n (0:Warmup, 1:Freerun, 2:Fast_Track, 3:Normal, 4:Holdover, 5:Ex_Holdover): ";

// Each macro makes a lambda without captures that takes a port and an int, so setters with
// different parameter widths fit into one table. The cast keeps the low bits: through PTP_BYTE,
// 300 arrives as 44 and -1 as 255.
#define PTP_BYTE(f) [](std::uint16_t p, int v) { return f(p, static_cast<std::uint8_t>(v)); }
#define PTP_WORD(f) [](std::uint16_t p, int v) { return f(p, static_cast<std::uint32_t>(v)); }
#define PTP_HALF(f) [](std::uint16_t p, int v) { return f(p, static_cast<std::uint16_t>(v)); }

// Keys that need one number and nothing else: key, prompt, setter. A row holds no limits; a range
// such as 0 - 255 stands in the prompt text only. A key that needs its own check or a second
// question belongs in the switch of main_choice() instead.
const menucon::ValueRow kValueRows[] = {
    {3, "Enter enable flag (0: disable, 1: enable): ", PTP_BYTE(PTP_enablePTPPort)},
    {4, "Enter TTL Value: ", PTP_BYTE(PTP_setTTLValue)},
    {5, "Enter Client List Timeout Value Value: ", PTP_WORD(PTP_setMcastClientListTimeout)},
    {6, "Enter Priority(0 - 255): ", PTP_BYTE(PTP_setPriority1)},
    {7, "Enter Priority(0 - 255): ", PTP_BYTE(PTP_setPriority2)},
    {9, "Enter Time valid flag (0: Invalid, 1: Valid): ", PTP_BYTE(PTP_armTimeValidEvent)},
    {10, "Enter Time Questionable flag (0: No, 1: Yes): ", PTP_BYTE(PTP_armTimeQuestionableEvent)},
    {12, "Enter value for DiffServ: ", PTP_BYTE(PTP_setDiffServCodePoint)},
    {15, "Enable Auto Negotiation (0: disable, 1: enable): ", PTP_BYTE(PTP_AutoNegotiationEnable)},
    {20, "Set PTP Card Active or Standby (0-Active, 1-Standby): ", PTP_WORD(PTP_setCardRedundancyEvent)},
    {23, "Enable Dithering (0: disable, 1: enable): ", PTP_BYTE(PTP_DitheingEnable)},
    {26, "Enter Multicast Announce Timeout Value <2-10>:  ", PTP_BYTE(PTP_setMulticastAnnounceTimeout)},
    {39, "Enter Eth Link Speed (0:None, 1:100M, 2:1000M, 3:10000M): ", PTP_WORD(PTP_setEthLinkSpeed)},
    {40, "Enter Eth Link Speed Enable (0:disable, 1:Enable): ", PTP_BYTE(PTP_setIfaceRateTLVEnable)},
    {41, "Enter Jumbo Enable (0:disable, 1:Enable): ", PTP_BYTE(PTP_setJumboPktEnable)},
    {42, "Enter Reflector timeout value: ", PTP_HALF(PTP_setReflectorTimeout)},
    {43, "Enter Lease extension value: ", PTP_WORD(PTP_setLeaseExtension)},
};

#undef PTP_BYTE
#undef PTP_WORD
#undef PTP_HALF

// Any nonzero value counts as enabled, so a flag byte of 1 and one of 255 read the same.
const char* enabled(std::uint32_t v) { return v != 0 ? "Enabled" : "Disabled"; }

// Seven bytes are followed by a colon and the eighth is printed with the format in last, which by
// default also ends the line. A different format must take exactly one integer.
void print_clock_id(Console& c, const std::uint8_t id[8], const char* last = "%02X\n") {
  for (int i = 0; i < 7; ++i) {
    c.print("%02X:", id[i]);
  }
  c.print(last, id[7]);
}

// The address field holds text that need not end in a zero byte, so the scan stops after 16 bytes.
// A zeroed address gives an empty string.
std::string address_text(const PortAddress& a) {
  return std::string(reinterpret_cast<const char*>(a.address), strnlen(reinterpret_cast<const char*>(a.address), 16));
}

class Menu {
 public:
  Menu(std::FILE* in, std::FILE* out) : c_(in, out, menucon::PauseStyle::kReportEof) {
    // Gives the banner of the sub-menus an address to show before one has been entered.
    client_ = ipv4_address("0.0.0.0");
  }

  void main_menu();

 private:
  void main_choice(int key);
  void client_choice(int key);
  void management_choice(int key);
  // An empty result means that no number was obtained. main_choice() then skips the daemon call
  // instead of sending a default.
  std::optional<int> ask(const char* prompt) { return c_.ask(prompt); }
  std::optional<std::uint32_t> ask_unsigned(const char* prompt) { return c_.ask_unsigned(prompt); }

  void select_port();
  void summary();
  void debug_counters();
  void leap_seconds();
  void clock_override_param(bool set);
  void clock_override_state();
  void threads_monitor();

  std::string selected_banner() const { return "\n ** Selected IP Address: " + address_text(client_) + "\n"; }
  void client_menu();
  void management_menu();
  void select_client();
  std::optional<std::uint32_t> message_id();
  bool read_clock_id(std::uint8_t id[8]);
  void print_streams(const PtpClientRecord& r);
  void client_info();
  void client_list();
  void clients_loop();
  void set_acceptable_masters();
  void request_acceptable_masters();
  void request_management(std::uint16_t id, bool time_lines);
  void send_upgrade();

  Console c_;
  // First argument of the daemon calls. select_port() maps eth1 to 2 and eth2 to 3, so the tool
  // starts on eth1.
  std::uint16_t port_ = 2;
  // Shared with vlan_ by the client and the management menu: a client entered in one is still
  // selected in the other.
  PortAddress client_{};
  std::uint16_t vlan_ = 0;
  // Kept between keys: key 37 fills it from the daemon, and key 36 starts from it and replaces it
  // once the last answer is in.
  ClockOverrideParams override_{};
  // One flag for each slot, 0 to 5. Key 38 changes one of them and sends all six, so flags set
  // earlier in the session go out again with it.
  std::uint8_t override_states_[6] = {};
};

void Menu::main_menu() {
  c_.menu_loop(
      [] {
        return "\n*********************************\n*** PTP Application Menu v1.1 "
               "***\n*********************************\n";
      },
      kMainRows, 43, [&](int key) { main_choice(key); });
}

void Menu::main_choice(int key) {
  // The table goes first, and a key it handles never reaches the switch. A case whose number is
  // also in kValueRows would therefore have no effect.
  if (menucon::value_row(c_, kValueRows, key, port_)) {
    return;
  }
  switch (key) {
    case 1:
      select_port();
      break;
    case 2:
      summary();
      break;
    case 8:
      if (auto v = ask("Enter Timescale (0: PTP, 1: ARB): ")) {
        // Only 1 selects ARB; any other number is sent as 0, which is PTP.
        c_.result(PTP_setClockTimeScale(port_, *v == 1 ? 1 : 0));
      }
      break;
    case 11:
      if (auto v = ask("Enter Timesource (0: GPS, 1: Hand, 2: System): ")) {
        // Turns the menu number into the code that summary() decodes again: 0 becomes 0x20 (GPS),
        // 1 becomes 0x60 (Handset) and any other number becomes 0xA0 (Internal Oscillator).
        c_.result(PTP_armTimesourceEvent(port_, *v == 0 ? 0x20 : (*v == 1 ? 0x60 : 0xA0)));
      }
      break;
    case 13:
      if (auto v = ask("Enter RTE Mode:\n (1:Warmup, 2:Freerun, 3:Fast_Track, 4:Normal, 5:Holdover, 6:Bridge, 7:Fail, "
                       "8:Disabled, 9:Ex_Holdover): ");
          v && *v >= 1 && *v <= 9) {
        c_.result(PTP_armSystemModeEvent(port_, static_cast<std::uint32_t>(*v)));
      }
      break;
    case 14:
      leap_seconds();
      break;
    case 16:
      if (auto v = ask("Select Active Port (0: Packet Engine 0 (ETH1 ) ---OR--- 1: Packet Engine 1 (ETH 2): ")) {
        if (*v == 0 || *v == 1) {
          c_.result(PTP_armPortRedundancyEvent(port_, static_cast<std::uint16_t>(*v)));
        } else {
          c_.print("Input selection error \n");
        }
      }
      break;
    case 17:
      if (auto v = ask_unsigned("Enter Announce Extra Duration: ")) {
        c_.result(PTP_setAnnounceExtraDuration(port_, *v));
      }
      break;
    case 18:
      client_menu();
      break;
    case 19:
      management_menu();
      break;
    case 21:
      c_.result(PTP_activeCardRedundancyEvent(port_, kStateFile));
      break;
    case 22:
      c_.result(PTP_standbyCardRedundancyEvent(port_, kStateFile));
      break;
    case 24:
      threads_monitor();
      break;
    case 25: {
      // Both corrections are signed and go out in a single call, so leaving the second prompt
      // without a number changes neither of them.
      auto sync = ask("Enter SYNC Correction Value in nanoseconds: ");
      if (!sync) {
        break;
      }
      if (auto delay = ask("Enter DELAY Correction Value in nanoseconds: ")) {
        c_.result(PTP_setCorrectionValues(port_, *sync, *delay));
      }
      break;
    }
    case 27: {
      auto id = ask("\nEnter Message Id(0: Sync, 9: Delay, 11: Announce): ");
      // A number other than these three ends the command silently. message_id(), used by the
      // client menu, turns such a number into 0 instead.
      if (!id || (*id != 0 && *id != 9 && *id != 11)) {
        break;
      }
      if (auto interval = ask("Enter Message interval: ")) {
        // The interval may be negative. Going through int8_t and then uint8_t keeps its two's
        // complement bits, so -3 is passed as 0xFD.
        c_.result(PTP_setMulticastMsgInt(port_, static_cast<std::uint32_t>(*id),
                                         static_cast<std::uint8_t>(static_cast<std::int8_t>(*interval))));
      }
      break;
    }
    case 28:
      if (auto v = ask("\nEnter Managment Addressing Mode(0: Unicast, 1: Mulitcast): ")) {
        c_.result(PTP_setPtpMgmtAddrMode(port_, *v != 0 ? 1 : 0));
      }
      break;
    case 29:
      if (auto v = ask("Enter PQL value (1-9): "); v && *v >= 1 && *v <= 9) {
        c_.result(PTP_armPQLValueEvent(port_, static_cast<std::uint8_t>(*v)));
      }
      break;
    case 30:
      if (auto v = ask("Enter Option value (1-2): "); v && (*v == 1 || *v == 2)) {
        c_.result(PTP_armSSMOptionEvent(port_, static_cast<std::uint8_t>(*v)));
      }
      break;
    case 31: {
      menucon::list_table(c_, kProfiles, " \n", kOfferedProfiles);
      // The check uses the same limit that is handed to the list: 0 to 5 pass. The last two names
      // of kProfiles, 6 and 7, can still appear in summary() when the daemon reports them.
      if (auto v = ask("\nEnter Profile: "); v && *v >= 0 && *v < static_cast<int>(kOfferedProfiles)) {
        c_.result(PTP_setPtpPortProfile(port_, static_cast<std::uint32_t>(*v)));
      }
      break;
    }
    case 32:
      debug_counters();
      break;
    case 33:
      c_.print(PTP_gen_fpga_mem_file(port_) == 0 ? "FPGA memory file has been generated successfully.\n"
                                                 : "Failed to generate FPGA memory file.\n");
      break;
    case 34:
      if (auto v = ask("Enter Alarm Threashold (10-100): ")) {
        if (*v >= 10 && *v <= 100) {
          c_.result(PTP_setClientAlarmThreashold(port_, static_cast<std::uint8_t>(*v)));
        } else {
          c_.print("Wrong value.\n");
        }
      }
      break;
    case 35:
      if (auto v = ask("Enable Clock Accuracy Override (0: disable, 1: enable): ")) {
        int rc = PTP_setClockAccOption(port_, static_cast<std::uint8_t>(*v));
        // The table is sent only after the option call returned 0, whether the answer was enable
        // or disable. The code shown is that of the last call made, and the option is not set back
        // if the table call fails.
        if (rc == 0) {
          const CustomAccuracyTable table{{60, 120, 180, 240, 300, 360, 420, 480, 540}};
          rc = PTP_setClockAccTable(port_, &table);
        }
        c_.result(rc);
      }
      break;
    case 36:
      clock_override_param(true);
      break;
    case 37:
      clock_override_param(false);
      break;
    case 38:
      clock_override_state();
      break;
    default:
      break;
  }
}

void Menu::select_port() {
  c_.print("Select eth1 or eth2: ");
  const auto w = c_.short_word(4);
  if (!w) {
    return;
  }
  // The comparison is exact and in lower case. Another word leaves port_ as it was, so later
  // commands go on using the port selected before.
  if (*w == "eth1") {
    port_ = 2;
  } else if (*w == "eth2") {
    port_ = 3;
  } else {
    c_.print("Wrong selection: %s\n", w->c_str());
  }
}

void Menu::leap_seconds() {
  auto count = ask("Enter Leap Second Count (33): ");
  if (!count) {
    return;
  }
  auto valid = ask("\nIs leap seconds valid (0: Yes, 1: No): ");
  if (!valid) {
    return;
  }
  if (auto pending = ask("\nPending Flag (-1: Deletion, 0: None, 1: Insertion): ")) {
    // The validity answer is passed on in the sense of its prompt, where 0 means yes; any other
    // number becomes 1. The pending flag stays signed, so -1 for a deletion arrives as -1. Nothing
    // is sent unless all three answers are there.
    c_.result(PTP_armLeapSecondEvent(port_, static_cast<std::uint16_t>(*count), *valid != 0 ? 1 : 0,
                                     static_cast<std::int8_t>(*pending)));
  }
}

// One dialogue for two keys: it asks for the slot, then reads that slot's values when set is false
// (key 37), or asks for new values and writes them when it is true (key 36).
void Menu::clock_override_param(bool set) {
  c_.print("Enter Clock State to Over ride%s", kSlotPrompt);
  const auto slot = c_.number();
  if (!slot) {
    return;
  }
  if (!set) {
    // The answer goes straight into override_, so values read from one slot become the starting
    // point when a slot is set later.
    const int rc = PTP_getClockOverrideParam(port_, static_cast<std::uint32_t>(*slot), &override_);
    if (rc == 0) {
      c_.print("Clock override clock class = %d\n", override_.clockClass);
      c_.print("Clock override clock accuracy = %d\n", override_.clockAccuracy);
      c_.print("Clock override clock variance = %d\n", override_.offsetScaledLogVariance);
      c_.print("Clock override clock time source = %d\n", override_.timeSource);
      c_.print("Clock override clock freq traceable = %d\n", override_.frequencyTraceable);
      c_.print("Clock override clock time traceable = %d\n", override_.timeTraceable);
      c_.print("Clock override clock ptp timescale = %d\n", override_.ptpTimescale);
      c_.print("Clock override clock utc-offset-vaild = %d\n", override_.currentUtcOffsetValid);
    }
    c_.result(rc);
    return;
  }
  // Pairs a prompt with the byte it fills, so that the five one-byte answers can share a loop. The
  // pointers lead into the local p and must not outlive this call.
  struct Field {
    const char* prompt;
    std::uint8_t* byte;
  };
  // Works on a copy: if a prompt gets no number, the function returns with override_ untouched and
  // nothing sent.
  ClockOverrideParams p = override_;
  auto cls = ask("Enter clock class: ");
  // Each prompt appears only if the one before it gave a number. A filled var therefore proves
  // that cls and acc are filled too, which is what allows all three to be dereferenced below.
  auto acc = cls ? ask("Enter clock accuracy: ") : std::nullopt;
  auto var = acc ? ask("Enter clock variance: ") : std::nullopt;
  if (!var) {
    return;
  }
  p.clockClass = static_cast<std::uint8_t>(*cls);
  p.clockAccuracy = static_cast<std::uint8_t>(*acc);
  p.offsetScaledLogVariance = static_cast<std::uint16_t>(*var);
  const Field flags[] = {{"Enter time source: ", &p.timeSource},
                         {"Enter freq traceable (0:False, 1:True): ", &p.frequencyTraceable},
                         {"Enter time traceable (0:False, 1:True): ", &p.timeTraceable},
                         {"Enter ptp timescale (0:False, 1:True): ", &p.ptpTimescale},
                         {"Enter utc-offset-valid (0:False, 1:True): ", &p.currentUtcOffsetValid}};
  for (const Field& f : flags) {
    auto v = ask(f.prompt);
    if (!v) {
      return;
    }
    *f.byte = static_cast<std::uint8_t>(*v);
  }
  override_ = p;
  c_.result(PTP_setClockOverrideParam(port_, static_cast<std::uint32_t>(*slot), &override_));
}

void Menu::clock_override_state() {
  c_.print("Enter Clock State to set Over ride state%s", kSlotPrompt);
  auto state = c_.number();
  if (!state) {
    return;
  }
  auto flag = ask("Enter 0 (disable) or 1 (enable): ");
  if (!flag) {
    return;
  }
  // Keeps the index inside the six flags. A slot such as 6 is reported as -1 without a call to the
  // daemon, and only after the second question has been answered.
  if (*state < 0 || *state > 5) {
    c_.result(-1);
    return;
  }
  override_states_[*state] = static_cast<std::uint8_t>(*flag);
  c_.result(PTP_setClockOverrideState(port_, override_states_));
}

void Menu::threads_monitor() {
  c_.monitor([&] {
    std::uint8_t info[12];
    if (PTP_getThreadsInfo(port_, info) != 0) {
      c_.print("Error getting info\n");
      return;
    }
    // The 12 bytes are six big-endian 16-bit counters, numbered from 1 here: counter(3) reads
    // bytes 4 and 5, and 0x01 0x02 there shows as 258.
    auto counter = [&](int n) { return static_cast<int>(plat::get_be16(info + 2 * (n - 1))); };
    // The last two arguments are out of numerical order on purpose of the labels: PGen is the
    // sixth counter and PEvt the fifth.
    c_.print("Disp_%d   Timer_%d   MacT_%d   Port_%d   PGen_%d   PEvt_%d\n", counter(1), counter(2), counter(3),
             counter(4), counter(6), counter(5));
  });
}

// Prints one value after another, each with its own error text, and carries on whatever code a
// call returned. Only the clock id, which is read first, ends the report when it fails.
void Menu::summary() {
  c_.print(
      "\n*************************************************\n*****       Grandmaster Clock Summary       "
      "*****\n*************************************************\n");
  std::uint8_t id[8];
  if (PTP_getGrandmasterClockId(port_, id) != 0) {
    c_.print("Error retrieving data!!! Make sure the port number is set correctly\n");
    return;
  }
  c_.print("Clock ID:\t\t ");
  print_clock_id(c_, id);
  // Scratch values reused by the lines below. The lambdas capture them by reference, so each has
  // to run before the next daemon call overwrites what it prints; storing the lambdas for later
  // would show wrong values.
  std::uint8_t b = 0;
  std::uint8_t b2 = 0;
  std::uint32_t w = 0;
  std::uint32_t w2 = 0;
  std::uint16_t h = 0;
  // The daemon call is written as the first argument, so it has finished and filled its output
  // before item() is entered and the lambda can run.
  auto item = [&](int rc, const std::function<void()>& line, const char* error) { c_.item(rc, line, error); };
  item(
      PTP_getPtpPortProfile(port_, &w), [&] { c_.print("Profile:\t\t %s\n", name_of(kProfiles, w).c_str()); },
      "Profile:\t error!");
  item(
      PTP_isPTPPortEnabled(port_, &b), [&] { c_.print("Port enable:\t\t %s\n", enabled(b)); }, "Port enable:\t error!");
  item(
      PTP_getPortState(port_, &w), [&] { c_.print("Port State:\t\t %s\n", name_of(kPortStates, w).c_str()); },
      "Port State:\t error!");
  item(
      PTP_getExtendedMode(port_, &b), [&] { c_.print("Extended Mode:\t\t %s\n", b != 0 ? "Enable" : "Disable"); },
      "Extended Mode:\t error!");
  item(
      PTP_getPtpMgmtAddrMode(port_, &w),
      [&] { c_.print("Mgmt Addr Mode:\t\t %s\n", w != 0 ? "Multicast" : "Unicast"); }, "Mgmt Addr Mode:\t error!");
  item(
      PTP_getClientAlarmThreashold(port_, &b), [&] { c_.print("Alarm Threashold:\t %d%%\n", b); },
      "Alarm Threashold:\t error!");
  item(
      PTP_isTwoStepClockEnabled(port_, &b), [&] { c_.print("Clock:\t\t\t %s\n", b != 0 ? "2-Step" : "1-Step"); },
      "Clock:\t error!");
  item(
      PTP_getMulticastAnnounceTimeout(port_, &b), [&] { c_.print("Announce Timeout:\t %d\n", b); },
      "Announce Timeout:\t error!");
  item(
      PTP_getMcastClientListTimeout(port_, &w), [&] { c_.print("Client List Timeout:\t %u\n", w); },
      "Multicast Client List Timeout:\t error!");
  item(
      PTP_isAlternateMasterEnabled(port_, &b), [&] { c_.print("Alternate Master:\t %s\n", enabled(b)); },
      "Alternate Master:\t error!");
  item(
      PTP_getPriority1(port_, &b), [&] { c_.print("Priority1:\t\t %d\n", b); }, "Priority1:\t error!");
  item(
      PTP_getPriority2(port_, &b), [&] { c_.print("Priority2:\t\t %d\n", b); }, "Priority2:\t error!");
  item(
      PTP_getDomainNumber(port_, &b), [&] { c_.print("Domain:\t\t\t %d\n", b); }, "Domain:\t\t error!");
  item(
      PTP_getTTLValue(port_, &b), [&] { c_.print("TTL:\t\t\t %d\n", b); }, "TTL:\t\t error!");
  item(
      PTP_getDiffServCodePoint(port_, &b), [&] { c_.print("DiffServ:\t\t %d\n", b); }, "DiffServ:\t\t error!");
  // One call fills three variables of different widths, so class, accuracy and variance succeed or
  // fail together under a single error text.
  item(
      PTP_getClockQuality(port_, &b, &w, &h),
      [&] { c_.print("Clock Class:\t\t %d\nClock Accuracy:\t\t 0x%X\nClock Variance:\t\t 0x%X\n", b, w, h); },
      "Clock Class:\t error!");
  item(
      PTP_getPQLValue(port_, &b), [&] { c_.print("PQL:\t\t\t %d\n", b); }, "PQL:\t\t error!");
  item(
      PTP_getClockTimeScale(port_, &w), [&] { c_.print("Timescale:\t\t %s\n", w != 0 ? "ARB" : "PTP"); },
      "Timescale:\t error!");
  item(
      PTP_getTimeValid(port_, &b), [&] { c_.print("Time Valid:\t\t %s\n", b != 0 ? "Yes" : "No"); },
      "Time Valid:\t error!");
  item(
      PTP_getTimeQuestionable(port_, &b), [&] { c_.print("Time Questionable:\t %s\n", b != 0 ? "Yes" : "No"); },
      "Time Questionable:\t error!");
  item(
      PTP_getTimesource(port_, &w),
      [&] {
        // Covers the three codes that key 11 can send and also 0x40. A code outside these four is
        // shown in hex rather than treated as an error.
        switch (w) {
          case 0x20:
            c_.print("Time Source:\t\t GPS\n");
            break;
          case 0x40:
            c_.print("Time Source:\t\t PTP\n");
            break;
          case 0x60:
            c_.print("Time Source:\t\t Handset\n");
            break;
          case 0xA0:
            c_.print("Time Source:\t\t Internal Oscillator\n");
            break;
          default:
            c_.print("Time Source:\t\t 0x%X\n", w);
        }
      },
      "Time Source:\t error!");
  item(
      PTP_isAutoNegotiationEnabled(port_, &b), [&] { c_.print("Negotiation:\t\t %s\n", enabled(b)); },
      "Negotiation:\t error!");
  item(
      PTP_getPacketsPerSecNum(port_, &w), [&] { c_.print("Num Pkts Per Sec:\t %u\n", w); },
      "Num Pkts Per Sec:\t error!");
  item(
      PTP_getCurrentAssocClientsNum(port_, &w), [&] { c_.print("Num Assoc Clients:\t %u\n", w); },
      "Num Assoc Clients:\t error!");
  item(
      PTP_getMaxClientsLimits(port_, &w, &w2),
      [&] { c_.print("Max allowed Clients:\t %u\nMax allowed Packets:\t %u\n", w, w2); },
      "Max allowed Clients:\t error!");
  item(
      PTP_getPercentageLoad(port_, &b), [&] { c_.print("Clients Load:\t\t %d%%\n", b); },
      "Get Percentage Load:\t error!");
  // The id is the message number used in the prompts: 11 for announce, 0 for sync, 9 for delay.
  // Each format must take two signed integers, the interval and the duration.
  struct Limit {
    std::uint32_t id;
    const char* line;
    const char* error;
  };
  const Limit limits[] = {{11, "Max Announce Limit:\t %d \tDuration: %d\n", "Max Announce Limit:\t error!"},
                          {0, "Max Sync Limit:\t\t %d \tDuration: %d\n", "Max Sync Limit:\t\t error!"},
                          {9, "Max DelayRsp Limit:\t %d \tDuration: %d\n", "Max DelayRsp Limit:\t error!"}};
  for (const Limit& l : limits) {
    std::int8_t interval = 0;
    item(
        PTP_getMessageLimits(port_, l.id, &interval, &w), [&] { c_.print(l.line, interval, static_cast<int>(w)); },
        l.error);
  }
  item(
      PTP_getAnnounceExtraDuration(port_, &w), [&] { c_.print("Announce Extra Dur:\t %d \n", static_cast<int>(w)); },
      "Announce Extra Dur:\t error!");
  item(
      PTP_isDitheringEnabled(port_, &b), [&] { c_.print("Dithering:\t\t %s\n", enabled(b)); }, "Dithering:\t\t error!");
  item(
      PTP_getClockAccOption(port_, &b2), [&] { c_.print("Clock Acc Override:\t %s\n", enabled(b2)); },
      "Clock Acc Override:\t error!");
  // Filled in slot order, so states[4] is Holdover and states[5] the exceeded holdover, matching
  // kSlotPrompt.
  std::uint8_t states[6];
  item(
      PTP_getClockOverrideState(port_, states),
      [&] {
        c_.print(
            "Clock Override States:Warmup = %d FreeRun = %d FastTrack = %d Normal = %d Holdover = %d Holdover Exceed "
            "= %d\n",
            states[0], states[1], states[2], states[3], states[4], states[5]);
      },
      "Clock Override States:\t error!");
  item(
      PTP_getEthLinkSpeed(port_, &w), [&] { c_.print("TLV Ethernet Speed: %s\n", name_of(kLinkSpeeds, w).c_str()); },
      "TLV Ethernet Speed:\t error!");
  item(
      PTP_getIfaceRateTLVEnable(port_, &b), [&] { c_.print("TLV Ethernet Speed Enable: %s\n", enabled(b)); },
      "TLV Ethernet Speed Enable:\t error!");
  item(
      PTP_getJumboPktEnable(port_, &b), [&] { c_.print("Jumbo mode: %s\n", enabled(b)); }, "Jumbo mode:\t error!");
  c_.pause();
}

void Menu::debug_counters() {
  // Zeroed before the call, so a structure the daemon reports as read but did not fill has a
  // checkWord of 0 and fails the test below.
  PtpEngineCounters d{};
  if (PTP_getDebugData(port_, &d) != 0) {
    c_.print("Error getting info\n");
  } else if (d.checkWord != 1234) {
    c_.print("Bad signature: error %d\n", d.checkWord);
  } else {
    c_.print("Client cancellation - Announce: %u, Sync: %u, DelayResp: %u, PeerDelayResp: %u\n", d.cancelledAnnounce,
             d.cancelledSync, d.cancelledDelayResp, d.cancelledPeerDelayResp);
    c_.print(
        "Packet Engine - cancel client: %u, remove client: %u\nPacket Engine - client entries: %u\nPacket Engine "
        "- announce schedulers: %u, min: %d, max: %d\nPacket Engine - sync schedulers: %u, min: %d, max: %d\n",
        d.engineCancelClient, d.engineRemoveClient, d.engineClients, d.announceSchedulers, d.announceSchedulersMin,
        d.announceSchedulersMax, d.syncSchedulers, d.syncSchedulersMin, d.syncSchedulersMax);
    c_.print("Pakmac Cache built from - NeighAdv %u, EchoReply %u, PtpSignalling %u\n", d.macLearnedNeighbour,
             d.macLearnedEcho, d.macLearnedSignalling);
    c_.print("Pakmac Cache search - Found %u, Not found %u, Full %u\n", d.macSearchFound, d.macSearchNotFound,
             d.macSearchCacheFull);
  }
  c_.pause();
}

// The sub-menus of one client.

void Menu::select_client() {
  // Both values are cleared before the first question, so the old address can never be combined
  // with a new VLAN. Without an address the selection stays empty; with an address but no VLAN
  // number, the VLAN is 0.
  client_ = PortAddress{};
  vlan_ = 0;
  c_.print("\nEnter IP Address:\n");
  // Fifteen characters are the longest dotted IPv4 text: four groups of three digits and three
  // dots.
  auto address = c_.word(15);
  if (!address) {
    return;
  }
  client_ = ipv4_address(*address);
  if (auto vlan = ask("Enter VLAN ID: ")) {
    vlan_ = static_cast<std::uint16_t>(*vlan);
  }
}

std::optional<std::uint32_t> Menu::message_id() {
  auto id = ask("\nEnter Message Id(0: Sync, 9: Delay, 11: Announce): ");
  if (!id) {
    return std::nullopt;
  }
  // Any number other than 9 or 11 counts as Sync, so 5 yields 0. The result is empty only when no
  // number was given.
  return (*id == 11 || *id == 9) ? static_cast<std::uint32_t>(*id) : 0u;
}

bool Menu::read_clock_id(std::uint8_t id[8]) {
  c_.print("\nEnter Clock ID (example: 0:1:3a:ff:ff:0:31:81):\n");
  auto text = c_.word(255);
  if (!text) {
    return false;
  }
  // The bytes are written while the text is parsed, so id may be partly filled when this fails.
  // Callers may use it only after a true result.
  if (!parse_clock_id(*text, id)) {
    c_.print("\nERROR: Clock ID too short!!!!\n");
    return false;
  }
  return true;
}

// PTP gives message intervals as base-2 logarithms of seconds, which is why they are printed
// signed: -3 means 1/8 s, or eight messages a second. client_info() and client_list() share this
// part so that both show a client alike.
void Menu::print_streams(const PtpClientRecord& r) {
  c_.print(" Announce message:\t %s\n Announce interval:\t %i\n Announce duration:\t %u\n", enabled(r.announceGranted),
           r.announceLogInterval, r.announceDuration);
  c_.print(" Sync message:\t\t %s\n Sync interval:\t\t %i\n Sync duration:\t\t %u\n", enabled(r.syncGranted),
           r.syncLogInterval, r.syncDuration);
  c_.print(" Delay Resp message:\t %s\n Delay Resp interval:\t %i\n Delay Resp duration:\t %u\n",
           enabled(r.delayRespGranted), r.delayRespLogInterval, r.delayRespDuration);
}

void Menu::client_info() {
  PtpClientRecord r{};
  if (PTP_getClientNodeInfo(port_, &client_, &r) != 0) {
    c_.print("NodeInfo:\t error!\n");
  } else {
    c_.print("\n\n Client %s Information \n", address_text(client_).c_str());
    c_.print(" Client mode:\t\t %s\n", r.isStatic != 0 ? "Static" : "Dynamic");
    c_.print(" Clock identity:\t ");
    for (std::uint8_t b : r.clockIdentity) {
      // There is no padding here, unlike in print_clock_id(): the byte 0x0A shows as A and not as
      // 0A.
      c_.print("%X ", b);
    }
    c_.print(" \n VLAN Tag:\t\t %u \n", r.vlanTag);
    print_streams(r);
  }
  c_.pause();
}

// Locks the daemon's list, asks for the count, reads the entries by index and unlocks. The count
// and the indexes belong together only while the lock is held. A failed lock returns at once, as
// there is nothing to release; after a successful one no path may return early.
void Menu::client_list() {
  if (PTP_lockClientList(port_) != 0) {
    c_.print("Lock List:\t error!\n");
    c_.pause();
    return;
  }
  std::uint32_t count = 0;
  if (PTP_getCurrentAssocClientsNum(port_, &count) != 0) {
    c_.print("Clients Num:\t error!\n");
    // A zero count skips the loop but still leads to the unlock below, where a return would leave
    // the list locked.
    count = 0;
  }
  // The daemon's indexes start at 1, so the last one equals count: three clients are read as 1, 2
  // and 3.
  for (std::uint32_t index = 1; index <= count; ++index) {
    PtpClientRecord r{};
    if (PTP_getClientListByIndex(port_, index, &r) != 0) {
      c_.print("Client List:\t error!\n");
      // One entry that cannot be read is reported and passed over; the remaining ones are still
      // listed.
      continue;
    }
    c_.print("\n\n ********** Client Number: %d ********** \n", static_cast<int>(index));
    c_.print(" Client mode:\t\t %s\n", r.isStatic != 0 ? "Static" : "Dynamic");
    c_.print(" Operation:\t\t %s\n", r.isPaused != 0 ? "Paused" : "Normal");
    // Protocol 2, IPv6 in PTP, is printed from 16 raw bytes as eight groups of four hex digits,
    // without shortening zeros. For other protocols the field is read as text, the form that
    // ipv4_address() writes.
    if (r.address.networkProtocol == 2) {
      c_.print(" Client IP:\t\t ");
      for (int g = 0; g < 8; ++g) {
        c_.print(g < 7 ? "%02x%02x:" : "%02x%02x", r.address.address[2 * g], r.address.address[2 * g + 1]);
      }
      c_.print(" \n");
    } else {
      c_.print(" Client IP:\t\t %s\n", address_text(r.address).c_str());
    }
    c_.print(" Clock identity:\t ");
    for (std::uint8_t b : r.clockIdentity) {
      c_.print("%X ", b);
    }
    c_.print(" \n VLAN Tag:\t\t %u \n", r.vlanTag);
    print_streams(r);
  }
  // The list stays locked in the daemon until it is unlocked: always unlock what was locked.
  (void)PTP_unlockClientList(port_);
  c_.pause();
}

void Menu::clients_loop() {
  // Lives outside the lambda so that it counts on from one round to the next. It is raised only in
  // the success line, so a round with an error takes no number.
  int reads = 0;
  c_.monitor([&] {
    std::uint32_t packets = 0;
    std::uint32_t clients = 0;
    std::uint8_t load = 0;
    if (PTP_getPacketsPerSecNum(port_, &packets) != 0 || PTP_getCurrentAssocClientsNum(port_, &clients) != 0 ||
        PTP_getPercentageLoad(port_, &load) != 0) {
      c_.print("Error getting info\n");
      return;
    }
    c_.print("%06d Clients: %u (%d%%)  \t Pkts: %u \n", ++reads, clients, load, packets);
  });
}

void Menu::client_menu() {
  // The banner is passed as a lambda and not as a finished string, so it is built from the current
  // client_ and can show an address that key 1 has just changed.
  c_.menu_loop([&] { return selected_banner(); }, kClientRows, 11, [&](int key) { client_choice(key); });
}

// Keys 2, 4, 5 and 7 act on the client chosen with key 1, and so does key 3 unless removal by
// clock id is picked. Keys 6 and 8 to 11 concern the port as a whole and work without a selected
// client.
void Menu::client_choice(int key) {
  switch (key) {
    case 1:
      select_client();
      break;
    case 2: {
      std::uint8_t id[8];
      if (read_clock_id(id)) {
        c_.result(PTP_addClientNode(port_, id, &client_, vlan_));
      }
      break;
    }
    case 3: {
      auto how = ask("\n Remove by ClockID or IP Address (0:ClockID, 1:IP Address): ");
      if (!how) {
        break;
      }
      // With 0 the client is named by the clock id typed next, and the selected address plays no
      // part. Any other number removes the selected address.
      if (*how == 0) {
        std::uint8_t id[8];
        if (read_clock_id(id)) {
          c_.result(PTP_deactivateClient(port_, id));
        }
      } else {
        c_.result(PTP_removeClientNode(port_, &client_));
      }
      break;
    }
    case 4: {
      auto id = message_id();
      // An empty answer runs down the chain: without an id no interval is asked for, and without
      // an interval no duration. Testing duration alone therefore covers all three.
      auto interval = id ? ask("Enter Message interval: ") : std::nullopt;
      auto duration = interval ? ask_unsigned("Enter Message duration: ") : std::nullopt;
      if (duration) {
        c_.result(PTP_setMessageInterval(port_, *id, &client_, static_cast<std::int8_t>(*interval), *duration));
      }
      break;
    }
    case 5:
      if (auto id = message_id()) {
        c_.result(PTP_cancelClientMessage(port_, &client_, *id));
      }
      break;
    case 6: {
      auto id = message_id();
      auto interval = id ? ask("Enter Max Message interval: ") : std::nullopt;
      auto duration = interval ? ask_unsigned("Enter Max Message duration: ") : std::nullopt;
      if (duration) {
        c_.result(PTP_setMessageLimits(port_, *id, static_cast<std::int8_t>(*interval), *duration));
      }
      break;
    }
    case 7:
      client_info();
      break;
    case 8:
      client_list();
      break;
    case 9: {
      std::uint32_t packets = 0;
      std::uint32_t clients = 0;
      if (PTP_getPacketsPerSecNum(port_, &packets) != 0 || PTP_getCurrentAssocClientsNum(port_, &clients) != 0) {
        c_.print("Error getting info\n");
      } else {
        c_.print("Number Clients: %u \t Number Packets/Sec: %u \n", clients, packets);
      }
      c_.pause();
      break;
    }
    case 10:
      clients_loop();
      break;
    case 11: {
      auto clients = ask_unsigned("Enter Max number of clients: ");
      // Both limits travel in one call, so an unanswered second prompt leaves the first one unsent
      // as well.
      auto packets = clients ? ask_unsigned("Enter Max number of packets: ") : std::nullopt;
      if (packets) {
        c_.result(PTP_setMaxClientsLimits(port_, *clients, *packets));
      }
      break;
    }
    default:
      break;
  }
}

void Menu::set_acceptable_masters() {
  auto n = ask("Enter Number of Acceptable Masters: ");
  if (!n) {
    return;
  }
  // Has to come before the cast and the loop, since n becomes an unsigned size and bounds the
  // index into the entries. Zero passes and sends a table without entries.
  if (*n > kMaxAcceptableMasters || *n < 0) {
    c_.print("Error: Max Acceptable Masters is %d \n", kMaxAcceptableMasters);
    return;
  }
  // Starts zeroed, so with one master entered the second entry goes out as zeros.
  AcceptableMasterTable table{};
  table.maxTableSize = kMaxAcceptableMasters;
  table.actualTableSize = static_cast<std::uint16_t>(*n);
  for (int i = 0; i < *n; ++i) {
    c_.print("\nEnter Acceptable Master %d IP Address:\n", i + 1);
    auto address = c_.word(15);
    if (!address) {
      // Gives up the whole table: the daemon is called only when the address and the priority of
      // each announced master are complete.
      return;
    }
    c_.print("Enter Acceptable Master %d Priority1 Value: ", i + 1);
    auto priority = c_.number();
    if (!priority) {
      return;
    }
    table.entries[i].address = ipv4_address(*address);
    table.entries[i].alternatePriority1 = static_cast<std::uint8_t>(*priority);
  }
  c_.result(PTP_setAccMasterManagementMessage(port_, &client_, vlan_, &table));
}

void Menu::request_acceptable_masters() {
  // The call is given no buffer size, so the array has to hold the longest answer it can write. Do
  // not shrink it, here or in request_management().
  std::uint8_t data[383];
  std::uint16_t length = 0;
  std::optional<AcceptableMasters> t;
  if (PTP_getManagementMessage(port_, &client_, vlan_, kIdAcceptableMasters, data, &length) == 0) {
    t = decode_acceptable_masters(std::span<const std::uint8_t>(data, length));
  }
  // t is empty both when the call failed and when the answer was too short to decode, so one
  // message covers the two cases.
  if (!t) {
    c_.print("Error getting Acceptable Master Table management message!\n");
  } else {
    c_.print("Managment Message ID: %d \n Clock ID:\t\t ", kIdAcceptableMasters);
    print_clock_id(c_, t->clock_id);
    c_.print(" Max Table Size:   \t %d \n Actual Table Size:\t %d \n", t->max_size, t->actual_size);
    // Runs over the entries that were decoded, not over the size printed above, which is what the
    // answer claims. The two differ when fewer entries arrived.
    for (int i = 0; i < t->listed; ++i) {
      c_.print(" Acceptable Master: %d \t IP Address: %s \t Priority1: %d \n", i + 1, t->entries[i].address.c_str(),
               t->entries[i].priority1);
    }
  }
  c_.pause();
}

// Serves keys 4 to 7, which differ in the id and, for key 4, in the time lines. These stand
// directly before and after the request, so further steps belong outside the pair.
void Menu::request_management(std::uint16_t id, bool time_lines) {
  std::uint8_t data[383];
  std::uint16_t length = 0;
  if (time_lines) {
    c_.time_line();
  }
  const int rc = PTP_getManagementMessage(port_, &client_, vlan_, id, data, &length);
  if (time_lines) {
    c_.time_line();
  }
  // The answer holds the responder's clock identity first; Priority1 at byte 10.
  const std::size_t needed = id == kIdPriority1 ? 11 : 8;
  if (rc != 0 || length < needed) {
    c_.print("Management Message:\t error!\n");
  } else {
    c_.print("Managment Message ID: %d \n Clock ID:\t\t ", id);
    print_clock_id(c_, data);
    if (id == kIdPriority1) {
      c_.print(" Priority1:\t\t %d \n", data[10]);
    }
  }
  c_.pause();
}

// Loads the settings, builds the command and sends it to the selected client. If either of the
// first two steps fails, it prints a reason and the result -1, and the daemon is not called. The
// file is read anew at each use, so a change in it takes effect without a restart.
void Menu::send_upgrade() {
  std::string error;
  const auto settings = load_upgrade_settings(kUpgradeSettingsFile, error);
  if (!settings) {
    c_.print("Upgrade settings: %s\n", error.c_str());
    c_.result(-1);
    return;
  }
  const auto text = upgrade_command(*settings);
  if (!text) {
    // Names the size limit only. The command contains the password and must not appear on the
    // console.
    c_.print("Upgrade settings: the command does not fit its %zu bytes\n", kUpgradeTextSize);
    c_.result(-1);
    return;
  }
  c_.result(PTP_upgradeClientManagementMessage(port_, &client_, vlan_, text->c_str()));
}

void Menu::management_menu() {
  c_.menu_loop([&] { return selected_banner(); }, kManagementRows, 9, [&](int key) { management_choice(key); });
}

// Keys 2 to 9 address client_ through vlan_, so key 1 comes first. Keys 8 and 9 send their command
// at once, without a confirming question.
void Menu::management_choice(int key) {
  switch (key) {
    case 1:
      select_client();
      break;
    case 2:
      set_acceptable_masters();
      break;
    case 3:
      request_acceptable_masters();
      break;
    case 4:
      request_management(0, true);
      break;
    case 5:
      request_management(kIdPriority1, false);
      break;
    case 6:
      request_management(kIdClockDescription, false);
      break;
    case 7:
      request_management(kIdPrivateSlaveStatus, false);
      break;
    case 8:
      c_.result(PTP_resetClientManagementMessage(port_, &client_, vlan_));
      break;
    case 9:
      send_upgrade();
      break;
    default:
      break;
  }
}

// A settings value goes into the command text between blanks: no blank, no control character.
bool plain_word(std::string_view v) {
  // An empty value would let the next word slide into its place in the command.
  if (v.empty()) {
    return false;
  }
  for (char ch : v) {
    // These functions are defined only for EOF and values that fit an unsigned char. Where char is
    // signed, a byte above 127 would be negative without the cast.
    if (std::isspace(static_cast<unsigned char>(ch)) || std::iscntrl(static_cast<unsigned char>(ch))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Stores the dotted text itself, not four binary bytes, and does not check that it is an address.
// Longer text is cut to 15 characters; an eight-character text gives an addressLength of 8. The
// rest of the field stays zero, which is what address_text() relies on to find the end.
PortAddress ipv4_address(std::string_view text) {
  PortAddress a{};
  a.networkProtocol = 1;
  const std::size_t n = std::min<std::size_t>(text.size(), 15);
  std::memcpy(a.address, text.data(), n);
  a.addressLength = static_cast<std::uint16_t>(n);
  return a;
}

// Reads hex fields between colons until eight are found, and returns true only then. Empty fields
// are skipped, so 0::1 counts as two, and text after the eighth field is ignored. A field keeps
// its low 8 bits: 3a gives 58 and 1ff gives 255. After a false result, out may be partly written.
bool parse_clock_id(std::string_view text, std::uint8_t out[8]) {
  int fields = 0;
  std::size_t at = 0;
  while (fields < 8 && at < text.size()) {
    std::size_t end = text.find(':', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > at) {
      // strtoul needs a terminated string, which a slice of a string_view is not, hence the copy.
      const std::string field(text.substr(at, end - at));
      out[fields++] = static_cast<std::uint8_t>(std::strtoul(field.c_str(), nullptr, 16));
    }
    // After the last field this is one past the end of the text, and the loop condition stops
    // before it is used.
    at = end + 1;
  }
  return fields == 8;
}

// Decodes the answer to the acceptable master request: the clock identity comes first, the two
// sizes stand at bytes 12 and 14, and the entries follow from byte 20, nine bytes apart. Of each
// entry the four address bytes and the priority after them are used.
std::optional<AcceptableMasters> decode_acceptable_masters(std::span<const std::uint8_t> data) {
  constexpr std::size_t kEntries = 20;
  constexpr std::size_t kEntrySize = 9;
  // The second size ends at byte 16, so less cannot be decoded. An answer of 16 to 24 bytes passes
  // but is too short for an entry.
  if (data.size() < 16) {
    return std::nullopt;
  }
  AcceptableMasters t;
  std::memcpy(t.clock_id, data.data(), 8);
  t.max_size = plat::get_be16(data.data() + 12);
  t.actual_size = plat::get_be16(data.data() + 14);
  // Only the entries whose bytes arrived, however many the answer claims.
  for (std::size_t i = 0; i < t.actual_size && i < std::size(t.entries); ++i) {
    // The second entry starts at 20 + 9 = 29 and is used up to byte 33, so 34 bytes are enough for
    // it. The loop ends at the first entry that is cut short.
    const std::size_t at = kEntries + i * kEntrySize;
    if (at + 5 > data.size()) {
      break;
    }
    // Starts zeroed, so the text is empty if the conversion fails. inet_ntop expects network byte
    // order, in which the address arrives, so nothing is swapped.
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, data.data() + at, dotted, sizeof dotted);
    t.entries[i].address = dotted;
    t.entries[i].priority1 = data[at + 4];
    // Raised only after an entry is complete, so the entries below listed can be read.
    t.listed = static_cast<int>(i) + 1;
  }
  return t;
}

// Reads lines of the form key=value. A file that does not exist is no error and yields the default
// settings; other failures fill error and return nothing. A key that is absent keeps its default,
// a repeated key takes the last value, and a single bad line rejects the whole file.
std::optional<UpgradeSettings> load_upgrade_settings(const std::string& card_file, std::string& error) {
  UpgradeSettings s;
  const std::string path = plat::card_path(card_file);
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. O_NONBLOCK
  // keeps it from hanging on a FIFO without a writer, which the file type test below then refuses.
  plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // Relies on errno still being the one from open, so no other call may be put in between.
    if (errno == ENOENT) {
      return s;
    }
    error = card_file + " cannot be read";
    return std::nullopt;
  }
  struct stat st {};
  // Tests the open descriptor and not the path, so the file that is checked is the one that is
  // read. The mask 077 refuses any right for group or others: mode 0600 passes, 0640 does not.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
    error = card_file + " refused: it must be a regular file of root readable by root only";
    return std::nullopt;
  }
  // The extra byte reveals a file over the limit: 4096 bytes read are accepted, 4097 are refused
  // instead of being cut.
  std::string text(kSettingsMax + 1, '\0');
  const ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n < 0 || static_cast<std::size_t>(n) > kSettingsMax) {
    error = card_file + " cannot be read";
    return std::nullopt;
  }
  text.resize(static_cast<std::size_t>(n));
  std::size_t at = 0;
  int line_no = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      end = text.size();
    }
    // A view into text, as are key and value below, so text must not change while the loop runs.
    std::string_view line(text.data() + at, end - at);
    // Moves on before the line is examined; otherwise the continue for empty lines and comments
    // would repeat the same line forever.
    at = end + 1;
    ++line_no;
    if (line.empty() || line.front() == '#') {
      continue;
    }
    // Splits at the first equals sign, so a value may contain more of them: password=a=b gives
    // a=b. A line without one gets an empty value, which plain_word() refuses. Blanks are not
    // trimmed, so "user =x" is an unknown key.
    const std::size_t eq = line.find('=');
    const std::string_view key = line.substr(0, eq == std::string_view::npos ? line.size() : eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    std::string* target = key == "server"     ? &s.server
                          : key == "user"     ? &s.user
                          : key == "password" ? &s.password
                                              : nullptr;
    in_addr addr{};
    // The order matters: an unknown key leaves target null and stops here. A server must also
    // parse as a dotted IPv4 address, so a host name is refused; addr only receives the parsed
    // form and is not used afterwards.
    const bool good = target != nullptr && plain_word(value) &&
                      (target != &s.server || ::inet_pton(AF_INET, std::string(value).c_str(), &addr) == 1);
    if (!good) {
      // The line may hold a secret: name its number only.
      error = card_file + ": line " + std::to_string(line_no) + " is not server=<IPv4>, user=<word> or password=<word>";
      return std::nullopt;
    }
    *target = std::string(value);
  }
  return s;
}

std::optional<std::string> upgrade_command(const UpgradeSettings& s) {
  std::string text = "Upgrade /ioc1/ioc_image sftp:" + s.server + " " + s.user + " " + s.password;
  // The added 1 is for the terminating zero, as the command is handed over as a C string. A text
  // that is too long is refused rather than cut, because a cut would damage the password at its
  // end.
  if (text.size() + 1 > kUpgradeTextSize) {
    return std::nullopt;
  }
  return text;
}

// Returns 0 when the menu ends, whatever happened in it: a failed command shows on the console and
// not in the exit code.
int run(std::FILE* in, std::FILE* out) {
  Menu menu(in, out);
  menu.main_menu();
  return 0;
}

}  // namespace ptpmenu
