/*
 * Drives a text menu that reads and changes the SyncE daemon's settings through the SyncE_ calls.
 * run builds one Menu over the two streams, and main_menu gives the console loop a title, the rows
 * and a callback. Each key passed to that callback reaches choice, which asks for values, makes at
 * most one setting call and hands its return code to the console. Key 1 goes to summary, which
 * only reads. No setting is kept here between choices, so each summary asks the library afresh.
 */
#include "ssmmenu.h"

#include <array>
#include <optional>

#include "korv_se.h"
#include "menucon.h"

namespace ssmmenu {

namespace {

using menucon::Console;
using menucon::name_of;

// Listed for key 4 only; the summary names the value it reads with time_source_name, whose codes
// run from 0x10 to 0xA0.
constexpr std::span<const char* const> kTimeSources(menucon::kTimeSourceNames);
constexpr std::span<const char* const> kOscillators(menucon::kOscillatorNames);

// The position is the mode's code: a typed 4 is sent as 4, and a 4 read back is shown as "Normal".
// Reordering the names would mislabel both directions.
constexpr std::array<const char*, 11> kSystemModes = {
    "Keep current setting", "Warmup", "Freerun",   "FastTrack", "Normal", "Bridge", "Holdover",
    "X-Holdover",           "Fail",   "L-Freerun", "L-Holdover"};
constexpr std::array<const char*, 3> kSfpTypes = {"Unknown", "Electrical", "Optical"};

// The numbers are plain text; the typed key is matched by the case labels in choice, so a row and
// its case must change together.
constexpr const char* kRows[] = {
    " 1: Get configuration info ", " 2: Enable ESMC on port ", " 3: Set ESMC Message Rate ",
    " 4: Set Time Source ",        " 5: Set System Mode ",     " 6: Set Input PQL ",
    " 7: Set Oscillator type ",    " 8: Set SFP type ",        " 0: Quit application ",
};

// The operator counts the packet ports from 1; the library's API port of the first is 2.
std::uint16_t api_port(int port) { return static_cast<std::uint16_t>(port + 1); }

class Menu {
 public:
  Menu(std::FILE* in, std::FILE* out) : c_(in, out, menucon::PauseStyle::kQuiet) {}
  void main_menu();

 private:
  // An empty result means no value was obtained, which keeps a typed 0 distinct from a missing
  // answer. Callers test it before reading the number.
  std::optional<int> ask(const char* prompt) { return c_.ask(prompt); }
  void summary();
  void choice(int key);

