/*
 * Opens, fills and closes report files, and renders stored parameters as text for them. A
 * ReportFile's handle carries its whole state: null means the open failed or the file is already
 * closed, and the writing calls then do nothing. The element reads look a row up by id and then
 * ask for its memory, so an unknown id or an index without an element ends as 0, an empty text or
 * no line. report_line builds on stored_number and stored_text, and card_guard reads its
 * redundancy setting through stored_number too.
 */
#include "paramdb/report_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <utility>

#include "paramdb/descriptor.h"
#include "platform/paths.h"

namespace paramdb {

namespace {

constexpr std::uint16_t kRedundancy = 1049;

std::string vformat(const char* format, va_list args) {
  // Measuring uses up the argument list it is given, so it runs on a copy and args stays fresh for
  // the second pass.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative length is a format error and 0 is an empty text; both give an empty string.
  if (n <= 0) {
    return {};
  }
  // The extra byte takes the NUL that vsnprintf writes, and the resize drops it again: a
  // 21-character path uses 22 bytes here.
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Words of the unsigned-byte rows that read as names in the configuration reports.
struct ValueWords {
  std::uint16_t id;
  const char* const* words;
  // Must equal the length of words, because it is the only bound byte_text checks before indexing.
  std::size_t count;
};
constexpr const char* kTimescaleWords[] = {"AUTO", "ARB", "PTP"};
constexpr const char* kProfileWords[] = {"telecom-2008",     "default",     "hybrid",     "itu-g8265-1",
                                         "ethernet-default", "itu-g8275-1", "itu-g8275-2"};
constexpr const char* kAddressingWords[] = {"unicast", "multicast"};
constexpr const char* kSwitchWords[] = {"disabled", "enabled"};
constexpr ValueWords kWords[] = {
    {1021, kTimescaleWords, 3}, {1024, kProfileWords, 7}, {1101, kAddressingWords, 2}, {1022, kSwitchWords, 2},
    {1030, kSwitchWords, 2},    {1038, kSwitchWords, 2},  {1040, kSwitchWords, 2},     {1088, kSwitchWords, 2},
    {1097, kSwitchWords, 2},    {1103, kSwitchWords, 2},  {1120, kSwitchWords, 2},     {1122, kSwitchWords, 2},
    {1167, kSwitchWords, 2},
};
constexpr std::uint16_t kG82751Address = 1149;

std::string byte_text(std::uint16_t id, std::uint8_t v) {
  // Comes before the word table and covers every byte value, so this row never prints as a number.
  if (id == kG82751Address) {
    return v == 2 ? "01-80-C2-00-00-0E" : "01-1B-19-00-00-00";
  }
  for (const ValueWords& w : kWords) {
    // A value past the end of its list falls through to the number: for 1021, 2 reads "PTP" and 7
    // reads "7".
    if (w.id == id && v < w.count) {
      return w.words[v];
    }
  }
  return std::to_string(v);
}

// With tab stops every 8 columns the value starts at column 32 for names under 32 characters: 7
// characters and four tabs, 16 and two, or 26 and one all end there.
const char* tabs_after(std::size_t length) {
  if (length >= 24) {
    return "\t";
  }
  if (length >= 16) {
    return "\t\t";
  }
  if (length >= 8) {
    return "\t\t\t";
  }
  return "\t\t\t\t";
}

}  // namespace

std::string report_path(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

// path_ keeps the card path that is answered, while the file is opened at its place under the card
// root.
ReportFile::ReportFile(std::string path) : path_(std::move(path)) {
  // Report names in /tmp are fixed and known to every local user: a link planted at one is not
  // followed (the report then fails), and the file is readable by all but writable by root only.
  const int fd = ::open(plat::card_path(path_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  // On success the stream owns the descriptor and fclose closes it; only when fdopen fails must it
  // be closed by hand.
  file_ = ::fdopen(fd, "w");
  if (file_ == nullptr) {
    ::close(fd);
  }
}

ReportFile::~ReportFile() { close(); }

void ReportFile::print(const char* format, ...) {
  if (file_ == nullptr) {
    return;
  }
  va_list args;
  va_start(args, format);
  std::vfprintf(file_, format, args);
  va_end(args);
}

void ReportFile::write(std::string_view text) {
  if (file_ != nullptr) {
    std::fwrite(text.data(), 1, text.size(), file_);
  }
}

void ReportFile::close() {
  if (file_ != nullptr) {
    std::fclose(file_);
    // Clearing the handle lets the destructor call close() again after finish() without closing
    // the stream twice.
    file_ = nullptr;
  }
}

void ReportFile::answer_path(char* out) const { std::snprintf(out, kParamGetterOutSize, "%s", path_.c_str()); }

int ReportFile::finish(char* out, ReportCounter* counter) {
  // Closing first flushes the buffered text, so the file is written out before its path is
  // answered.
  close();
  answer_path(out);
  if (counter != nullptr) {
    counter->advance();
  }
  return 0;
}

bool card_guard(Database& db, std::uint16_t ind1) {
  return stored_number(db, kRedundancy, 0, 0, 0) != 0 ? ind1 == 0 : ind1 == db.state.own_slot.load();
}

std::int64_t stored_number(Database& db, std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3) {
  const ParamDescriptor* row = find_param(id);
  if (row == nullptr) {
    return 0;
  }
  const void* p = param_element(db, *row, ind1, ind2, ind3);
  if (p == nullptr) {
    return 0;
  }
  // Each case reads with the width and sign of the row's type; a wider read would take in
  // neighbouring bytes. Texts and records give 0.
  switch (row->type) {
    case ISTATE_PARAM_UINT32:
      return *static_cast<const std::uint32_t*>(p);
    case ISTATE_PARAM_INT32:
      return *static_cast<const std::int32_t*>(p);
    case ISTATE_PARAM_UINT16:
      return *static_cast<const std::uint16_t*>(p);
    case ISTATE_PARAM_INT16:
      return *static_cast<const std::int16_t*>(p);
    case ISTATE_PARAM_UINT8:
      return *static_cast<const std::uint8_t*>(p);
    case ISTATE_PARAM_INT8:
      return *static_cast<const std::int8_t*>(p);
    default:
      return 0;
  }
}

std::string stored_text(Database& db, std::uint16_t id, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3) {
  const ParamDescriptor* row = find_param(id);
  if (row == nullptr || row->type != ISTATE_PARAM_STRING) {
    return {};
  }
  const char* p = static_cast<const char*>(param_element(db, *row, ind1, ind2, ind3));
  if (p == nullptr) {
    return {};
  }
  // The element size bounds the search for the NUL, so a text that fills its element is not read
  // past the end.
  return std::string(p, strnlen(p, param_element_size(*row)));
}

std::string report_line(Database& db, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3, std::uint16_t id) {
  const ParamDescriptor* row = find_param(id);
  // Without the element check a missing number would print as a real 0, since stored_number
  // returns 0 for it.
  if (row == nullptr || param_element(db, *row, ind1, ind2, ind3) == nullptr) {
    return {};
  }
  std::string value;
  switch (row->type) {
    case ISTATE_PARAM_UINT32:
    case ISTATE_PARAM_INT32:
    case ISTATE_PARAM_UINT16:
    case ISTATE_PARAM_INT16:
    case ISTATE_PARAM_INT8:
      value = std::to_string(stored_number(db, id, ind1, ind2, ind3));
      break;
    case ISTATE_PARAM_UINT8:
      value = byte_text(id, static_cast<std::uint8_t>(stored_number(db, id, ind1, ind2, ind3)));
      break;
    case ISTATE_PARAM_STRING:
      value = stored_text(db, id, ind1, ind2, ind3);
      break;
    default:
      return {};
  }
  const std::string name = row->name;
  return name + tabs_after(name.size()) + value + "\n";
}

void write_report_line(Database& db, ReportFile& f, std::uint16_t ind1, std::uint16_t ind2, std::uint16_t ind3,
                       std::uint16_t id) {
  // Written as plain data, not as a format: a row name may hold a percent sign, as "PTP Service
  // Load Threshold (%)" does.
  f.write(report_line(db, ind1, ind2, ind3, id));
}

}  // namespace paramdb
