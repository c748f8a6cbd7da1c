// Status report files: what every report callback of paramd shares.
//
// A GET of a report row writes a plain text file under /tmp and answers with its path; the
// management card then fetches the file. A report kind that rotates names its files with a
// digit 0-9 that advances after each report written, so the management card can still read the
// last few while a new one is made; the digit starts at 0 with the process. The kinds that
// rotate each own one ReportCounter; StatusReportCounters gathers those of the status reports.
//
// The paths answered are the card's own ("/tmp/.ioc1_inventory0"); the file itself is written
// at that path under the card root.
//
// A report is written like this:
//
//   ReportFile f(report_path("/tmp/.ioc%d_inventory%d", ind1 + 1, counter.value()));
//   if (!f.ok()) return -1;                 // no path, the digit stays
//   f.print("Part number:\t%s\n", ...);
//   return f.finish(out, &counter);         // closes, answers the path, advances the digit
//
// Threads: report callbacks run on paramd's internal-queue thread one at a time, so a counter
// needs no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "paramdb/database.h"

namespace paramdb {

// The rotating digit of one report kind.
class ReportCounter {
 public:
  std::uint8_t value() const { return value_; }
  // After 9 the digit comes back to 0.
  void advance() { value_ = value_ >= 9 ? 0 : static_cast<std::uint8_t>(value_ + 1); }

 private:
  std::uint8_t value_ = 0;
};

// The rotating status reports.
enum class ReportKind : std::size_t {
  kInventory,
  kIpStatus,
  kPtpStatus,
  kHwStatus,
  kRefInfo,
  kNtpStatus,
  kVlanConfig,
  kIpStatusInfo,
  kVlanConfigV6,
  kCount,
};

struct StatusReportCounters {
  std::array<ReportCounter, static_cast<std::size_t>(ReportKind::kCount)> counters{};
  ReportCounter& operator[](ReportKind k) { return counters[static_cast<std::size_t>(k)]; }
};

// printf into a path text.
std::string report_path(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One report file being written: created or truncated when constructed, closed by finish(),
// close() or the destructor.
class ReportFile {
 public:
  explicit ReportFile(std::string path);
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  bool ok() const { return file_ != nullptr; }
  // The card path of the report (what the GET answers).
  const std::string& path() const { return path_; }

  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void write(std::string_view text);
  void close();

  // Copies the path into out (a getter's value of kParamGetterOutSize bytes).
  void answer_path(char* out) const;
  // Closes the file, answers the path and advances the counter when there is one; 0.
  int finish(char* out, ReportCounter* counter);

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

// The card guard of the reads that serve only the card's own state: with card redundancy
// ("Reduncancy", 1049) on only card index 0 passes, otherwise only the card's own slot.
bool card_guard(Database& db, std::uint16_t ind1);

// The stored element as a number of its row's type (0 when the row has no such element).
std::int64_t stored_number(Database& db, std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3);
// The stored text element ("" when the row has none).
std::string stored_text(Database& db, std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3);

// The line of a stored parameter in a configuration report: the row's name, tabs up to the value
// column (one after 24 or more characters, two after 16-23, three after 8-15, four after up to
// 7), the value and a newline. Unsigned bytes of a few rows read as words (profile names,
// enabled/disabled, ...). Rows of a record type, and elements the store does not hold, give no
// line.
void write_report_line(Database& db, ReportFile& f, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                       std::uint16_t id);
// The same line as a text.
std::string report_line(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, std::uint16_t id);

}  // namespace paramdb