  Console c_;
};

void Menu::main_menu() {
  c_.menu_loop(
      [] {
        return "\n*********************************\n***    SyncE Test Menu v1.0   "
               "***\n*********************************\n";
      },
      kRows, 8, [&](int key) { choice(key); });
}

void Menu::choice(int key) {
  switch (key) {
    case 1:
      summary();
      break;
    case 2: {
      auto port = ask("Enter port number (1-16): ");
      // A missing port skips the second question, and a flag can exist only when the port does, so
      // *port needs no test of its own below.
      auto flag = port ? ask("Enter enable flag (0: disable, 1: enable): ") : std::nullopt;
      if (flag) {
        c_.result(SyncE_enablePortESMC(api_port(*port), static_cast<std::uint8_t>(*flag)));
      }
      break;
    }
    case 3:
      c_.print(
          "\nESMC message rates: \n  0-Keep current setting \n  1-One packet per second \n  2-Ten packets per second "
          "\n  3-Hundred packets per second \n  4-Packet every 10 seconds \n  5-Packet every 100 seconds \n");
      // Zero stands for keeping the current setting, so it sends nothing. Keys 4 to 7 use the same
      // test.
      if (auto v = ask("Select rate: "); v && *v != 0) {
        c_.result(SyncE_setESMCRate(static_cast<std::uint32_t>(*v)));
      }
      break;
    case 4:
      menucon::list_table(c_, kTimeSources, "\n", kTimeSources.size());
      if (auto v = ask("\nEnter Timesource value: "); v && *v != 0) {
        c_.result(SyncE_setTimesource(static_cast<std::uint32_t>(*v)));
      }
      break;
    case 5:
      menucon::list_table(c_, kSystemModes, " \n", kSystemModes.size());
      if (auto v = ask("\nEnter System mode: "); v && *v != 0) {
        c_.result(SyncE_setSystemMode(static_cast<std::uint32_t>(*v)));
      }
      break;
    case 6:
      c_.print("SyncE PQL: 0-Keep current setting, 1-PRC, 4-Type I, 6-SEC Clock, 9-DNU\n");
      if (auto v = ask("Enter Input PQL Value: "); v && *v != 0) {
        c_.result(SyncE_setPQLValue(static_cast<std::uint8_t>(*v)));
      }
      break;
    case 7:
      menucon::list_table(c_, kOscillators, " \n", kOscillators.size());
      if (auto v = ask("\nEnter oscillator type: "); v && *v != 0) {
        c_.result(SyncE_setOscType(static_cast<std::uint32_t>(*v)));
      }
      break;
    case 8: {
      auto port = ask("\nEnter port number (1-2): ");
      auto type = port ? ask("Enter SFP type (1: Electrical, 2: Optical): ") : std::nullopt;
      // Other numbers are dropped without a message, so type 0, "Unknown", can be shown in the
      // summary but not set here.
      if (type && (*type == 1 || *type == 2)) {
        c_.result(SyncE_setSfpType(api_port(*port), static_cast<std::uint32_t>(*type)));
      }
      break;
    }
    default:
      break;
  }
}

void Menu::summary() {
  c_.print(
      "\n*******************************************************\n*****                  SyncE Summary              "
      "*****\n*******************************************************\n");
  // Shared by the reads below, each overwriting the last. The printing lambdas capture them by
  // reference, so they see the value the call has just stored.
  std::uint8_t b = 0;
  std::uint32_t w = 0;
  c_.item(
      SyncE_getTimesource(&w), [&] { c_.print("Timesource Value:\t %s\n", time_source_name(w)); },
      "Timesource Value:\t error!");
  c_.item(
      SyncE_getSystemMode(&w), [&] { c_.print("System Mode:\t\t %s\n", name_of(kSystemModes, w).c_str()); },
      "System Mode:\t error!");
  c_.item(
      SyncE_getSSMOption(&b), [&] { c_.print("SSM Option:\t\t %d\n", b); }, "SSM Option:\t error!");
  c_.item(
      SyncE_getPQLValue(&b), [&] { c_.print("PQL Value:\t\t %d\n", b); }, "PQL Value:\t error!");
  c_.item(
      SyncE_getOscType(&w), [&] { c_.print("Oscillator:\t\t %s\n", name_of(kOscillators, w).c_str()); },
      "Oscillator:\t error!");
  c_.print(
      "*************************************************************************\n"
      "* Port    SFP             ESMC           QL-State      TX_PQL   TX_SSM  *\n"
      "*************************************************************************\n");
  for (int port = 1; port <= 2; ++port) {
    std::uint8_t esmc = 0;
    std::uint32_t sfp = 0;
    std::uint8_t ql = 0;
    std::uint8_t pql = 0;
    std::uint8_t ssm = 0;
    const std::uint16_t api = api_port(port);
    // The first failing read skips the rest, and the row needs all four, so the zeros set above
    // are never printed in place of a value that could not be read.
    const bool good = SyncE_isPortESMCEnabled(api, &esmc) == 0 && SyncE_getSfpType(api, &sfp) == 0 &&
                      SyncE_getQLState(api, &ql) == 0 && SyncE_getPortTransPQL(api, &pql, &ssm) == 0;
    if (!good) {
      c_.print("ESMC enable:\t error!\n");
      // A failure on port 1 still leaves port 2 to be tried.
      continue;
    }
    c_.print("   %d \t %s \t %s \t %s \t %d \t 0x%02x\n", port, name_of(kSfpTypes, sfp).c_str(),
             esmc != 0 ? "Enabled" : "Disabled", ql != 0 ? "Enabled" : "Disabled", pql, ssm);
  }
  c_.pause();
}

}  // namespace

// Codes outside the list, 0 included, share the last text: 0x20 gives "GPS", 0x70 gives "Keep
// current setting".
const char* time_source_name(std::uint32_t code) {
  switch (code) {
    case 0x10:
      return "Atomic";
    case 0x20:
      return "GPS";
    case 0x30:
      return "Radio";
    case 0x40:
      return "PTP";
    case 0x50:
      return "NTP";
    case 0x60:
      return "HandSet";
    case 0x90:
      return "Other";
    case 0xA0:
      return "InternalOsc";
    default:
      return "Keep current setting";
  }
}

// Returns 0 however the menu ended, so a failed library call does not show in the tool's exit
// status.
int run(std::FILE* in, std::FILE* out) {
  Menu menu(in, out);
  menu.main_menu();
  return 0;
}

}  // namespace ssmmenu
