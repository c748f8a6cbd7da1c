#include "ntpmenu.h"

#include <array>
#include <optional>

#include "korv_ntp.h"
#include "menucon.h"

namespace ntpmenu {

namespace {

using menucon::Console;
using menucon::name_of;

constexpr std::span<const char* const> kTimeSources(menucon::kTimeSourceNames);
constexpr std::span<const char* const> kOscillators(menucon::kOscillatorNames);

constexpr std::array<const char*, 2> kRefModes = {"Time", "Frequency"};
constexpr std::array<const char*, 10> kSystemModes = {
    "Keep current setting", "Warmup", "Freerun", "FastTrack", "Normal", "Holdover", "Bridge", "Fail", "Offline",
    "Extended Holdover"};
constexpr std::array<const char*, 8> kNtpModes = {"Unknown", "Active",    "Passive", "Client",
                                                  "Server",  "Broadcast", "Control", "Private"};

constexpr const char* kRows[] = {
    " 1: Set port number ",
    " 2: Get configuration info ",
    " 3: Get Percentage Load",
    " 4: Enable or Disable NTP",
    " 5: Set Time Valid ",
    " 6: Set Reference Mode ",
    " 7: Set Time Source ",
    " 8: Set System Mode ",
    " 9: Set Leap Event ",
    "10: Set Diff Serv",
    "11: Set TTL",
    "12: Set Maximum Request Limit",
    "13: Set Active Port",
    "14: Print FPGA memory to a file",
    " 0: Quit application ",
};

const menucon::ValueRow kValueRows[] = {
    {4, "Enter enable flag (0: disable, 1: enable): ",
     [](std::uint16_t p, int v) { return NTP_enablePort(p, static_cast<std::uint8_t>(v)); }},
    {5, "Set Time Valid (0: invalid, 1: valid): ",
     [](std::uint16_t p, int v) { return NTP_setTimeValid(p, static_cast<std::uint8_t>(v)); }},
    {9, "\nEnter Leap Event (-1:deletion, 0:none, 1:insertion):  ",
     [](std::uint16_t p, int v) { return NTP_setLeapEvent(p, v); }},
    {10, "\nEnter Diff Serv Value: ",
     [](std::uint16_t p, int v) { return NTP_setDiffServCodePoint(p, static_cast<std::uint8_t>(v)); }},
    {11,
     "\nEnter TTL Value: ", [](std::uint16_t p, int v) { return NTP_setTTLValue(p, static_cast<std::uint8_t>(v)); }},
    {12, "\nEnter Maximum Requests Limit: ",
     [](std::uint16_t p, int v) { return NTP_setMaxRequestsLimit(p, static_cast<std::uint32_t>(v)); }},
};

class Menu {
 public:
  Menu(std::FILE* in, std::FILE* out) : c_(in, out, menucon::PauseStyle::kQuiet) {}
  void main_menu();

 private:
  std::optional<int> ask(const char* prompt) { return c_.ask(prompt); }
  void summary();
  void choice(int key);

