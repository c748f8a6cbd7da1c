// The card itself: its factory inventory and software images, its hardware health, LEDs, uptime
// and compatibility code, the timing engine's warm-up and reference inputs, the IO connectors,
// the DTI output links and the SyncE state of a port. These read the card's own hardware and
// files whatever card index is asked, unless a guard is named.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "korv_alarm.h"
#include "korv_dti.h"
#include "korv_hmon.h"
#include "korv_rcom.h"
#include "korv_se.h"
#include "paramdb/report_file.h"
#include "paramdb/status_reads.h"
#include "paramdb/status_reports.h"
#include "platform/clock.h"
#include "platform/cmd.h"
#include "platform/fpga.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "status_reads_internal.h"

namespace paramdb {

namespace {

// Timing-engine items.
constexpr std::int16_t kRteAnalogue = 33;
// Stages 1 to 4 are in progress, 5 is complete, 6 failed and 7 offline, as warmup_text spells
// them.
constexpr std::int16_t kRteWarmupStage = 37;
// A non-zero value makes an output connector report type 5, except on module 3.
constexpr std::int16_t kRteOutputTest = 40;
// Indexed by engine output: the frame outputs use their connector number, the PPS output is 4 and
// the 10 MHz output is 5.
constexpr std::int16_t kRteOutputStatus = 44;
// Index 0 holds the seconds of the current stage, index 1 the total of a finished warm-up.
constexpr std::int16_t kRteWarmupSeconds = 47;
constexpr std::int16_t kRteCurrentPql = 22;

// Timing-engine rows of the store.
constexpr std::uint16_t kIoConfig = 2004;
constexpr std::uint16_t kInputPriority = 2005;
// Indexed by engine input, so connectors 0 and 1 are found at 3 and 4.
constexpr std::uint16_t kInputState = 2006;
constexpr std::uint16_t kInputFrameType = 2007;
// Indexed by connector, 0 or 1, whereas the configured PQL below it is indexed by engine input, 3
// or 4.
constexpr std::uint16_t kInputSsm = 2009;
constexpr std::uint16_t kInputPql = 2011;
constexpr std::uint16_t kOutputState = 2013;
constexpr std::uint16_t kOutputFrameType = 2014;
constexpr std::uint16_t kOutput10MState = 2019;
constexpr std::uint16_t kOutputPpsState = 2021;
using detail::kRedundancyPort;
constexpr std::uint16_t kEsmcState = 1168;

constexpr std::uint32_t kReferenceAlarm = 34;  // an input disqualified, instance = input + 3
// Shared by the image tools: each run has to be read back before the next tool is started.
constexpr const char* kImageNumFile = "/tmp/.image_num";
constexpr const char* kCompatibilityFile = "/factory/.compatibility";

// The first whitespace-separated word of a card file; nothing when the file is missing or empty.
std::optional<std::string> first_word(const char* card_file) {
  std::ifstream in(plat::card_path(card_file));
  std::string word;
  // The extraction fails on a file holding nothing but white space, which therefore counts as
  // empty.
  if (!in || !(in >> word)) {
    return std::nullopt;
  }
  return word;
}

// Reads the file's word as hexadecimal, with or without a leading 0x. A missing file and a word
// that does not start with a hex digit both give 0.
std::uint32_t compatibility_code() {
  const std::optional<std::string> word = first_word(kCompatibilityFile);
  if (!word) {
    return 0;
  }
  char* end = nullptr;
  const unsigned long v = std::strtoul(word->c_str(), &end, 16);
  return end == word->c_str() ? 0 : static_cast<std::uint32_t>(v);
}

// The image tool's number, written to the scratch file and read back; nothing when the file
// cannot be read or holds no number.
std::optional<int> image_number(const char* tool) {
  // The command's result is ignored; what counts is whether the scratch file holds a number
  // afterwards.
  plat::CommandSpec c;
  c.argv = {tool};
  c.stdout_file = plat::card_path(kImageNumFile);
  (void)plat::run_command(c);
  std::ifstream in(plat::card_path(kImageNumFile));
  int n = 0;
  if (!in || !(in >> n)) {
    return std::nullopt;
  }
  return n;
}

// The version in a build word: the text after "os_"; nothing when the word has none.
std::optional<std::string> build_version(const std::string& word) {
  // "os_2.1.0" gives "2.1.0". A word ending in "os_" gives an empty version, which is different
  // from no version. Everything after the marker is kept, whereas the inventory report cuts at the
  // next underscore.
  const std::size_t at = word.find("os_");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return word.substr(at + 3);
}

// An engine item under the engine lock: the engine's result (0, or its negative code), -1 when
// the lock cannot be taken.
int engine_value(Database& db, std::int16_t item, int index1, int index2, std::uint32_t* v) {
  // The lock covers this one reading only, so two calls in a row may see the engine at different
  // moments. The caller must not already hold rcom_mutex, which cannot be taken twice by one
  // thread.
  std::unique_lock<std::mutex> lock(db.state.rcom_mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return -1;
  }
  return rcom_get_value(item, static_cast<std::int16_t>(index1), static_cast<std::int16_t>(index2), v);
}

bool stored_on(Database& db, std::uint16_t id, std::uint16_t index) { return stored_number(db, id, index, 0, 0) != 0; }

// Frame types 1, 2 and 3 carry a signal the management card shows as 1.
int frame_kind(Database& db, std::uint16_t id, std::uint16_t index) {
  // Type 2 gives 1; 0, 4 and anything higher give 0.
  const std::int64_t t = stored_number(db, id, index, 0, 0);
  return t >= 1 && t <= 3 ? 1 : 0;
}

// The module code of the IO connectors: bits 24-27 of the GPIO word at 8, stored bit-reversed.
constexpr std::uint8_t kReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

}  // namespace

// The two members are set together once the mapping has succeeded, so an object that was never
// read successfully has nothing to release.
GpioMap::~GpioMap() {
  if (map_ != nullptr) {
    ::munmap(map_, kMapBytes);
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// The device is opened and mapped at the first read and the mapping is kept for later ones. The
// word is left untouched when this returns false.
bool GpioMap::module_word(std::uint32_t* word) {
  if (map_ == nullptr) {
    const int fd = ::open(plat::card_path(kDevice).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      return false;  // tried again at the next read
    }
    void* m = ::mmap(nullptr, kMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // mmap reports failure with MAP_FAILED, not null. The descriptor is closed here because it is
    // not yet in fd_, and the repeated attempts would otherwise use up descriptors.
    if (m == MAP_FAILED) {
      ::close(fd);
      return false;
    }
    // Storing the members last keeps the rule that a non-null map_ means a usable mapping.
    fd_ = fd;
    map_ = m;
  }
  // The register as the card's bus gives it (big-endian), byte by byte.
  const volatile std::uint8_t* r = static_cast<const volatile std::uint8_t*>(map_) + kRegisters + kModuleWord;
  *word = (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | r[3];
  return true;
}

int istate_read_ioc_inventory(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t, std::uint16_t,
                              char* out) {
  // A reference, because finish is handed the same counter whose value went into the file name; a
  // copy would leave the shared one out of step.
  ReportCounter& counter = reports.counters[ReportKind::kInventory];
  ReportFile f(report_path("/tmp/.ioc%d_inventory%d", ind1 + 1, counter.value()));
  if (!f.ok()) {
    return -1;
  }
  const struct {
    const char* label;
    const char* file;
  } factory[] = {
      {"Part number", "/factory/.prod_num"},
      {"Serial number", "/factory/.serial_num"},
      {"CLEI number", "/factory/.clei"},
      {"HW version", "/factory/.hwver"},
  };
  // A missing file still produces its line, with "unknown", so the report keeps the same rows on
  // every card.
  for (const auto& item : factory) {
    f.print("%s:\t%s\n", item.label, first_word(item.file).value_or("unknown").c_str());
  }
  // The software version: from 3 characters after "os" up to the next "_".
  std::string version = "unknown";
  if (const std::optional<std::string> build = first_word("/active/os/build")) {
    // For "os_2.1_b7" the rest is "2.1_b7" and the version "2.1". With no further underscore the
    // whole rest is taken.
    const std::size_t at = build->find("os");
    if (at != std::string::npos) {
      // A word ending right after "os" has no character at offset 3, and substr would throw; the
      // version is then empty.
      const std::string rest = at + 3 <= build->size() ? build->substr(at + 3) : std::string();
      version = rest.substr(0, rest.find('_'));
    }
  }
  f.print("SW version:\t%s\n", version.c_str());
  // Room for the whole block although only the low byte of its first word is printed. Starting
  // from zeros makes a failed request print 0x00.
  std::uint32_t block[plat::fpga::kVersionBlockWords] = {};
  (void)plat::fpga::request(db.state.fpga_fd.load(), plat::fpga::kVersionBlock, block);
  f.print("FPGA version:\t0x%02X\n", block[0] & 0xFF);
  f.print("Compatibility:\t0x%08x\n", compatibility_code());
  f.print("Country of origin:\t%s\n", first_word("/factory/.country").value_or("US").c_str());
  f.print("Manufacturer Id:\t%s\n", first_word("/factory/.mfg").value_or("UN537014261").c_str());
  return f.finish(out, &counter);
}

int istate_read_ioc_image_info(Database&, std::uint16_t ind1, std::uint16_t, std::uint16_t, char* out) {
  ReportFile f(report_path("/tmp/.ioc%d_image_info", ind1 + 1));
  if (!f.ok()) {
    return -1;
  }
  // The number is returned by value, so the later runs of the other tools may overwrite the
  // scratch file.
  const std::optional<int> current = image_number("getcurr");
  const std::optional<std::string> active = first_word("/active/os/build");
  // The active image needs both its number and its build word. A build word without a version is
  // tolerated and reported as unknown.
  if (!current || !active) {
    return -1;
  }
  if (const std::optional<std::string> v = build_version(*active)) {
    f.print("Active image:    %d  %s\n", *current, v->c_str());
  } else {
    f.print("Active image:    %d  (version unknown)\n", *current);
  }
  // The backup number is required even when there turns out to be no backup build to print it
  // with.
  const std::optional<int> backup = image_number("getbackup");
  if (!backup) {
    return -1;
  }
  const std::optional<std::string> backup_build = first_word("/backup/os/build");
  const std::optional<std::string> backup_version =
      backup_build ? build_version(*backup_build) : std::optional<std::string>();
  // A backup without a build file and one whose build word has no "os_" are both reported as none,
  // without the image number.
  if (!backup_build) {
    f.print("Backup image: none\n");
  } else if (!backup_version) {
    f.print("Backup image:    none\n");
  } else {
    f.print("Backup image:    %d  %s\n", *backup, backup_version->c_str());
  }
  const std::optional<int> next = image_number("getnext");
  if (!next) {
    return -1;
  }
  f.print("Next boot image: %d\n", *next);
  // This report has a fixed name per card and therefore no counter to hand over.
  return f.finish(out, nullptr);
}

int istate_read_ioc_image(Database&, std::uint16_t, std::uint16_t, std::uint16_t, char* out) {
  // Answers the number of the next boot image directly, without a report file.
  const std::optional<int> next = image_number("getnext");
  if (!next) {
    return -1;
  }
  std::snprintf(out, kParamGetterOutSize, "%d", *next);
  return 0;
}

int istate_read_hw_status(Database& db, StatusReports& reports, std::uint16_t, std::uint16_t, std::uint16_t,
                          char* out) {
  // Taken before the report is opened, so a silent health monitor ends the request without
  // starting a report.
  HealthMonitorStats stats{};
  if (hmon_get_stats(&stats) != 0) {
    return -1;
  }
  // The report describes the card it runs on whatever index was asked, with slots counted from 1:
  // slot 0 is IOC1.
  const int own = db.state.own_slot.load() + 1;
  ReportCounter& counter = reports.counters[ReportKind::kHwStatus];
  ReportFile f(report_path("/tmp/.ioc%d_hw_status%d", own, counter.value()));
  if (!f.ok()) {
    return -1;
  }
  f.print("IOC%d Hardware Status:\n", own);
  {
    // One hold of the engine lock across the seven readings.
    std::unique_lock<std::mutex> lock(db.state.rcom_mutex, std::defer_lock);
    try {
      lock.lock();
    } catch (const std::system_error&) {
      return -1;
    }
    constexpr const char* kLabels[] = {"+1.8V:            ", "10M EFC:          ", "20M EFC:          ",
                                       "25M EFC:          ", "24.5M EFC:        ", "24.7M EFC:        "};
    // The loop index is both the label and the engine's analogue index, so the order of the labels
    // must follow the engine's.
    for (int i = 0; i < 6; ++i) {
      std::uint32_t mv = 0;
      // Called directly because engine_value would try to lock rcom_mutex again on this thread. A
      // refused reading costs its own line only and the report goes on.
      if (rcom_get_value(kRteAnalogue, static_cast<std::int16_t>(i), 0, &mv) == 0) {
        // The engine gives millivolts: 1805 prints as 1.805V, and the zero padding makes 1005
        // print as 1.005V, not 1.5V.
        f.print("%s%u.%03uV\n", kLabels[i], mv / 1000, mv % 1000);
      } else {
        f.print("%sunknown\n", kLabels[i]);
      }
    }
    std::uint32_t ma = 0;
    // Index 6 is a current, not a voltage, and is printed as a signed number of milliamperes.
    if (rcom_get_value(kRteAnalogue, 6, 0, &ma) == 0) {
      f.print("OSC Current:      %dmA\n", static_cast<int>(ma));
    } else {
      f.print("OSC Current:      unknown\n");
    }
  }
  // The remaining lines come from the statistics taken at the start, so the engine lock is no
  // longer needed.
  f.print("FPGA VCCint:      %d.%03dV\n", stats.vccint_cur / 1000, stats.vccint_cur % 1000);
  f.print("FPGA VCCaux:      %d.%03dV\n", stats.vccaux_cur / 1000, stats.vccaux_cur % 1000);
  f.print("FPGA Temp:        %dC\n", stats.fpga_temp_cur);
  f.print("FPGA Temp High:   %dC\n", stats.fpga_temp_max);
  f.print("FPGA Temp Low:    %dC\n", stats.fpga_temp_min);
  return f.finish(out, &counter);
}

int istate_read_reference_info(Database& db, StatusReports& reports, std::uint16_t, std::uint16_t ind2, std::uint16_t,
                               char* out) {
  ReportCounter& counter = reports.counters[ReportKind::kRefInfo];
  ReportFile f(report_path("%s%d", "/tmp/.ioc_ref_info", counter.value()));
  if (!f.ok()) {
    return -1;
  }
  for (std::uint16_t i = 0; i < 2; ++i) {
    // Connectors 0 and 1 feed the engine's inputs 3 and 4; rows and events that go by input need
    // this number.
    const auto input = static_cast<std::uint16_t>(i + 3);
    // An IO Config of 0 makes the connector an input. A connector switched to output is disabled
    // here even if its input state row is on.
    const bool enabled = stored_number(db, kIoConfig, i, 0, 0) == 0 && stored_on(db, kInputState, input);
    const char* qualification = "disabled";
    // The alarm is looked up for an enabled input only; a disabled one says "disabled" whatever
    // its alarm state.
    if (enabled) {
      std::uint8_t raised = 0;
      qualification = query_event(kReferenceAlarm, input, 0, &raised, nullptr) != 0 ? "unknown"
                      : raised != 0                                                 ? "disqualified"
                                                                                    : "qualified";
    }
    const bool ssm = stored_on(db, kInputSsm, i);
    const std::int64_t configured_pql = stored_number(db, kInputPql, input, 0, 0);
    // With SSM off the current PQL is the configured one and the engine is not asked.
    std::int64_t current_pql = configured_pql;
    if (ssm) {
      std::uint32_t v = 0;
      // A failed engine read shows 15 and does not end the report.
      current_pql = engine_value(db, kRteCurrentPql, i, ind2, &v) == 0 ? v : 15;
    }
    // The columns are input, state, priority, SSM, configured PQL, current PQL and qualification,
    // left-aligned to fixed widths. Inputs are shown as 1 and 2.
    f.print("Input-%-6d%-12s%-10ld%-12s%-10ld%-10d%-s\n", i + 1, enabled ? "enable" : "disable",
            static_cast<long>(stored_number(db, kInputPriority, input, 0, 0)), ssm ? "enable" : "disable",
            static_cast<long>(configured_pql), static_cast<int>(current_pql), qualification);
  }
  return f.finish(out, &counter);
}

int istate_read_ioc_led(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, char* out) {
  // Both samples start at 0, so if the FPGA does not answer all five LEDs read 'O'.
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  (void)plat::fpga::request(db.state.fpga_fd.load(), plat::fpga::kLedStatus, &s1);
  // The gap lets a pair of bits that alternates show its other half in the second sample. It also
  // makes this getter take at least 100 ms.
  plat::sleep_ms(100);
  (void)plat::fpga::request(db.state.fpga_fd.load(), plat::fpga::kLedStatus, &s2);
  const std::uint32_t either = s1 | s2;
  // Works on both samples together: 0x1 in the first and 0x2 in the second give 0x3 and so 'Y'.
  // Bit a alone gives 'G'; bit b alone gives 'O'.
  const auto pair = [either](std::uint32_t a, std::uint32_t b) {
    return (either & a) != 0 && (either & b) != 0 ? 'Y' : (either & a) != 0 ? 'G' : 'O';
  };
  const char first = (s1 & 0x100) != 0 ? 'G' : 'O';
  // Both bits are tested before 0x40 alone, which would match them too. 0x80 alone counts as off.
  // This LED, the first and the fifth use the first sample only.
  const char second = (s1 & 0xC0) == 0xC0 ? 'Y' : (s1 & 0x40) != 0 ? 'R' : 'O';
  // Bit 0x800 takes precedence and gives a lower-case 'y', distinct from the 'Y' of both 0x30
  // bits. One of those two bits alone gives 'O'.
  const char fifth = (s1 & 0x800) != 0 ? 'y' : (s1 & 0x30) == 0x30 ? 'Y' : 'O';
  std::snprintf(out, kParamGetterOutSize, "%c,%c,%c,%c,%c", first, second, pair(0x1, 0x2), pair(0x4, 0x8), fifth);
  return 0;
}

std::string uptime_text(long seconds, bool in_seconds) {
  char text[64];
  if (in_seconds) {
    std::snprintf(text, sizeof text, "%ld", seconds);
    return text;
  }
  // 90061 seconds give 1 day, 1 hour and 1 minute; the odd second is dropped.
  const long days = seconds / 86400;
  const long hours = seconds % 86400 / 3600;
  const long minutes = seconds % 86400 % 3600 / 60;
  // The largest non-zero unit decides the form and the smaller ones are printed even when zero:
  // 86400 gives "1 days 0 hrs 0 mins", and 59 gives "0 mins".
  if (days >= 1) {
    std::snprintf(text, sizeof text, "%d days %d hrs %d mins", static_cast<int>(days), static_cast<int>(hours),
                  static_cast<int>(minutes));
  } else if (hours >= 1) {
    std::snprintf(text, sizeof text, "%d hrs %d mins", static_cast<int>(hours), static_cast<int>(minutes));
  } else {
    std::snprintf(text, sizeof text, "%d mins", static_cast<int>(minutes));
  }
  return text;
}

int istate_read_uptime(Database&, std::uint16_t, std::uint16_t ind2, std::uint16_t, char* out) {
  struct sysinfo info {};
  // A non-zero second index selects plain seconds. A failed system call answers "unknown" with
  // result 0, not an error.
  const std::string text = ::sysinfo(&info) != 0 ? "unknown" : uptime_text(info.uptime, ind2 != 0);
  std::snprintf(out, kParamGetterOutSize, "%s", text.c_str());
  return 0;
}

int istate_read_ioc_compatibility(Database&, std::uint16_t, std::uint16_t, std::uint16_t, char* out) {
  // Only the first of the four words comes from the card's file; the other three are fixed at 0,
  // 12 and 12, printed as 0x0000000c.
  std::snprintf(out, kParamGetterOutSize, "0x%08x,0x%08x,0x%08x,0x%08x", compatibility_code(), 0u, 12u, 12u);
  return 0;
}

// The seconds are used for stages 1 to 5 only: stage 2 with 30 gives "stage 2 of 4 (30 secs)",
// stage 5 with 300 gives "complete (total 300 secs)".
std::string warmup_text(std::uint32_t stage, std::uint32_t seconds) {
  char text[64];
  switch (stage) {
    case 1:
    case 2:
    case 3:
    case 4:
      std::snprintf(text, sizeof text, "stage %d of 4 (%d secs)", static_cast<int>(stage), static_cast<int>(seconds));
      return text;
    case 5:
      std::snprintf(text, sizeof text, "complete (total %d secs)", static_cast<int>(seconds));
      return text;
    case 6:
      return "failed";
    case 7:
      return "offline";
    default:
      return "unknown";
  }
}

int istate_read_warmup_status(Database& db, std::uint16_t, std::uint16_t, std::uint16_t, char* out) {
  std::uint32_t stage = 0;
  int r = engine_value(db, kRteWarmupStage, 0, 0, &stage);
  if (r != 0) {
    return r;
  }
  std::uint32_t seconds = 0;
  // Failed, offline and unknown stages have no time to show, so a refused seconds item cannot turn
  // them into an error.
  if (stage >= 1 && stage <= 5) {
    // The current stage's seconds, or the total once complete.
    r = engine_value(db, kRteWarmupSeconds, stage == 5 ? 1 : 0, 0, &seconds);
    if (r != 0) {
      return r;
    }
  }
  std::snprintf(out, kParamGetterOutSize, "%s", warmup_text(stage, seconds).c_str());
  return 0;
}

int istate_read_dti_output_link_status(Database&, std::uint16_t ind1, std::uint16_t, std::uint16_t, char* out) {
  std::uint32_t status = 0;
  // The status is looked at only after a successful call. Values above 2 are refused, so an answer
  // is 0, 1 or 2.
  if (dti_get_output_link_status(ind1, &status) != 0 || status > 2) {
    return -1;
  }
  std::snprintf(out, kParamGetterOutSize, "%u", status);
  return 0;
}

int istate_read_io_info(Database& db, StatusReports& reports, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t,
                        char* out) {
  const std::uint16_t i = ind1;
  std::uint32_t word = 0;
  if (!reports.gpio.module_word(&word)) {
    return -1;
  }
  // A register nibble of 8 is module code 1, and 1 is code 8. The mask keeps the index within the
  // table's 16 entries.
  const int m = kReversed[(word >> 24) & 0xF];
  std::uint32_t test = 0;
  // Read before the connector's role is known, so an engine failure refuses the request even for
  // an input, which does not use the value.
  if (engine_value(db, kRteOutputTest, i, ind2, &test) != 0) {
    return -1;
  }
  // Connectors from 2 upwards are not configurable and are never treated as inputs.
  const bool input = i < 2 && stored_number(db, kIoConfig, i, 0, 0) == 0;
  // The engine's output status of output o: 0 while the output is switched off.
  const auto output_status = [&](std::uint16_t state_row, std::uint16_t state_index, int o, bool two_as_three,
                                 int* state) {
    // A switched-off output is settled from the store and succeeds even if the engine would not
    // answer.
    if (!stored_on(db, state_row, state_index)) {
      *state = 0;
      return true;
    }
    std::uint32_t v = 0;
    if (engine_value(db, kRteOutputStatus, o, 0, &v) != 0) {
      return false;
    }
    *state = two_as_three && v == 2 ? 3 : static_cast<int>(v);
    return true;
  };
  // The answer for module codes 4 to 15, none of which is handled below: "4,2".
  int type = 4;
  int state = 2;
  if (m >= 0 && m <= 3) {
    if (i < 2) {
      if (input) {
        type = frame_kind(db, kInputFrameType, i);
        state = stored_on(db, kInputState, static_cast<std::uint16_t>(i + 3)) ? 1 : 0;
      } else {
        // Module 3 shows the configured frame type even while the test item is set. Engine status
        // 2 is answered as 3 for frame outputs.
        type = m != 3 && test != 0 ? 5 : frame_kind(db, kOutputFrameType, i);
        if (!output_status(kOutputState, i, i, true, &state)) {
          return -1;
        }
      }
    } else if (m == 0) {
      // On module 0 the connectors from 2 upwards are frame outputs too, with the engine output
      // and the store index both equal to the connector number.
      type = test != 0 ? 5 : frame_kind(db, kOutputFrameType, i);
      if (!output_status(kOutputState, i, i, true, &state)) {
        return -1;
      }
    } else if (m == 3) {
      // On module 3 these connectors take their state from the management card's values kept in
      // the database state, not from the engine. Connector 2 uses element 0.
      type = 6;
      state = db.state.imc_io_state[i - 2].load() != 0 ? 1 : 0;
    } else {
      type = i;  // 2 the PPS output, 3 the 10 MHz output
      // Module codes 1 and 2 arrive here. Each of these outputs has a single state row at index 0,
      // and engine status 2 is passed through unchanged.
      const bool ok = i == 2 ? output_status(kOutputPpsState, 0, 4, false, &state)
                             : output_status(kOutput10MState, 0, 5, false, &state);
      if (!ok) {
        return -1;
      }
    }
  }
  std::snprintf(out, kParamGetterOutSize, "%d,%d", type, state);
  return 0;
}

int istate_read_synce_status(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t, char* out) {
  // Cleared before the card check so that asking for another card gives an empty text and not
  // whatever the buffer held.
  out[0] = '\0';
  if (!card_guard(db, ind1)) {
    return 0;  // another card: an empty value
  }
  // Bonded ports are addressed as the single port 255; otherwise indexes 0 and 1 become ports 2
  // and 3.
  const auto port = static_cast<std::uint16_t>(stored_number(db, kRedundancyPort, ind1, 0, 0) != 0 ? 255 : ind2 + 2);
  const auto failed = [](const char* what) {
    plat::log_msg(plat::kLogLocal4Debug, "%s: %s failed.  exit with -1", "istate_read_synce_status", what);
  };
  std::uint8_t esmc = 0;
  if (SyncE_isPortESMCEnabled(port, &esmc) != 0) {
    // The configured ESMC row stands in when the live state cannot be read. As with the reads
    // below, a failure is logged and replaced, and the getter still answers 0.
    esmc = stored_number(db, kEsmcState, ind1, ind2, 0) != 0 ? 1 : 0;
    failed("SyncE_getRxSSM");
  }
  std::uint8_t received = 0;
  if (SyncE_getPortReceivedPQL(port, &received) != 0) {
    // An unread quality level shows as 0xff in the answer.
    received = 0xFF;
    failed("SyncE_getRxSSM");
  }
  std::uint8_t transmitted = 0;
  std::uint8_t ssm = 0;
  if (SyncE_getPortTransPQL(port, &transmitted, &ssm) != 0) {
    transmitted = 0xFF;
    failed("SyncE_getTxSSM");
  }
  std::uint32_t sfp = 0;
  if (SyncE_getSfpType(port, &sfp) != 0) {
    sfp = 0;
    failed("check_sfp_type");
  }
  // Five fields: a fixed "output", the mode, ESMC on or off, then the received and transmitted
  // levels. Only SFP type 2 is synchronous, so a failed type read shows "asynchronous".
  std::snprintf(out, kParamGetterOutSize, "%s,%s,%s,0x%02x,0x%02x", "output", sfp == 2 ? "synchronous" : "asynchronous",
                esmc != 0 ? "on" : "off", received, transmitted);
  return 0;
}

}  // namespace paramdb