  Console c_;
  std::uint16_t port_ = 2;
};

void Menu::main_menu() {
  c_.menu_loop(
      [] {
        return "\n*********************************\n***     NTP Test Menu v1.0    "
               "***\n*********************************\n";
      },
      kRows, 14, [&](int key) { choice(key); });
}

void Menu::choice(int key) {
  if (menucon::value_row(c_, kValueRows, key, port_)) {
    return;
  }
  switch (key) {
    case 1:
      if (auto v = ask("Enter port number: ")) {
        port_ = static_cast<std::uint16_t>(*v);
        c_.time_line();
      }
      break;
    case 2:
      summary();
      break;
    case 3: {
      int reads = 0;
      c_.monitor([&] {
        std::uint8_t load = 0;
        if (NTP_getRequestsLoad(port_, &load) != 0) {
          c_.print("Error getting info\n");
        } else {
          c_.print("%06d Requests Load = %d%% \n", ++reads, load);
        }
      });
      break;
    }
    case 6:
      menucon::list_table(c_, kRefModes, "\n", kRefModes.size());
      if (auto v = ask("\nEnter Reference mode value: "); v && (*v == 0 || *v == 1)) {
        c_.result(NTP_setRefMode(port_, static_cast<std::uint32_t>(*v)));
      }
      break;
    case 7:
      menucon::list_table(c_, kTimeSources, "\n", kTimeSources.size());
      if (auto v = ask("\nEnter Timesource value: "); v && *v != 0) {
        c_.result(NTP_setTimeSource(port_, static_cast<std::uint32_t>(*v)));
      }
      break;
    case 8:
      menucon::list_table(c_, kSystemModes, " \n", kSystemModes.size());
      if (auto v = ask("\nEnter System mode: "); v && *v >= 1 && *v <= 9) {
        c_.result(NTP_setSystemMode(port_, static_cast<std::uint32_t>(*v)));
      }
      break;
    case 13:
      if (auto v = ask("Select Active Port (1: ETH1 OR 2: ETH 2): ")) {
        if (*v == 1 || *v == 2) {
          c_.result(NTP_setActivePort(port_, static_cast<std::uint16_t>(*v - 1)));
        } else {
          c_.print("Input selection error \n");
        }
      }
      break;
    case 14:
      if (auto v = ask("Print FPGA memory to a file (0-No, 1-Yes): "); v && *v == 1) {
        c_.result(NTP_printFpgaMemory(port_));
      }
      break;
    default:
      break;
  }
}

void Menu::summary() {
  c_.print(
      "\n*************************************************\n*****              NTP Summary              "
      "*****\n*************************************************\n");
  std::uint8_t b = 0;
  std::uint32_t w = 0;
  auto item = [&](int rc, const std::function<void()>& line, const char* error) { c_.item(rc, line, error); };
  item(
      NTP_isPortEnabled(port_, &b), [&] { c_.print("NTP Port:\t\t %s\n", b != 0 ? "Enabled" : "Disabled"); },
      "Port enable:\t error!");
  item(
      NTP_getLeapStatus(port_, &w),
      [&] {
        if (w == 0) {
          c_.print("Leap Status:\t\t Normal, No Warning\n");
        } else if (w == 192) {
          c_.print("Leap Status:\t\t Not Sync'ed\n");
        } else {
          c_.print("Leap Status:\t\t %d\n", static_cast<int>(w));
        }
      },
      "Leap Status:\t error!");
  item(
      NTP_getNTPMode(port_, &w), [&] { c_.print("NTP Mode:\t\t %s\n", name_of(kNtpModes, w).c_str()); },
      "NTP Mode:\t error!");
  item(
      NTP_getStratum(port_, &b), [&] { c_.print("NTP Stratum:\t\t %d\n", b); }, "NTP Stratum:\t error!");
  item(
      NTP_getTimeValid(port_, &b), [&] { c_.print("Time Valid:\t\t %s\n", b != 0 ? "Valid" : "Invalid"); },
      "Time Valid:\t error!");
  item(
      NTP_getRefMode(port_, &w), [&] { c_.print("Reference Mode:\t\t %s\n", name_of(kRefModes, w).c_str()); },
      "Reference Mode:\t error!");
  item(
      NTP_getTimeSource(port_, &w), [&] { c_.print("Time Source:\t\t %s\n", name_of(kTimeSources, w).c_str()); },
      "Time Source:\t error!");
  item(
      NTP_getSystemMode(port_, &w), [&] { c_.print("System Mode:\t\t %s\n", name_of(kSystemModes, w).c_str()); },
      "System Mode:\t error!");
  item(
      NTP_getOscType(port_, &w), [&] { c_.print("Oscillator:\t\t %s\n", name_of(kOscillators, w).c_str()); },
      "Oscillator:\t error!");
  item(
      NTP_getDiffServCodePoint(port_, &b), [&] { c_.print("Diff Serv:\t\t %d\n", b); }, "Diff Serv:\t error!");
  item(
      NTP_getTTLValue(port_, &b), [&] { c_.print("TTL Value:\t\t %d\n", b); }, "TTL Value:\t error!");
  item(
      NTP_getRootDispersion(port_, &w), [&] { c_.print("Root Dispersion:\t %s\n", dispersion_text(w).c_str()); },
      "Root Dispersion:\t error!");
  item(
      NTP_getMaxRequestsLimit(port_, &w), [&] { c_.print("Packet Limit:\t\t %d\n", static_cast<int>(w)); },
      "Packet Limit:\t error!");
  item(
      NTP_getRequestsLoad(port_, &b), [&] { c_.print("Packet Load:\t\t %d%%\n", b); }, "Packet Load:\t error!");
  c_.pause();
}

}  // namespace

std::string dispersion_text(std::uint32_t word) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%0.6f", static_cast<double>(word) * 0.000015);
  return buf;
}

int run(std::FILE* in, std::FILE* out) {
  Menu menu(in, out);
  menu.main_menu();
  return 0;
}

}  // namespace ntpmenu
